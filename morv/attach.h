// `morv attach`: the user's terminal becomes a session of the agent, and
// stays it across dropped connections.
#pragma once

#include <string>
#include <vector>

#include "link.h"

namespace morv::cli {

struct AttachOptions {
    Target target;
    std::string name;
    bool watch = false;
    unsigned char detach_key = 0x1c;  // Ctrl-\ .
    std::vector<std::string> argv;
};

// Parses "^\\", "^a", "^?" or a single character.
std::optional<unsigned char> parse_detach_key(std::string_view key);

// Runs until the user detaches, the program ends or the session cannot be
// had; returns the process's exit status. The terminal is put back before any
// closing line is printed.
int run_attach(const AttachOptions& opts);

// How to come back to a session, as a command line.
std::string attach_command(const Target& t, const std::string& name);

}  // namespace morv::cli
