// A session's whole history read back as text by a program: `morv log` and
// `morv capture --history` of a full log against `tmux capture-pane -p -S -`
// of the same output in a pane whose history holds all of it.
#pragma once

#include <memory>
#include <string>

#include "support.h"

namespace bench {

class HistoryReader {
public:
    virtual ~HistoryReader() = default;
    virtual std::string name() const = 0;
    // The session's output as text, all of it; returns the text.
    virtual std::string all_text() = 0;
    // The screen with the history above it.
    virtual std::string screen_and_history() = 0;
};

// Both sessions print `lines` lines of 78 digits (80 bytes with CR LF) and
// wait; the constructors return once the reader has all of them.
std::unique_ptr<HistoryReader> morv_history(const std::string& client, const std::string& agent, const TempDir& dir,
                                            long lines);
std::unique_ptr<HistoryReader> tmux_history(const TempDir& dir, long lines);

// How many of the numbered lines 1 to lines the text holds, each once.
long numbered_lines_in(const std::string& text, long lines);

}  // namespace bench
