// `morv send`, `morv run` and `morv wait`: a session driven by a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "morv/agent_link/link.h"

namespace morv::drive {

struct SendOptions {
    link::Target target;
    std::string name;
    enum class As { text, keys, paste } as = As::text;
    bool secret = false;  // type even at a password prompt
    std::vector<std::string> words;
};
int run_send(const SendOptions& o);

struct RunOptions {
    link::Target target;
    std::string name;
    std::optional<double> timeout;  // seconds
    bool raw = false;               // the program's bytes, not text
    bool now = false;               // refused, not waiting, while another run has the shell
    std::string command;            // the line to type
};
int run_run(const RunOptions& o);

struct WaitOptions {
    link::Target target;
    std::string name;
    enum class Until { idle, busy, exit, command, match, quiet, prompt } until = Until::idle;
    std::string regex;       // --match, --prompt
    double quiet = 0;        // --quiet, seconds
    std::optional<std::uint64_t> since;
    std::optional<double> timeout;
    bool raw = false;  // --command: the exact bytes
};
int run_wait(const WaitOptions& o);

}  // namespace morv::drive
