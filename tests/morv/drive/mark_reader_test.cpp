/*
 * Feeds MarkReader streams of terminal bytes and checks which part it passes on as a command's
 * output, when it reports the end, and with what status. The reader keeps its state between feed
 * calls and appends to the caller's string, so one stream must give the same result however it is
 * split. Most tests give the reader a key and expect marks with another key to have no effect; the
 * last one reads marks that carry none.
 */
#include "morv/drive/mark_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/drive/marks.h"

namespace morv::drive {
namespace {

// Both keys have the same length and alphabet, so a mark made with the other one differs in
// nothing but the key's characters.
const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

// What a shell shows for one run: the echo of the typed line, the start mark,
// the command's output, the end mark, the next prompt.
std::string session_bytes(const std::string& output, int status, const std::string& key = kKey) {
    // The echoed line is built from the key too, yet it must not begin the output; that is left to
    // the start mark after it.
    return "$ " + wrapped_line("cmd", key) + "\r\n" + start_mark(key) + output + end_mark(status, key) +
           "\x1b[?2004h$ ";
}

struct Read {
    std::string output;
    bool ended = false;
    int status = -1;
};

// Cuts are ascending offsets into the stream, and whatever follows the last one is fed as a final
// block. With 10 bytes, {3} feeds bytes 0 to 2 and then 3 to 9; an empty list feeds everything at
// once.
Read read_in_blocks(const std::string& stream, const std::vector<std::size_t>& cuts,
                    const std::string& key = kKey) {
    MarkReader r(key);
    Read got;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        r.feed(std::string_view(stream).substr(from, cut - from), got.output);
        from = cut;
    }
    r.feed(std::string_view(stream).substr(from), got.output);
    got.ended = r.ended();
    got.status = r.status();
    return got;
}

TEST(MarkReader, OutputAndStatusWhereverTheBlocksAreCut) {
    struct Case {
        std::string output;
        int status;
    };
    // Sequences that only resemble this run's end mark must come out unchanged as output: a key
    // one digit short, a four-digit status, an empty status. The lone ESC is directly followed by
    // the real end mark, so the reader must release the first ESC and still recognise the mark.
    const std::vector<Case> cases = {
        {"hello\r\n", 0},
        {"", 1},
        {"no final newline", 0},
        {"\x1b[31mred\x1b[0m\r\n", 0},
        {"10%\r55%\r100%\r\n", 0},
        {"\x1b]0;a title\x07\x1b]133;A\x07\x1b]133;D;0\x07text\x1b", 255},  // other OSCs, a lone ESC at the end
        {"\x1b]133;D;0;morv=" + kOther + "\x07" "after\r\n", 130},              // another run's end mark
        {"\x1b]133;D;1;morv=" + kKey.substr(0, 31) + "\x07", 2},            // almost this run's
        {"\x1b]133;D;1234;morv=" + kKey + "\x07", 3},                      // not a status
        {"\x1b]133;D;;morv=" + kKey + "\x07", 4},
        {start_mark(kOther) + "x", 5},
    };
    for (const Case& c : cases) {
        std::string stream = session_bytes(c.output, c.status);
        // In one block, in two cut at every place, and a byte at a time.
        std::vector<std::vector<std::size_t>> cuttings = {{}};
        // Starting at 1 keeps both blocks non-empty. A stream of n bytes gets n - 1 of these
        // cuttings, n + 1 with the whole and the bytewise one.
        for (std::size_t i = 1; i < stream.size(); ++i) cuttings.push_back({i});
        std::vector<std::size_t> every;
        for (std::size_t i = 1; i < stream.size(); ++i) every.push_back(i);
        cuttings.push_back(every);
        for (const auto& cuts : cuttings) {
            Read got = read_in_blocks(stream, cuts);
            ASSERT_TRUE(got.ended) << c.output << " cut at " << (cuts.empty() ? 0 : cuts[0]);
            ASSERT_EQ(got.output, c.output) << "cut at " << (cuts.empty() ? 0 : cuts[0]);
            ASSERT_EQ(got.status, c.status);
        }
    }
}

TEST(MarkReader, OnlyTheMarksOfItsOwnKeyCount) {
    // A whole run of another key, then one of ours.
    std::string stream = session_bytes("theirs\r\n", 7, kOther) + session_bytes("ours\r\n", 0);
    // Status 7 here would mean that the other run's end mark had been taken.
    Read got = read_in_blocks(stream, {});
    EXPECT_TRUE(got.ended);
    EXPECT_EQ(got.output, "ours\r\n");
    EXPECT_EQ(got.status, 0);

    Read none = read_in_blocks(session_bytes("theirs\r\n", 7, kOther), {});
    EXPECT_FALSE(none.ended);
    EXPECT_EQ(none.output, "");
}

TEST(MarkReader, HeldBytesThatAreNoMarkAreOutputWhenMoreArrives) {
    MarkReader r(kKey);
    std::string out;
    // The tail could still grow into an end mark, with status 12 or 127 for instance, so only "a"
    // is passed on. The x rules that out, and the held bytes then come out before it, in order.
    r.feed(start_mark(kKey) + "a\x1b]133;D;12", out);
    EXPECT_EQ(out, "a");  // the rest may still be the end mark
    EXPECT_TRUE(r.started());
    EXPECT_FALSE(r.ended());
    r.feed("x", out);
    EXPECT_EQ(out, "a\x1b]133;D;12x");
    // Held again, but this time the next block completes the mark, so none of it reaches out. Text
    // behind the mark is dropped, in the same block or a later one.
    r.feed("\x1b]133;D;0;morv=", out);
    EXPECT_EQ(out, "a\x1b]133;D;12x");
    r.feed(kKey + "\x07" + "prompt$ ", out);
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(out, "a\x1b]133;D;12x");
    r.feed("later output", out);
    EXPECT_EQ(out, "a\x1b]133;D;12x");
}

TEST(MarkReader, StreamPositionsOfTheOutput) {
    std::string before = "$ typed line\r\n";
    std::string stream = before + start_mark(kKey) + "out" + end_mark(0, kKey) + "$ ";
    MarkReader r(kKey);
    std::string out;
    // Single-byte blocks show that positions count from the start of the whole stream, not of the
    // current block.
    for (char c : stream) r.feed(std::string_view(&c, 1), out);
    EXPECT_EQ(r.output_start(), before.size() + start_mark(kKey).size());
    // The 2 is the length of the final "$ ": the end position lies just behind the end mark, not
    // behind "out".
    EXPECT_EQ(r.output_end(), stream.size() - 2);
}

TEST(MarkReader, WithoutAStartMarkEverythingUpToTheEndIsOutput) {
    MarkReader r(kKey, MarkReader::Begin::at_once);
    std::string out;
    // The cut falls inside the end mark, so its first 9 bytes must be held back, not passed on as
    // output.
    r.feed("sleep 1\r\n^C\r\n" + end_mark(130, kKey).substr(0, 9), out);
    r.feed(end_mark(130, kKey).substr(9) + "$ ", out);
    EXPECT_TRUE(r.ended());
    EXPECT_EQ(r.status(), 130);
    EXPECT_EQ(out, "sleep 1\r\n^C\r\n");
}

}  // namespace
}  // namespace morv::drive

