// The one voice of morv's failures. Whatever fails is one line that names
// what failed and the path or name it failed on, and says what to do where
// there is something to do; it is said as "morv: LINE" on standard error,
// with exit status 1 (the command table does so for a Failure thrown by any
// command; a session shown on this terminal says it once the terminal is
// back). Functions that fail throw Failure; the text has no "morv: ".
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace morv::cli {

class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "morv: " and the text made safe to print, without a line end.
std::string failure_line(std::string_view what);
// The failure line on standard error.
void say_failure(std::string_view what);

}  // namespace morv::cli
