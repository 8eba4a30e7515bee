// Where a user's daemon listens, worked out from the environment: by the
// agent itself, and by a client on the same host that reaches the socket
// without a relay (morv). Both read the same variables in the same order.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/text.h"

namespace morv {

using EnvLookup = const char* (*)(const char*);

// MORV_AGENT_DIR, else $XDG_CACHE_HOME/morv, else $HOME/.cache/morv (unset
// and empty variables do not count); false when none names a directory.
bool agent_state_dir(EnvLookup env, FixedText<1024>& out);

// "%s/agent.sock" in the state directory, or, when that is too long for a
// socket address, "/tmp/morv-agent-UID-HASH.sock".
void agent_socket_path(std::string_view state_dir, unsigned uid, FixedText<1100>& out);

// The /tmp socket name's hash of a state directory.
std::uint32_t state_dir_hash(std::string_view dir) noexcept;

}  // namespace morv
