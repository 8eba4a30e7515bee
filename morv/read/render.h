// A session's output as text: what a terminal shows of each line the program
// wrote, with the stream offset of the line's first byte. It is the reading
// of `morv log`, of the history written above the screen on a fresh attach
// and of `morv capture --history`; commands that wait for output read lines
// and marks from it too.
//
// The renderer works on logical lines, not on a screen: a line ends at a line
// feed and is never wrapped, so a long line that a terminal wrapped reads back
// as one. Within the line it applies what programs do to it in place:
// carriage returns and backspaces followed by overwriting text (progress
// lines), erasing to the end of the line, horizontal cursor moves and tabs.
// Escape sequences are removed. Output written while the alternate screen is
// in use (a full-screen program) belongs to no line. Vertical cursor moves
// are not followed: what a program redraws above the cursor reads as the
// lines it wrote.
//
// It is fed in blocks cut anywhere (inside an escape sequence, inside a UTF-8
// character) and reads each byte once, so a whole 16 MiB log takes a fraction
// of a second.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv::read {

// One line of text: no escapes, no trailing blanks, valid UTF-8.
struct TextLine {
    std::uint64_t offset = 0;  // stream offset of the line's first byte
    std::string text;
    bool operator==(const TextLine&) const = default;
};

// Something in the stream that is not text, at the offset of its first byte.
struct StreamMark {
    enum class Kind : std::uint8_t {
        Bell,       // BEL outside any string sequence
        Osc,        // an operating system command; text is its body ("2;title", "133;A")
        AltScreen,  // the alternate screen was entered (text "1") or left ("0")
    };
    Kind kind = Kind::Bell;
    std::uint64_t offset = 0;
    std::string text;
    bool operator==(const StreamMark&) const = default;
};

// The window title an OSC body sets (OSC 0 and 2), if it sets one.
std::optional<std::string_view> osc_title(std::string_view body);

class TextRenderer {
public:
    // start: the stream offset of the first byte that will be fed;
    // alternate: a full-screen program has the alternate screen there.
    explicit TextRenderer(std::uint64_t start = 0, bool alternate = false);

    // Reads the next bytes of the stream. Lines that a line feed ends and
    // marks are collected until taken.
    void feed(std::string_view bytes);
    // The stream lost bytes (the log was trimmed past them): reading goes on
    // at offset as at the start of a stream, in the main screen. The line
    // being written, if any, is ended first.
    void skip_to(std::uint64_t offset);
    // Ends the line being written, if it has anything, as if a line feed
    // followed: for a stream that has ended, or to print everything so far.
    void finish();
    // The line being written already shows text, which came before the
    // first byte fed (a stream read from where a terminal left it, in the
    // middle of a line): what follows goes on after it. Plain text only.
    void continue_line(std::string_view text);

    // Lines as the program wrote them rather than as a terminal's cells
    // read back: a tab that moved over columns nobody wrote stays a tab, and
    // the blanks it wrote at the end of a line stay (only columns never
    // written, or erased, are dropped there).
    void keep_tabs_and_blanks() { keep_ = true; }

    std::vector<TextLine> take_lines() { return std::exchange(lines_, {}); }
    std::vector<StreamMark> take_marks() { return std::exchange(marks_, {}); }

    // The line being written (not yet ended by a line feed), as it reads now.
    TextLine current() const;
    // The stream offset one past the last byte fed.
    std::uint64_t offset() const { return offset_; }
    bool alternate() const { return alternate_; }
    // The window title as the last OSC 0 or 2 set it.
    const std::string& title() const { return title_; }

private:
    // Parser state between blocks.
    enum class State : std::uint8_t { Ground, Esc, EscIntermediate, Csi, String, StringEsc };

    void put(std::uint32_t c);
    void control(unsigned char c);
    // ESC, CAN, SUB and the other controls inside an escape sequence: true
    // when b was one of them and has been dealt with.
    bool in_sequence_control(unsigned char b);
    void end_line();
    void on_csi(char final);
    void on_esc(char final);
    void on_string_end();
    void set_alternate(bool on);
    void move_to(std::size_t col);
    std::string encode(std::size_t from, std::size_t to) const;

    std::uint64_t offset_;     // of the next byte
    std::uint64_t line_start_;  // offset of the line being written
    // The line being written, one entry per column: a code point, kWideTail
    // for the right half of a wide character, kTab for a column a tab moved
    // over (with keep_ only), 0 for a column never written.
    std::vector<std::uint32_t> cells_;
    // Combining characters, by the column they sit on (rare).
    std::vector<std::pair<std::size_t, std::uint32_t>> combining_;
    std::size_t col_ = 0;
    std::size_t saved_col_ = 0;  // ESC 7 / CSI s
    bool touched_ = false;       // the line has had a printable character
    bool keep_ = false;          // keep_tabs_and_blanks()
    bool alternate_ = false;
    std::size_t main_col_ = 0;  // the main screen's column while in the alternate one

    State state_ = State::Ground;
    std::uint64_t seq_start_ = 0;  // offset of the ESC that began the sequence
    std::string seq_;              // parameters of a CSI, body of a string
    bool string_is_osc_ = false;
    // A UTF-8 character cut by the end of a block.
    std::uint32_t utf8_code_ = 0;
    int utf8_left_ = 0;
    std::uint32_t utf8_min_ = 0;

    std::string title_;
    std::vector<TextLine> lines_;
    std::vector<StreamMark> marks_;
};

// How many columns a character takes on a terminal: 0 for combining marks,
// 2 for wide East Asian characters and emoji, else 1.
int char_width(std::uint32_t c);

// The rows a logical line takes on a terminal cols columns wide (a wide
// character that does not fit at the end of a row goes to the next). An
// empty line takes one empty row.
std::vector<std::string> wrap_rows(std::string_view text, int cols);

}  // namespace morv::read
