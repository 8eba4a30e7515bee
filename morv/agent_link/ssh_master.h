// One ssh connection per host for all of morv's commands: the first command
// that reaches a host makes it a master (ssh's own connection sharing), the
// commands after it open their sessions over it, and it stays a while after
// the last, so that a script of many commands pays the handshake once. Its
// socket is in morv's runtime directory. A user whose ssh configuration sets
// its own sharing keeps it.
#pragma once

#include <string>
#include <vector>

#include "morv/agent_link/link.h"

namespace morv::link {

// Seconds the shared connection stays after its last command unless
// MORV_SSH_PERSIST says otherwise (0: no sharing, a connection per command).
inline constexpr int kDefaultSshPersist = 60;

// The options that share the connection to t's host, for ssh to take
// before "--"; none when the user's ssh configuration shares connections
// itself, when it cannot be read, or when sharing is off.
std::vector<std::string> ssh_master_options(const Target& t);

// The directory that holds the shared connections' sockets; empty when
// there is no place for them.
std::string ssh_master_dir();

}  // namespace morv::link
