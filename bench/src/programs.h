// Programs run inside the benchmark's sessions: `morv-bench gen` and `morv-bench echo`.
#pragma once

#include <string>
#include <string_view>

namespace bench {

// Prints the ready marker, waits for the keystroke "g", prints the go marker,
// waits --delay-ms, writes --bytes of text lines, then the end marker, touches
// --done if given, and stays until its terminal closes.
int run_generator(int argc, char** argv);

// Puts its terminal in raw mode, prints the echo marker, and writes every byte
// it reads back behind a carriage return.
int run_echo(int argc, char** argv);

// `morv-bench helper`: the helper at rest and under load (helper_bench.cpp).
int run_helper_bench(int argc, char** argv);
// `morv-bench slowlink`: typing over a delayed link against ssh and mosh (slowlink.cpp).
int run_slowlink_bench(int argc, char** argv);

// "[what:tag]"
std::string marker(std::string_view what, std::string_view tag);

}  // namespace bench
