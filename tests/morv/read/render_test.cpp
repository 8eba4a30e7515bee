// Output as text: every case must read the same whether it arrives whole, a
// byte at a time or cut at odd places, and each line must carry the offset of
// its first byte.
#include <gtest/gtest.h>

#include "morv/read/render.h"

using morv::read::StreamMark;
using morv::read::TextLine;
using morv::read::TextRenderer;

namespace {

// Lines are collected after each piece as well as at the end, so a line that is handed out too
// early, or changed after it was handed out, shows up as a difference between piece sizes. piece
// must be above zero or the loop does not end.
std::vector<TextLine> render(std::string_view bytes, std::size_t piece, std::uint64_t start = 0) {
    TextRenderer r(start);
    std::vector<TextLine> out;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // substr stops at the end of the bytes, so the last piece may be shorter.
        r.feed(bytes.substr(at, piece));
        for (TextLine& l : r.take_lines()) out.push_back(std::move(l));
    }
    // Ends a last line that has no line feed; without this "prompt$ " would never come out of
    // take_lines.
    r.finish();
    for (TextLine& l : r.take_lines()) out.push_back(std::move(l));
    return out;
}

std::vector<std::string> texts(const std::vector<TextLine>& lines) {
    std::vector<std::string> out;
    for (const TextLine& l : lines) out.push_back(l.text);
    return out;
}

}  // namespace

