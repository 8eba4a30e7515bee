// `morv hold`: the user's terminal becomes a local session that Morv Helper
// keeps, so the program outlives this morv, its window and the helper itself
// (a newer helper takes the session over).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/hold/helper_client.h"
#include "morv/view/detach_key.h"

namespace morv::hold {

struct HoldOptions {
    std::string name;
    std::vector<std::string> argv;    // the program to start; empty: $SHELL
    unsigned char detach_key = view::kDefaultDetachKey;
    HelperPlace place;
    // A reclaim writes the lines printed while nobody showed the session
    // above its screen: at most this many (default kDefaultHistoryLines), 0
    // for none.
    std::optional<std::size_t> history;
};

// Reclaims NAME from the helper, or starts the program on a new terminal and
// has the helper keep it, then shows it live until the user detaches, the
// terminal goes away or the program ends. Returns the process's exit status.
int run_hold(const HoldOptions& opts);

// Where a detached morv leaves its picture of the session (screen and
// modes) for the next one that reclaims it: beside the helper's drain file,
// in the same private directory.
std::string held_picture_path(std::string_view helper_socket, std::string_view name);

// The helper's private directory, with its closing slash.
std::string helper_dir(std::string_view helper_socket);

// Where the key of a hooked shell's marks is kept (mode 0600, beside the
// picture) while the session lives: the shell's marks carry it, so that a
// reader of the session's output can tell them from output that only
// looks like them.
std::string held_key_path(std::string_view helper_socket, std::string_view name);

// How to come back to the session, as a command line.
std::string hold_command(const HoldOptions& opts);

}  // namespace morv::hold