namespace morv::drive {
namespace {

// The marks a shell's own integration writes, with whatever parameters and
// either terminator, read by a reader without a key.
TEST(MarkReader, AShellsOwnMarksWithoutAKey) {
    struct Case {
        std::string stream;
        std::string output;
        int status;
    };
    // Parameters must follow a semicolon: "C;cmdline=x" starts the output, while "Cx" does not,
    // and "Dx" stays in the output as ordinary bytes. A D mark without a status reads as 0.
    const std::vector<Case> cases = {
        {"\x1b]133;A\x07$ ls\r\n\x1b]133;C\x07out\r\n\x1b]133;D;2\x07\x1b]133;A\x07$ ", "out\r\n", 2},
        {"$ x\r\n\x1b]133;C;cmdline=x\x1b\\a\x1b]133;D;0;aid=7\x1b\\$ ", "a", 0},
        {"\x1b]133;C\x1b\\b\x1b]133;D\x07", "b", 0},  // no status given
        {"\x1b]133;Cx\x07\x1b]133;C\x07" "c\x1b]133;Dx\x07\x1b]133;D;130\x07", "c\x1b]133;Dx\x07", 130},
    };
    for (const Case& c : cases) {
        // Both ends are included, so at cut 0 the first block is empty and at size() the second
        // is.
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            MarkReader r("");
            std::string out;
            r.feed(std::string_view(c.stream).substr(0, cut), out);
            r.feed(std::string_view(c.stream).substr(cut), out);
            ASSERT_TRUE(r.ended()) << "cut at " << cut;
            EXPECT_EQ(out, c.output) << "cut at " << cut;
            EXPECT_EQ(r.status(), c.status);
        }
    }
}

}  // namespace
}  // namespace morv::drive
