// The session's terminal as the user last saw it: a libvterm screen fed with
// every byte of output, and the private modes the program turned on. From it
// follow the picture drawn on a fresh attach (old terminal queries answered
// into the void instead of by the user's terminal), the repaint after a
// reconnect, and the modes to turn off on the way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// libvterm's handle; only screen.cpp sees its header.
struct VTerm;

namespace morv::tty {

// The modes a program may leave on and the user's terminal would keep: the
// alternate screen, mouse and focus reports, bracketed paste, application
// keys, a hidden cursor, a cursor shape, modified keys.
class ModeTracker {
public:
    // Follows the private-mode and keypad sequences in the output.
    void set_private(int mode, bool on);
    void set_keypad(bool on) {
        keypad_ = on;
        ++changes_;
    }
    void set_cursor_shape(bool set) {
        cursor_shape_ = set;
        ++changes_;
    }
    void set_modify_keys(bool set) {
        modify_keys_ = set;
        ++changes_;
    }
    void reset();  // a terminal reset puts everything back

    bool alt_screen() const;
    bool cursor_visible() const;
    // Whether private mode number is on (1: application cursor keys, 2004:
    // bracketed paste); false for a mode not followed.
    bool on(int number) const;
    // What turns every mode that differs from a fresh terminal's back off.
    std::string undo() const;
    // Counts the changes, so that a watcher can tell when undo() changed.
    unsigned changes() const { return changes_; }
    // What turns them on again on a terminal that has its defaults; the
    // alternate screen is left to the caller, who must clear it after.
    std::string redo() const;
    // What takes a terminal that has shown's modes to these ones, the
    // alternate screen and the cursor's visibility left to the caller. (A
    // cursor shape is followed only as far as being undone.)
    std::string change_from(const ModeTracker& shown) const;
    // What takes a terminal whose modes are not known (output that changed
    // them never reached it) to these: every mode followed set as these have
    // it, and the alternate screen left when these are not on it and a
    // program used it, the cursor staying where it is. The cursor's
    // visibility and entering the alternate screen are left to the caller.
    std::string settle() const;

private:
    struct Mode {
        int number;
        bool fresh;  // a fresh terminal's setting
        bool on;
    };
    Mode* find(int number);
    const Mode* find(int number) const;

    std::vector<Mode> modes_ = {
        {1, false, false},    {5, false, false},    {7, true, true},      {25, true, true},
        {47, false, false},   {1047, false, false}, {1049, false, false}, {1000, false, false},
        {1001, false, false}, {1002, false, false}, {1003, false, false}, {1004, false, false},
        {1005, false, false}, {1006, false, false}, {1015, false, false}, {1016, false, false},
        {2004, false, false},
    };
    bool keypad_ = false;
    bool alt_used_ = false;  // the alternate screen was turned on since this tracker began
    bool cursor_shape_ = false;
    bool modify_keys_ = false;
    unsigned changes_ = 0;
};

// One cell of a screen, as much of it as drawing it again takes.
struct Cell {
    std::string text = " ";  // its characters as UTF-8; a blank for an empty cell
    int width = 1;           // 2: a wide character; 0: the right half of one
    std::string pen;         // the SGR sequence that sets its colours and attributes
    bool operator==(const Cell&) const = default;
};

class Screen {
public:
    Screen(int rows, int cols);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // Queues output. It is read when somebody needs the screen, or from the
    // loop when nothing else is waiting, so bulk output never waits for it.
    void feed(std::string_view bytes);
    // Reads everything queued.
    void flush();
    std::size_t queued() const { return queued_.size(); }

    void resize(int rows, int cols);
    int rows() const { return rows_; }
    int cols() const { return cols_; }

    // The bytes that draw the screen on a terminal: every cell, the pen and
    // the cursor. With modes, first the program's modes, for a terminal that
    // has the user's own (a fresh attach); without, for one that already has
    // them (a repaint).
    std::string paint(bool with_modes);
    // The bytes that turn off what the program turned on.
    std::string undo();
    // The same as far as the output has been read, without reading the rest,
    // and a count that moves whenever it changes.
    std::string undo_so_far() const { return modes_.undo(); }
    unsigned mode_changes() const { return modes_.changes(); }
    // The program's modes as far as the output has been read.
    const ModeTracker& modes_so_far() const { return modes_; }
    // The modes set on a terminal that was not shown all of the output: see
    // ModeTracker::settle. A paint with its modes follows.
    std::string settle_modes() {
        flush();
        return modes_.settle();
    }
    // The rows as text, trailing blanks and blank rows at the end dropped.
    std::vector<std::string> text();
    // Every row with its colours and attributes as SGR sequences: each starts
    // from the default pen and, when it left it, returns to it at its end.
    // Trailing blank cells are dropped.
    std::vector<std::string> styled_rows();
    // The part of a row from column left, at most width cells, styled as
    // styled_rows() styles a whole row. A wide character cut by an edge is a
    // blank.
    std::string styled_part(int row, int left, int width);
    // What sets the scroll region the program set last (the whole screen
    // when none is in force).
    std::string scroll_region();
    bool cursor_visible();
    // The text of the cursor's row before the cursor, blanks kept: the line
    // being written, when it fits on the row.
    std::string text_before_cursor();
    // A full-screen program has the alternate screen.
    bool alternate() {
        flush();
        return modes_.alt_screen();
    }
    // Where the cursor is, 0-based.
    std::pair<int, int> cursor();
    // The cell at row, col (0-based; a blank outside the screen).
    Cell cell(int row, int col);
    // The SGR sequence of the pen the program writes with next.
    std::string pen();
    // Neither insert mode nor origin mode is on: a character written at a
    // cell changes that cell only, and cursor addresses count from the top
    // left of the screen.
    bool plain_writes() {
        flush();
        return !insert_mode_ && !origin_mode_;
    }

private:
    void read(std::string_view bytes);
    void scan(std::string_view bytes);
    void on_csi(std::string_view body, char final);
    void on_esc(char c);
    // A stretch of the piece that breaks the plain run at offset at.
    void interrupt(std::size_t at);
    void end_run(std::size_t at);

    VTerm* vt_ = nullptr;
    int rows_, cols_;
    std::string queued_;
    ModeTracker modes_;

    // The scanner's state between reads: where in an escape sequence the
    // last read ended.
    enum class State : std::uint8_t { Ground, Esc, EscIntermediate, Csi, String, StringEsc };
    State state_ = State::Ground;
    std::string csi_;  // parameter and intermediate bytes of the sequence being read
    bool after_cr_ = false;
    bool region_set_ = false;  // a scroll region is in force
    std::string region_;       // ... the parameters that set it
    bool alternate_asked_ = false;  // the output has switched to the alternate screen
    bool alternate_made_ = false;   // ... and libvterm has that screen
    bool insert_mode_ = false;      // CSI 4 h: written characters push the row's rest right
    bool origin_mode_ = false;      // CSI ? 6 h: cursor addresses count from the scroll region

    // A plain run: a stretch of nothing but text, CR, LF, TAB, BS, BEL and
    // colours. Its lines before the last screens' worth need not be read,
    // only its colours.
    struct Skip {
        std::size_t from, to;
        std::string colours;
    };
    bool in_run_ = false;
    std::size_t run_start_ = 0;
    std::vector<std::size_t> run_lines_;  // offsets right behind each CR LF of the run
    std::vector<std::pair<std::size_t, std::size_t>> run_colours_;  // SGR sequences of the run
    std::vector<Skip> skips_;
    std::string_view piece_;
};

}  // namespace morv::tty