TEST(TextRenderer, ReadsWhatATerminalShowsOfEachLine) {
    struct Case {
        const char* what;
        std::string output;
        std::vector<std::string> lines;
    };
    const std::string wide(300, 'w');
    // A line is a row of cells that later bytes may overwrite. In "a\x1b[3Cb\x1b[2Gx", a is in
    // column 1, the move by 3 puts b in column 5, and x goes to column 2: "ax  b". A tab after a
    // goes to the next multiple of 8, which leaves 7 blanks. A wide character owns two cells, so
    // "ab" replaces the whole of the first one. Literals are split where a hex digit follows a \x
    // escape, which would otherwise swallow it.
    const std::vector<Case> cases{
        {"plain lines", "one\r\ntwo\r\n", {"one", "two"}},
        {"empty lines", "\r\n\r\nx\r\n", {"", "", "x"}},
        {"bare line feeds", "a\nb\n", {"a", "b"}},
        {"colours and attributes", "\x1b[1;31mred\x1b[0m \x1b[38;5;200mpink\x1b[m\r\n", {"red pink"}},
        {"a progress line", "10%\r20%\r100%\r\n", {"100%"}},
        {"a shorter overwrite keeps the rest", "downloading 100\rdone\r\n", {"doneloading 100"}},
        {"an overwrite that erases the rest", "downloading\rdone\x1b[K\r\n", {"done"}},
        {"erase the whole line", "junk\x1b[2K\rok\r\n", {"ok"}},
        {"a long line a terminal would wrap", wide + "\r\n", {wide}},
        {"backspace overwrite", "ab\bc\r\n", {"ac"}},
        {"tabs", "a\tb\r\n", {"a       b"}},
        {"cursor forward and column", "a\x1b[3Cb\x1b[2Gx\r\n", {"ax  b"}},
        {"delete and insert characters", "abcdef\r\x1b[2C\x1b[2P\r\n12345\r\x1b[1C\x1b[2@\r\n", {"abef", "1  2345"}},
        {"trailing blanks dropped", "text   \r\n", {"text"}},
        {"a title is no text", "\x1b]0;my title\atext\x1b]2;other\x1b\\\r\n", {"text"}},
        {"a DCS string is no text", "\x1bPq#0;2;0;0;0\x1b\\x\r\n", {"x"}},
        {"charset designations", "\x1b(0q\x1b(Bz\r\n", {"qz"}},
        {"wide characters", "\xe6\xbc\xa2\xe5\xad\x97 ok\r\n", {"\xe6\xbc\xa2\xe5\xad\x97 ok"}},
        {"a narrow character over half of a wide one", "\xe6\xbc\xa2\xe5\xad\x97\rab\r\n", {"ab\xe5\xad\x97"}},
        {"a wide character over a narrow one", "abc\r\xe6\xbc\xa2\r\n", {"\xe6\xbc\xa2" "c"}},
        {"combining marks", "e\xcc\x81t\xcc\x81\r\n", {"e\xcc\x81t\xcc\x81"}},
        {"bad UTF-8 becomes U+FFFD", "a\xff" "b\xe6\xbc" "c\r\n", {"a\xef\xbf\xbd" "b\xef\xbf\xbd" "c"}},
        {"C1 controls as characters are dropped", "a\xc2\x9b" "b\r\n", {"ab"}},
        {"DEL shows nothing", "a\x7f" "b\r\n", {"ab"}},
        {"the alternate screen is no history",
         "before\r\n\x1b[?1049h\x1b[H\x1b[2JFULL\r\nSCREEN\r\n\x1b[?1049lafter\r\n",
         {"before", "after"}},
        {"a line the alternate screen interrupted", "$ vi\x1b[?1049hFULL\r\n\x1b[?1049l\r\n$ \r\n", {"$ vi", "$"}},
        {"the old alternate modes too", "\x1b[?47hx\r\n\x1b[?47l\x1b[?1047hy\r\n\x1b[?1047lz\r\n", {"z"}},
        {"a reset leaves the alternate screen", "\x1b[?1049hx\r\n\x1b" "cz\r\n", {"z"}},
        {"an unended last line", "a\r\nprompt$ ", {"a", "prompt$"}},
        {"huge cursor moves stay bounded", "\x1b[999999999C\x1b[999999999Gx\rok\x1b[K\r\n", {"ok"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One more than the size makes a single feed of everything, the result that the cut-up
        // runs are held to.
        auto whole = render(c.output, c.output.size() + 1);
        EXPECT_EQ(texts(whole), c.lines);
        // Small sizes cut inside escape sequences and UTF-8 characters. Whole lines are compared
        // here, offsets included, and not just their texts.
        for (std::size_t piece : {1, 2, 3, 5, 7}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(render(c.output, piece), whole);
        }
    }
}

TEST(TextRenderer, EachLineCarriesTheOffsetOfItsFirstByte) {
    // Offsets count from where the renderer starts in the stream.
    std::string out = "\x1b[32mgreen\x1b[0m\r\nplain\r\n\x1b[?1049hfull\r\n\x1b[?1049l$ ls";
    auto lines = render(out, 4, 1000);
    // The sequence that leaves the alternate screen is 8 bytes long and is not part of the line
    // after it. With the start at 1000, "plain" is at 1016 and "$ ls" at 1045. The first line
    // keeps 1000, the place of its colour sequence, not of its first letter.
    std::size_t back = out.find("\x1b[?1049l") + 8;
    std::vector<TextLine> want{{1000, "green"}, {1000 + out.find("plain"), "plain"}, {1000 + back, "$ ls"}};
    EXPECT_EQ(lines, want);
}

TEST(TextRenderer, MarksBellsTitlesAndTheAlternateScreen) {
    TextRenderer r(10);
    std::string out = "a\a\x1b]2;build\a\x1b]133;A\x1b\\\x1b[?1049hx\a\x1b[?1049l";
    // The cut falls inside the title, after "bui", so the mark must keep the offset where the
    // sequence began, in the first piece.
    r.feed(out.substr(0, 9));
    r.feed(out.substr(9));
    // A mark's offset is the first byte of its sequence, counted from the start of 10: "a" is at
    // 10, the bell at 11 and the title's escape at 12. A bell rung on the alternate screen is
    // marked too, although that screen's text gives no lines.
    std::vector<StreamMark> want{
        {StreamMark::Kind::Bell, 11, {}},
        {StreamMark::Kind::Osc, 12, "2;build"},
        {StreamMark::Kind::Osc, 10 + out.find("\x1b]133"), "133;A"},
        {StreamMark::Kind::AltScreen, 10 + out.find("\x1b[?1049h"), "1"},
        {StreamMark::Kind::Bell, 10 + out.find("x\a") + 1, {}},
        {StreamMark::Kind::AltScreen, 10 + out.find("\x1b[?1049l"), "0"},
    };
    EXPECT_EQ(r.take_marks(), want) << "the BEL that ends a title is no bell";
    EXPECT_EQ(r.title(), "build");
    EXPECT_FALSE(r.alternate());
    EXPECT_EQ(r.offset(), 10 + out.size());
}

TEST(TextRenderer, ASkipEndsTheLineAndStartsAfresh) {
    TextRenderer r;
    r.feed("half a li");
    r.feed("\x1b[3");  // a sequence cut by the skip
    // The skip ends the open line and drops the half-read sequence. If the sequence were kept, the
    // "n" of "ne" would complete it and vanish from the text.
    r.skip_to(500);
    r.feed("ne\r\nnext\r\n");
    // The offsets go on from the target of the skip: "ne\r\n" takes 500 to 503, so "next" is at
    // 504 and the empty current line at 510.
    std::vector<TextLine> want{{0, "half a li"}, {500, "ne"}, {504, "next"}};
    EXPECT_EQ(r.take_lines(), want);
    EXPECT_EQ(r.current(), (TextLine{510, ""}));
}

TEST(TextRenderer, TheCurrentLineReadsAsItIsNow) {
    TextRenderer r;
    r.feed("done\r\n50%\r80%");
    EXPECT_EQ(r.take_lines(), (std::vector<TextLine>{{0, "done"}}));
    // "done\r\n" takes bytes 0 to 5. The carriage return overwrites the text but starts no new
    // line, so the offset stays at 6, where "50%" began.
    EXPECT_EQ(r.current(), (TextLine{6, "80%"}));
    r.finish();
    EXPECT_EQ(r.take_lines(), (std::vector<TextLine>{{6, "80%"}}));
    // A second finish adds no empty line, so ending a stream twice does no harm.
    r.finish();
    EXPECT_TRUE(r.take_lines().empty()) << "nothing left to end";
}

TEST(WrapRows, SplitsALineAsATerminalOfThatWidthWraps) {
    struct Case {
        std::string text;
        int cols;
        std::vector<std::string> rows;
    };
    // An empty line still takes one row, and a line that exactly fills the width takes no extra
    // one. A wide character is not split: after "abc" one column of 4 is left, so it moves to the
    // next row whole. A combining mark takes no column, so the last case fits in 4.
    const std::vector<Case> cases{
        {"", 80, {""}},
        {"abcdef", 4, {"abcd", "ef"}},
        {"abcd", 4, {"abcd"}},
        {"abc\xe6\xbc\xa2", 4, {"abc", "\xe6\xbc\xa2"}},
        {"e\xcc\x81" "bcd", 4, {"e\xcc\x81" "bcd"}},
    };
    for (const Case& c : cases) EXPECT_EQ(morv::read::wrap_rows(c.text, c.cols), c.rows) << c.text;
}
