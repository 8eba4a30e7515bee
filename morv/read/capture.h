// `morv capture`: a session's screen, as the session's own terminal shows it
// now, printed for a person or a program.
#pragma once

#include <string>
#include <vector>

#include "morv/read/render.h"

namespace morv::read {

// What a capture prints, gathered from the screen picture and the stream.
struct ScreenCapture {
    std::string name;
    int cols = 0, rows = 0;
    int cursor_row = 0, cursor_col = 0;  // 0-based
    std::string title;
    bool alternate = false;  // a full-screen program has the alternate screen
    // One entry per row from the top, trailing blanks removed; with escapes,
    // each row starts from the default pen and ends by returning to it.
    std::vector<std::string> lines;
    // Lines above the screen (--history), oldest first.
    std::vector<TextLine> history;
};

// The text: the history lines, then every row, each ended by a line feed.
// Blank rows at the bottom are left out.
std::string capture_text(const ScreenCapture& c);
// One JSON object and a line feed: "name", "cols", "rows", "cursor" {"row",
// "col"}, "title", "alternate", "lines" (the history lines, then all rows),
// and, with history, "history": the number of lines that come before the
// screen's first row.
std::string capture_json(const ScreenCapture& c, bool with_history);

// A JSON string literal of text that may hold bytes that are not UTF-8 (a
// title is whatever the program sent): those become U+FFFD.
std::string json_text(std::string_view text);

}  // namespace morv::read
