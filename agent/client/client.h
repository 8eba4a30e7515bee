// The agent's client modes: the relay and the pane API command.
#pragma once

namespace morv {

// A connected, blocking socket to the daemon of this user, or -1.
int connect_agent();

int run_relay(const char* program_name);
int run_api(int argc, char** argv);

}  // namespace morv
