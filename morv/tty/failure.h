// The one voice of morv's failures, and the exit statuses of morv's own
// making. Whatever fails is one line that names what failed and the path or
// name it failed on, and says what to do where there is something to do; it
// is said as "morv: LINE" on standard error, with exit status 1 (the command
// table does so for a Failure thrown by any command; a session shown on this
// terminal says it once the terminal is back). Functions that fail throw
// Failure, or return failure(); the text has no "morv: ". A session shown on
// this terminal ends with its program's status instead (or 128 plus a
// signal's number).
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace morv::tty {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;       // something failed; one line on standard error says what
inline constexpr int kExitUsage = 2;         // the command line cannot be read; the usage follows
inline constexpr int kExitInterrupted = 130;  // Ctrl-C before a session was shown
inline constexpr int kExitTimeout = 124;      // a command's --timeout passed first (as timeout(1) has it)

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "morv: " and the text made safe to print, without a line end.
std::string failure_line(std::string_view what);
// The failure line on standard error; returns status, so that a command
// can end with it.
int failure(std::string_view what, int status = kExitFailure);

}  // namespace morv::tty
