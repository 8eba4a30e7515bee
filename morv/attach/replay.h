// The first attach of `morv attach`: the end of the log it asks for, its
// replay into the picture, and the history written above the screen.
//
// The replay is read into the picture without being shown: it holds the
// program's old terminal queries, which the user's terminal would answer
// into the session as if typed; the screen is drawn once it has all come.
// On the way, the lines the session printed since this user's terminal last
// showed it (the history cache, else a tail of the log; --history N: the
// last N lines) are read as text, and written above the screen, where the
// terminal's own scrollback keeps them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/agent_link/agent_frames.h"
#include "morv/read/history.h"
#include "morv/read/render.h"
#include "morv/tty/screen.h"

namespace morv::attach {

class Replay {
public:
    // lines: --history; none for the default (from where this terminal left).
    Replay(std::optional<std::size_t> lines, read::SessionKey key) : lines_(lines), key_(std::move(key)) {}

    // How much of the log a fresh attach reads at a window of rows x cols:
    // the screen's worth, and the history's when it writes one.
    std::uint64_t tail(int rows, int cols) const;

    // The first attach answered: output comes from its "from" up to its
    // "size". The picture takes the modes the output before a tail left on.
    void begin(const link::Frame& reply, tty::Screen& picture);
    bool running() const { return running_; }
    std::uint64_t end() const { return end_; }
    // Output of the replay, at stream offset at.
    void feed(std::string_view bytes, std::uint64_t at, tty::Screen& picture);
    // All has come (or stopped coming): the bytes that write the history
    // above the screen, for a window of window_rows rows.
    std::string finish(tty::Screen& picture, int window_rows);

    // How far this terminal got, for the next fresh attach.
    void store(std::uint64_t offset, bool alternate) { cache_.store(key_, {offset, alternate}); }

private:
    std::size_t lines() const { return lines_.value_or(read::kDefaultHistoryLines); }
    void plan_history(const link::Frame& reply);

    std::optional<std::size_t> lines_;
    read::SessionKey key_;
    read::HistoryCache cache_{read::HistoryCache::default_dir()};
    bool running_ = false;
    std::uint64_t from_ = 0;  // the first offset the replay brings
    std::uint64_t base_ = 0;  // the oldest offset in the session's log
    std::uint64_t end_ = 0;   // the replay ends there
    bool tail_only_ = false;  // the replay is the end of the log, behind the modes before it
    // The history: the stream read as text from history_from_ on.
    bool history_wanted_ = false;
    std::uint64_t history_from_ = 0;
    bool history_cut_ = false;        // history_from_ may fall inside a line, whose start is not read
    bool history_alternate_ = false;  // a full-screen program had the terminal at history_from_
    std::optional<read::TextRenderer> history_text_;
    std::vector<read::TextLine> history_;
};

}  // namespace morv::attach
