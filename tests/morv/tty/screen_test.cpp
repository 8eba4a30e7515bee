// The client's picture of the session's terminal: bulk output read in large
// pieces (with its plain runs skipped over) must leave exactly the screen
// that reading it a few bytes at a time leaves, and the modes a program turns
// on must be the ones turned off on the way out.
#include <gtest/gtest.h>

#include "morv/tty/screen.h"

using morv::tty::Screen;

namespace {

std::string lines(int from, int to, const std::string& before = {}, const std::string& after = {}) {
    std::string out;
    for (int i = from; i <= to; ++i) out += before + "line" + std::to_string(i) + after + "\r\n";
    return out;
}

// Small pieces never hold enough line feeds to be skipped over.
void feed_slowly(Screen& s, const std::string& out) {
    for (std::size_t at = 0; at < out.size(); at += 7) {
        s.feed(std::string_view(out).substr(at, 7));
        s.flush();
    }
}

}  // namespace

TEST(Screen, BulkReadingLeavesTheSameScreenAsReadingSlowly) {
    struct Case {
        const char* what;
        std::string output;
    };
    const std::string wide(150, 'w');
    const std::vector<Case> cases{
        {"plain lines", lines(1, 300)},
        {"coloured lines, a colour left on", lines(1, 200, "\x1b[31m", "\x1b[0m plain") + "\x1b[1;32mtail"},
        {"lines that wrap", lines(1, 100, wide)},
        {"a clear and a move between runs", lines(1, 100) + "\x1b[H\x1b[2Jcleared\r\n" + lines(101, 200) +
                                                "\x1b[5;10Hat" + lines(201, 260)},
        {"the alternate screen", lines(1, 60) + "\x1b[?1049h" + lines(61, 160) + "\x1b[?1049l" + lines(161, 163)},
        {"a line-drawing charset", "\x1b(0qqqq\x1b(B" + lines(1, 100) + "\x1b(0x\x1b(B"},
        {"tabs, backspaces, a title", lines(1, 80, "\t", "x\bX") + "\x1b]2;title\a" + lines(81, 160)},
        {"a scroll region", "\x1b[5;10r" + lines(1, 100) + "\x1b[r" + lines(101, 200)},
        {"a line ending without CR", lines(1, 50) + "half\n" + lines(51, 120)},
        {"wide characters", lines(1, 90, "\xe6\xbc\xa2\xe5\xad\x97 ")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen bulk(24, 80), slow(24, 80);
        bulk.feed(c.output);
        bulk.flush();
        feed_slowly(slow, c.output);
        EXPECT_EQ(bulk.text(), slow.text());
        EXPECT_EQ(bulk.cursor(), slow.cursor());
        EXPECT_EQ(bulk.paint(true), slow.paint(true)) << "cells, colours, pen and modes alike";
    }
}

TEST(Screen, WhatTheProgramTurnedOnIsTurnedOff) {
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> undone;  // each must be in the undo, in this order
    };
    const std::vector<Case> cases{
        {"full-screen program", {"\x1b[?1049h\x1b[?1000h\x1b[?1006h\x1b[?25l"},
         {"\x1b[?1049l", "\x1b[?25h", "\x1b[?1000l", "\x1b[?1006l"}},
        {"split across reads", {"\x1b[?10", "49h\x1b", "[?2004h"}, {"\x1b[?1049l", "\x1b[?2004l"}},
        {"keys and cursor", {"\x1b[?1h\x1b=\x1b[2 q"}, {"\x1b[?1l", "\x1b>", "\x1b[0 q"}},
        {"modified keys", {"\x1b[>4;2m"}, {"\x1b[>4m"}},
        {"autowrap off", {"\x1b[?7l"}, {"\x1b[?7h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen s(24, 80);
        for (const auto& p : c.pieces) s.feed(p), s.flush();
        std::string undo = s.undo();
        std::size_t at = 0;
        for (const auto& u : c.undone) {
            auto found = undo.find(u, at);
            ASSERT_NE(found, std::string::npos) << testing::PrintToString(u) << " in " << testing::PrintToString(undo);
            at = found + u.size();
        }
    }
    // Turned off again, or reset: nothing is left to undo but the pen.
    for (const char* back : {"\x1b[?1049h\x1b[?1000h\x1b[?25l\x1b[?1049l\x1b[?1000l\x1b[?25h", "\x1b[?1049h\x1b=\x1b" "c"}) {
        Screen s(24, 80);
        s.feed(back);
        EXPECT_EQ(s.undo(), "\x1b[0m") << testing::PrintToString(std::string(back));
    }
}

// A terminal that was shown only the start of the output and then the
// picture, as a jump or a frame draws it, ends with exactly the picture's
// modes, whatever the part it missed turned on or off.
TEST(Screen, ATerminalThatMissedOutputIsSettledOnThePicturesModes) {
    struct Case {
        const char* what;
        std::string shown;   // what reached the terminal
        std::string missed;  // what only the picture read
    };
    const std::vector<Case> cases{
        {"a full-screen program left while missed", "\x1b[?1049h\x1b[?1000h\x1b[?2004h\x1b=full",
         "\x1b[?1000l\x1b[?2004l\x1b>\x1b[?1049lback"},
        {"a full-screen program started while missed", "plain\r\n", "\x1b[?1049h\x1b[?1002h\x1b[?1hfull"},
        {"still full-screen, its mouse off", "\x1b[?1049h\x1b[?1000h\x1b[?1006h", "\x1b[?1006l\x1b[?1000lstill"},
        {"left and entered again", "\x1b[?1049h\x1b[?2004h", "\x1b[?1049l\x1b[?2004lx\x1b[?1049h\x1b[?1000hy"},
        {"nothing changed", "\x1b[?2004hplain", "more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen picture(24, 80), terminal(24, 80);
        picture.feed(c.shown);
        terminal.feed(c.shown);
        picture.feed(c.missed);
        terminal.feed("\x18\x1b[0m" + picture.settle_modes() + picture.paint(true));
        terminal.flush();
        EXPECT_EQ(terminal.alternate(), picture.alternate());
        EXPECT_EQ(terminal.undo(), picture.undo()) << "the same modes to turn off: the same modes on";
        EXPECT_EQ(terminal.text(), picture.text());
    }
}
