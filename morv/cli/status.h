// The exit statuses of morv's own making. A session shown on this terminal
// ends with its program's status instead (or 128 plus a signal's number).
#pragma once

namespace morv::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // something failed; one line on standard error says what
constexpr int kExitUsage = 2;    // the command line cannot be read; the usage follows
constexpr int kExitInterrupted = 130;  // Ctrl-C before a session was shown

}  // namespace morv::cli
