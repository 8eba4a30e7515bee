// The output a user has not seen yet: how far this user's terminal got in a
// session's stream last time (kept in the user's cache directory), and which
// of the lines printed since then are history, because the screen drawn
// next does not already show them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/read/render.h"

namespace morv::read {

// The most lines a fresh attach or a reclaim writes above the screen unless
// told otherwise.
inline constexpr std::size_t kDefaultHistoryLines = 10000;

// Which session: the same name on another host, or under another agent
// directory, is another session.
struct SessionKey {
    std::string host;       // ssh destination; empty for this host
    std::string agent_dir;  // MORV_AGENT_DIR as given; empty for the default
    std::string session;
};

// One small file per session key under the cache directory; each file names
// its key in full, so two keys can never be mistaken for each other, and is
// replaced whole by a rename, so a reader never sees half of one.
class HistoryCache {
public:
    // dir: where the files live, created on the first store.
    explicit HistoryCache(std::string dir) : dir_(std::move(dir)) {}
    // $XDG_CACHE_HOME/morv/history, else $HOME/.cache/morv/history; empty
    // when neither is set.
    static std::string default_dir();

    // How far this user's terminal got: the stream offset, and whether a
    // full-screen program had the alternate screen there (its output from
    // there on is no history until it leaves).
    struct Seen {
        std::uint64_t offset = 0;
        bool alternate = false;
        bool operator==(const Seen&) const = default;
    };
    // What was stored last time, if anything.
    std::optional<Seen> load(const SessionKey& key) const;
    // Remembers it. Failures (a read-only cache, a full disk) are ignored:
    // the cache only saves the user from seeing lines twice.
    void store(const SessionKey& key, Seen seen) const;

    const std::string& dir() const { return dir_; }

private:
    std::string path_of(const SessionKey& key) const;
    std::string dir_;
};

// How many of the last complete lines the screen shows, so that the lines
// before them are the history to write above it. screen_rows are the
// screen's rows as text from the top, cols its width; each line is wrapped
// as a terminal that wide wraps it. Lines that begin in the middle of a
// session's stream can sit below rows of what came before them, which are
// not among the lines: given unfinished_row, the row where the line still
// being written starts (see unfinished_row below), the lines are looked for
// right above it first. Else, or when they are not there, the screen is
// taken to show them from its top row on. 0 when the screen shows neither (it
// was cleared, or a full-screen program has it).
std::size_t lines_on_screen(const std::vector<TextLine>& lines, const std::vector<std::string>& screen_rows, int cols,
                            std::optional<std::size_t> unfinished_row = std::nullopt);

// The screen row where the line still being written (current, as its
// renderer reads it) starts, for a cursor at cursor_row: the rows it wraps
// onto end there.
std::size_t unfinished_row(const TextLine& current, int cursor_row, int cols);

// The lines to write as history: those before the ones on the screen, at most
// the last `most` of them.
std::vector<TextLine> history_above(std::vector<TextLine> lines, const std::vector<std::string>& screen_rows, int cols,
                                    std::size_t most, std::optional<std::size_t> unfinished_row = std::nullopt);

// The history's lines as bytes for a terminal, each ended by CR LF, followed
// by what scrolls them and whatever the terminal showed before off its
// screen (rows line feeds from wherever the cursor is), so that the screen
// drawn next clears nothing but blank rows and the scrollback holds each line
// once.
std::string history_bytes(const std::vector<TextLine>& lines, int rows);

}  // namespace morv::read
