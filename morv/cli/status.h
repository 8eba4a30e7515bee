// The exit statuses of morv's own making. A session shown on this terminal
// ends with its program's status instead (or 128 plus a signal's number).
#pragma once

#include <string>
#include <string_view>

#include "common/wire/frame.h"

namespace morv::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // something failed; one line on standard error says what
constexpr int kExitUsage = 2;    // the command line cannot be read; the usage follows
constexpr int kExitInterrupted = 130;  // Ctrl-C before a session was shown
constexpr int kExitTimeout = 124;      // a command's --timeout passed first (as timeout(1) has it)

// The one voice for a failure: "morv: " and the line on standard error.
// Returns status, so that a command can end with it.
inline int failure(std::string_view line, int status = kExitFailure) {
    std::string text = "morv: " + std::string(line) + "\n";
    write_all(2, text.data(), text.size());
    return status;
}

}  // namespace morv::cli
