// Typing that shows at once on a slow link. The keys whose effect on a line
// editor is plain (a printable character of width 1, a backspace, the left
// and right arrows) are drawn over the user's terminal as the program would
// echo them, and checked against what the program really writes once it has
// had them: a right guess simply turns into the program's own output, a
// wrong one is put back as the picture has it. Any other key (Enter, a
// control key, an escape sequence, a paste) ends the stretch of guesses (an
// epoch); the guesses of a new epoch are shown only once the program has
// echoed one of them, so a prompt that echoes nothing never shows one.
//
// The guesses live on the user's terminal only, never in the stream: before
// each piece of real output passes, put_back() gives what draws the cells
// guessed at as the picture says they are, and draw() gives what draws the
// guesses still pending over the real output after it. Nothing drawn here
// writes a line feed or the last column, so nothing guessed ever scrolls into
// the terminal's history.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/tty/screen.h"

namespace morv::view {

enum class PredictMode { Adaptive, Always, Never };

// "adaptive", "always", "never"; nullopt for anything else.
std::optional<PredictMode> predict_mode(std::string_view word);

class Predictor {
public:
    // Guesses are shown in adaptive mode while the round trip (the least of
    // the last four measured) is above this (and again only once it falls
    // below kQuickMs), or while a key has waited kGlitchMs for its echo; they
    // are underlined while unconfirmed when it is above kFlagMs (and until
    // it falls below kUnflagMs).
    static constexpr std::uint64_t kSlowMs = 50;
    static constexpr std::uint64_t kQuickMs = 30;
    static constexpr std::uint64_t kGlitchMs = 250;
    static constexpr std::uint64_t kFlagMs = 150;
    static constexpr std::uint64_t kUnflagMs = 100;
    // A guess the program has had is judged wrong once what it wrote still
    // differs this long after: its echo may come a block behind.
    static constexpr std::uint64_t kSettleMs = 30;
    // A read of the keyboard with more characters than this is a paste.
    static constexpr std::size_t kPasteChars = 16;

    explicit Predictor(PredictMode mode) : mode_(mode) {}
    void set_mode(PredictMode mode) { mode_ = mode; }

    // A round trip measured on the link, in milliseconds.
    void round_trip(std::uint64_t ms);
    std::optional<std::uint64_t> smoothed_round_trip() const { return srtt_; }
    // The terminal's line discipline as the agent reports it. Canonical
    // input without echo (a password prompt) shows no guess, whatever else.
    void line_discipline(bool echo, bool canonical);

    // Keys as they went to the program: input_end is the count of input
    // bytes sent on the link up to and including them.
    void typed(tty::Screen& picture, std::string_view keys, std::uint64_t input_end, std::uint64_t now);
    // Something other than keys moved the program's screen (a resize): the
    // guesses so far are dropped, and a new epoch starts.
    void new_epoch();

    // What puts the cells drawn over the terminal back as the picture has
    // them, the pen and the cursor too; empty when nothing is drawn. Called
    // before each piece of real output is written, with the picture not yet
    // fed with it.
    std::string put_back(tty::Screen& picture);
    // After the picture took a piece of output: each guess the output
    // confirms is done with, one it shows wrong is taken back. input_done:
    // how many of this client's input bytes the program had been given
    // before the piece was read, when the agent says so.
    void output(tty::Screen& picture, std::uint64_t now, std::optional<std::uint64_t> input_done);
    // The agent says the program has been given the input below in (it
    // has the keys, their echo is on its way).
    void acknowledged(std::uint64_t in);
    // The same with no new output, at deadline().
    void judge(tty::Screen& picture, std::uint64_t now);
    // When judge() is due next, if anything waits.
    std::optional<std::uint64_t> deadline() const;
    // What takes the terminal from what was drawn to the guesses as they
    // are now (nothing, once none is pending or shown).
    std::string draw(tty::Screen& picture);
    // Forgets every guess; the caller puts back what was drawn first.
    void forget();

