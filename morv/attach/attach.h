// `morv attach`: the user's terminal becomes a session of the agent, and
// stays it across dropped connections.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "morv/agent_link/link.h"
#include "morv/read/history.h"
#include "morv/view/detach_key.h"
#include "morv/view/predict.h"

namespace morv::attach {

struct AttachOptions {
    link::Target target;
    std::string name;
    bool watch = false;
    unsigned char detach_key = view::kDefaultDetachKey;
    std::vector<std::string> argv;
    // `morv new`: a running session of that name is an error, an ended one
    // is replaced; with stay_detached the session is only created.
    bool fresh = false;
    bool stay_detached = false;
    // A fresh attach first writes the lines the session printed while this
    // user was away into the terminal, above the screen, where its own
    // scrollback keeps them: by default those since this user's terminal
    // last showed the session (at most kDefaultHistory); given, the last N
    // lines the log keeps, and 0 for none.
    std::optional<std::size_t> history;
    // Typing's echo guessed before it comes: on a slow link (adaptive), always, or never.
    view::PredictMode predict = view::PredictMode::Adaptive;
};

inline constexpr std::size_t kDefaultHistory = read::kDefaultHistoryLines;

// Runs until the user detaches, the program ends or the session cannot be
// had; returns the process's exit status. The terminal is put back before any
// closing line is printed.
int run_attach(const AttachOptions& opts);

// How to come back to a session, and how to start an ended one again, as
// command lines.
std::string attach_command(const link::Target& t, const std::string& name);
std::string new_command(const link::Target& t, const std::string& name);
std::string watch_command(const link::Target& t, const std::string& name);
// How to read a session's output as text (followed by " --since OFFSET").
std::string log_command(const link::Target& t, const std::string& name);

// The directory morv runs in: $PWD when it names it (keeping the user's
// spelling through symbolic links), else the real path; empty when gone.
std::string current_directory();

}  // namespace morv::attach
