// The one way a program of this tree gives up: start-up failures and running
// out of memory, where nobody is left to answer.
#pragma once

namespace morv {

// Message and a line feed on standard error, exit status 1.
[[noreturn]] void fatal(const char* fmt, ...) noexcept __attribute__((format(printf, 1, 2)));

}  // namespace morv
