// The command lines of `morv hold` and `morv helper ls|end|upgrade`, read
// here so that main only hands them over.
#pragma once

#include <string_view>

namespace morv::cli {

// Prints the problem and the usage text; returns the usage exit status.
using UsageFn = int (*)(std::string_view problem);

// argv[1] is "hold" or "helper".
int hold_main(int argc, char** argv, UsageFn usage);
int helper_main(int argc, char** argv, UsageFn usage);

}  // namespace morv::cli
