// The marks of a `morv hold` shell reach the terminal without their key,
// whatever the reads cut, and nothing else is changed.
#include <gtest/gtest.h>

#include "morv/hold/plain_marks.h"

using morv::hold::PlainMarks;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string passed_whole(const std::string& in) {
    PlainMarks m(kKey);
    std::string out = m.pass(in);
    return out + m.flush();
}

TEST(PlainMarks, TheShellsMarksLoseTheirKeyAndNothingElseChanges) {
    const std::string k = ";morv=" + kKey;
    std::string upper = kKey;
    for (char& ch : upper) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    struct Case {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"prompt and typing", "\x1b]133;A" + k + "\a$ \x1b]133;B" + k + "\a", "\x1b]133;A\a$ \x1b]133;B\a"},
        {"output with its line", "\x1b]133;C" + k + ";cmd=ls%3B\a", "\x1b]133;C;cmd=ls%3B\a"},
        {"end with status, string terminator", "x\x1b]133;D;3" + k + "\x1b\\y", "x\x1b]133;D;3\ay"},
        {"continuation", "\x1b]133;A" + k + ";k=s\a> ", "\x1b]133;A;k=s\a> "},
        {"turned upper-case by the terminal", "\x1b]133;D;0;MORV=" + upper + "\a", "\x1b]133;D;0\a"},
        {"another key is output", "\x1b]133;D;0;morv=ffff\a", "\x1b]133;D;0;morv=ffff\a"},
        {"no key is output", "\x1b]133;A\a", "\x1b]133;A\a"},
        {"a mark cut by a control byte is output", "\x1b]133;A\n" + k + "\a", "\x1b]133;A\n" + k + "\a"},
        {"other sequences", "\x1b]0;title\a\x1b[31mred\x1b]133", "\x1b]0;title\a\x1b[31mred\x1b]133"},
        {"unfinished at the end", "ab\x1b]133;A" + k, "ab\x1b]133;A" + k},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passed_whole(c.in), c.out) << c.what;
        // Cut into two reads anywhere, the same bytes come out.
        for (std::size_t cut = 0; cut <= c.in.size(); ++cut) {
            PlainMarks m(kKey);
            std::string out = m.pass(c.in.substr(0, cut));
            out += m.pass(c.in.substr(cut));
            out += m.flush();
            EXPECT_EQ(out, c.out) << c.what << ", cut at " << cut;
        }
    }
}

TEST(PlainMarks, WithoutAKeyEverythingPassesAtOnce) {
    PlainMarks m;
    EXPECT_EQ(m.pass("\x1b]133;A;morv=" + kKey), "\x1b]133;A;morv=" + kKey);
    EXPECT_EQ(m.flush(), "");
}

}  // namespace