    // For the record: guesses confirmed by the program, and taken back.
    std::uint64_t confirmed() const { return confirmed_; }
    std::uint64_t taken_back() const { return taken_back_; }
    bool drawn() const { return !drawn_.empty() || cursor_drawn_; }

private:
    // A cell as guessed: what it will show, what the picture showed there
    // when it was guessed, and the key after which it is due.
    struct Guess {
        int row = 0, col = 0;
        tty::Cell cell;
        tty::Cell was;
        unsigned epoch = 0;
        std::uint64_t input_end = 0;
        std::uint64_t sent_at = 0;
        std::uint64_t had_at = 0;  // when the program was known to have the key; 0 while not
    };
    struct CursorGuess {
        int row = 0, col = 0;
        unsigned epoch = 0;
        std::uint64_t input_end = 0;
        std::uint64_t sent_at = 0;
        std::uint64_t had_at = 0;
    };
    struct Drawn {
        int row, col;
        tty::Cell cell;
    };

    // Whether the picture is one that guesses may be drawn on: the main
    // screen with a visible cursor, no mouse reports, no insert or origin
    // mode, a line discipline that echoes.
    bool allowed(tty::Screen& picture) const;
    bool showing() const;
    bool shown(unsigned epoch) const { return epoch <= confirmed_epoch_ && showing(); }
    // The cell and cursor as the terminal would show them with every guess.
    tty::Cell guessed_cell(tty::Screen& picture, int row, int col) const;
    void guess_cell(tty::Screen& picture, int row, int col, tty::Cell cell, const CursorGuess& key);
    bool insert(tty::Screen& picture, std::string_view glyph, const CursorGuess& key);
    bool backspace(tty::Screen& picture, const CursorGuess& key);
    bool move(tty::Screen& picture, int by, const CursorGuess& key);
    // The end of what typing at col pushes right: up to two blanks in a row
    // (a right-hand prompt further on stays where it is).
    int run_end(tty::Screen& picture, int row, int col) const;
    void mark_had(std::uint64_t now);
    std::uint64_t had_after() const;
    void take_back();
    // What takes the terminal from drawn_ to want, with the cursor at
    // cursor (the picture's when none).
    std::string sync(tty::Screen& picture, std::vector<Drawn> want, std::optional<std::pair<int, int>> cursor);
    // Stops guessing until the program has answered the key that ended the
    // epoch.
    void stop(std::uint64_t input_end);

    PredictMode mode_;
    std::optional<std::uint64_t> srtt_;  // smoothed round trip, ms
    std::uint64_t rttvar_ = 0;           // its mean deviation
    std::array<std::uint64_t, 4> recent_{};  // the last round trips measured, ms
    std::size_t recent_count_ = 0;           // ... ever
    bool slow_ = false;                  // adaptive mode shows guesses
    bool flag_ = false;                  // guesses are underlined while unconfirmed
    bool glitch_ = false;                // a key waited kGlitchMs: shown whatever the round trip
    unsigned quick_in_a_row_ = 0;        // ... until this many were confirmed quickly
    bool echo_ = true, canonical_ = false;

    std::vector<Guess> guesses_;
    std::optional<CursorGuess> cursor_;
    unsigned epoch_ = 1;
    unsigned confirmed_epoch_ = 0;  // the newest epoch the program has echoed a guess of
    // After a key that ends an epoch, no guess until the program has had it
    // (input_done reaches it) or, when the agent does not say, until output comes.
    std::optional<std::uint64_t> stopped_until_;
    std::optional<std::uint64_t> input_done_;  // the most the agent said the program had been given
    bool exact_ = false;                        // the agent says input_done

    std::vector<Drawn> drawn_;  // cells drawn over the terminal that differ from the picture
    bool cursor_drawn_ = false; // the terminal's cursor is not where the picture has it

    std::uint64_t confirmed_ = 0, taken_back_ = 0;
};

}  // namespace morv::view
