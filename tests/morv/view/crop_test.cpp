// A window whose size is not the session's, drawn by morv from the picture:
// what a terminal shows after taking the drawings must be exactly the part
// of the session's screen that belongs there, with nothing left over from
// before, and the program's modes must reach it.
#include <gtest/gtest.h>

#include "morv/tty/screen.h"
#include "morv/view/crop.h"
#include "support/pty_fixture.h"

using morv::view::Crop;
using morv::view::crop_offset;
using morv::view::CropOffset;
using morv::tty::ModeTracker;
using morv::tty::Screen;

namespace {

std::string at(int row, int col) { return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H"; }

// A session's screen of rows x cols whose every row says where it is.
std::string numbered_rows(int rows, int cols) {
    std::string out = "\x1b[H\x1b[2J";
    for (int r = 0; r < rows; ++r) {
        std::string row = "r" + std::to_string(r) + ":";
        while (static_cast<int>(row.size()) < cols) row += static_cast<char>('a' + row.size() % 26);
        out += at(r, 0) + row;
    }
    return out;
}

// The text of rows [top, top + rows) of a picture, columns [left, left + cols),
// trailing blanks dropped, as a window onto it must show them.
std::vector<std::string> part_of(Screen& s, CropOffset o, int rows, int cols) {
    return morv::test::screen_part(s.text(), o.top, o.left, rows, cols);
}

}  // namespace

TEST(CropOffset, ThePartShownHoldsTheCursor) {
    struct Case {
        const char* what;
        int screen_rows, screen_cols, rows, cols;
        std::pair<int, int> cursor;
        bool visible;
        CropOffset expect;
    };
    const Case cases[] = {
        {"window as big", 24, 80, 24, 80, {23, 79}, true, {0, 0}},
        {"window bigger", 24, 80, 40, 120, {23, 79}, true, {0, 0}},
        {"cursor within the top left", 30, 100, 15, 60, {14, 59}, true, {0, 0}},
        {"a shell's prompt at the bottom", 30, 100, 15, 60, {29, 2}, true, {15, 0}},
        {"near the far edges", 30, 100, 15, 60, {20, 95}, true, {15, 40}},
        {"in the middle of a big screen", 60, 200, 15, 60, {30, 100}, true, {16, 70}},
        {"only too narrow", 24, 100, 24, 60, {23, 70}, true, {0, 40}},
        {"only too short", 30, 80, 15, 100, {16, 79}, true, {15, 0}},
        {"hidden cursor", 30, 100, 15, 60, {29, 95}, false, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(crop_offset(c.screen_rows, c.screen_cols, c.rows, c.cols, c.cursor, c.visible), c.expect);
    }
}

TEST(Crop, TheWindowShowsExactlyItsPartOfTheScreen) {
    struct Case {
        const char* what;
        int rows, cols;       // the window
        std::string output;   // the program's, drawn for a 30 x 100 terminal
    };
    const std::vector<Case> cases{
        {"a shell at the bottom", 15, 60, numbered_rows(30, 100) + at(29, 0) + "$ "},
        {"the cursor at the far edges", 15, 60, numbered_rows(30, 100) + at(25, 97)},
        {"the cursor at the top left", 15, 60, numbered_rows(30, 100) + at(3, 5)},
        {"a hidden cursor", 15, 60, numbered_rows(30, 100) + at(29, 99) + "\x1b[?25l"},
        {"colours", 15, 60, at(29, 0) + "\x1b[31mred\x1b[0m plain \x1b[44mblue\x1b[0m"},
        {"a bigger window", 40, 120, numbered_rows(30, 100) + at(29, 0) + "$ "},
        {"a window taller but narrower", 40, 60, numbered_rows(30, 100) + at(10, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen session(30, 100);
        session.feed(c.output);
        // The window's terminal showed something else before.
        Screen window(c.rows, c.cols);
        window.feed(numbered_rows(c.rows, c.cols));
        Crop crop{ModeTracker{}};
        window.feed(crop.draw(session, c.rows, c.cols));
        EXPECT_EQ(window.text(), part_of(session, crop.offset(), c.rows, c.cols));
        EXPECT_EQ(crop.offset(), crop_offset(30, 100, c.rows, c.cols, session.cursor(), session.cursor_visible()));
        auto [row, col] = session.cursor();
        if (session.cursor_visible()) {
            EXPECT_EQ(window.cursor(), std::pair(row - crop.offset().top, col - crop.offset().left));
        }
        EXPECT_EQ(window.paint(true).find("\x1b[?25h") != std::string::npos, session.cursor_visible());
        // Colours come along cell by cell.
        if (std::string(c.what) == "colours") {
            EXPECT_EQ(window.styled_rows()[14], session.styled_rows()[29]);
        }
    }
}

TEST(Crop, AWideCharacterCutByAnEdgeIsABlank) {
    const std::string kan = "\xe6\xbc\xa2";  // two cells wide
    struct Case {
        const char* what;
        std::string output;
        CropOffset offset;
        std::string bottom;  // the window's bottom row
    };
    std::string plain = "r29:" + std::string(96, 'x');
    const Case cases[] = {
        {"right edge", at(29, 0) + plain + at(29, 39) + kan + at(29, 2), {20, 0}, plain.substr(0, 39)},
        {"left edge", at(29, 0) + plain + at(29, 59) + kan + at(29, 99), {20, 60}, " " + plain.substr(61)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Screen session(30, 100);
        session.feed(c.output);
        Screen window(10, 40);
        Crop crop{ModeTracker{}};
        window.feed(crop.draw(session, 10, 40));
        EXPECT_EQ(crop.offset(), c.offset);
        ASSERT_FALSE(window.text().empty());
        EXPECT_EQ(window.text().back(), c.bottom);
    }
}

TEST(Crop, OnlyWhatChangedIsDrawnAgain) {
    Screen session(30, 100);
    session.feed(numbered_rows(30, 100) + at(29, 0) + "$ ");
    Screen window(15, 60);
    Crop crop{ModeTracker{}};
    window.feed(crop.draw(session, 15, 60));
    EXPECT_EQ(crop.draw(session, 15, 60), "") << "nothing changed, nothing sent";

    session.feed("typed");
    std::string typed = crop.draw(session, 15, 60);
    EXPECT_NE(typed.find("$ typed"), std::string::npos) << typed;
    EXPECT_EQ(typed.find("r20:"), std::string::npos) << "rows that stayed are not sent: " << typed;
    window.feed(typed);
    EXPECT_EQ(window.text(), part_of(session, crop.offset(), 15, 60));

    // A line feed at the bottom scrolls every row: all of them change.
    session.feed("\r\nnext");
    window.feed(crop.draw(session, 15, 60));
    EXPECT_EQ(window.text(), part_of(session, crop.offset(), 15, 60));
    EXPECT_EQ(window.text().back(), "next");

    // A notice written over the bottom row goes with the next drawing.
    window.feed("\x1b[15;1Hnotice");
    crop.cover_row(14);
    session.feed("\x1b" "7\x1b[20;1Helsewhere\x1b" "8");
    window.feed(crop.draw(session, 15, 60));
    EXPECT_EQ(window.text(), part_of(session, crop.offset(), 15, 60));

    // The window shrinks: drawn whole for its new size.
    Screen smaller(10, 50);
    smaller.feed(numbered_rows(10, 50));
    smaller.feed((crop.draw(session, 10, 50)));
    EXPECT_EQ(smaller.text(), part_of(session, crop.offset(), 10, 50));
}

TEST(Crop, TheProgramsModesReachTheTerminal) {
    Screen session(30, 100);
    Screen window(15, 60);
    Crop crop{ModeTracker{}};
    session.feed(numbered_rows(30, 100));
    window.feed(crop.draw(session, 15, 60));

    // A full-screen program: alternate screen, mouse, bracketed paste,
    // application keys.
    session.feed("\x1b[?1049h\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b[?1h\x1b=\x1b[H\x1b[2Jfull screen");
    std::string in = crop.draw(session, 15, 60);
    window.feed(in);
    EXPECT_TRUE(window.alternate());
    for (int m : {1000, 1006, 2004, 1}) EXPECT_TRUE(window.modes_so_far().on(m)) << m;
    EXPECT_EQ(window.text(), std::vector<std::string>{"full screen"});
    EXPECT_NE(in.find("\x1b="), std::string::npos);

    // Back out: the main screen again, modes off as the program turns them off.
    session.feed("\x1b[?1000l\x1b[?1049l");
    window.feed(crop.draw(session, 15, 60));
    EXPECT_FALSE(window.alternate());
    EXPECT_FALSE(window.modes_so_far().on(1000));
    EXPECT_TRUE(window.modes_so_far().on(2004));
    EXPECT_EQ(window.text(), part_of(session, crop.offset(), 15, 60));

    // A crop started on a terminal that already has the program's modes
    // sends none of them again.
    Crop again{session.modes_so_far()};
    std::string drawn = again.draw(session, 15, 60);
    EXPECT_EQ(drawn.find("\x1b[?2004h"), std::string::npos) << drawn;
}

TEST(Crop, LeavingHandsTheTerminalBackWithTheProgramsState) {
    Screen session(15, 60);
    session.feed("\x1b[3;12r\x1b[?2004h" + numbered_rows(15, 60) + at(5, 5));
    Crop crop{ModeTracker{}};
    std::string out = crop.leave(session);
    EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos) << "modes first";
    EXPECT_NE(out.find("\x1b[3;12r"), std::string::npos) << "the program's scroll region";
    Screen window(15, 60);
    window.feed(numbered_rows(15, 60) + "\x1b[H\x1b[2Jgarbage");
    window.feed(out);
    EXPECT_EQ(window.text(), session.text());
    EXPECT_EQ(window.cursor(), session.cursor());
}

TEST(Crop, AClickIsOnTheCellOfTheSessionsScreenThatItShows) {
    Screen session(30, 100);
    session.feed("\x1b[?1000h\x1b[?1006h" + at(26, 96));
    Crop crop{ModeTracker{}};
    crop.draw(session, 15, 60);
    ASSERT_EQ(crop.offset(), (CropOffset{15, 40}));
    struct Case {
        const char* what;
        std::string typed, sent;
    };
    const Case cases[] = {
        {"SGR press and release", "\x1b[<0;3;5M\x1b[<0;3;5m", "\x1b[<0;43;20M\x1b[<0;43;20m"},
        {"SGR among keys", "ab\x1b[<32;60;15Mcd", "ab\x1b[<32;100;30Mcd"},
        {"classic report", std::string("\x1b[M") + ' ' + '!' + '"', std::string("\x1b[M") + ' ' + 'I' + '1'},
        {"other keys untouched", "\x1b[A\x1b[<x\x1bOP\x1b[<1;2", "\x1b[A\x1b[<x\x1bOP\x1b[<1;2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(crop.to_session(c.typed), c.sent);
    }
    // At the top left, or while the program wants no reports, keys are keys.
    Crop top_left{ModeTracker{}};
    EXPECT_EQ(top_left.to_session("\x1b[<0;3;5M"), "\x1b[<0;3;5M");
    session.feed("\x1b[?1000l");
    crop.draw(session, 15, 60);
    EXPECT_EQ(crop.to_session("\x1b[<0;3;5M"), "\x1b[<0;3;5M");
}
