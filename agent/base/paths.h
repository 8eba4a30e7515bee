// Process-wide paths of the agent, resolved once before any mode runs and only
// read afterwards.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/fatal.h"
#include "common/base/text.h"
#include "common/wire/rendezvous.h"

namespace morv {

// The build may name another version (the upgrade tests build a newer one).
#ifndef MORV_AGENT_VERSION
#define MORV_AGENT_VERSION "0.5"
#endif
inline constexpr const char* kAgentVersion = MORV_AGENT_VERSION;

struct AgentPaths {
    FixedText<1024> state_dir;
    FixedText<1100> socket_path;
    FixedText<1100> sessions_dir;
    FixedText<2048> agent_exe;
};

// The one instance every mode reads.
extern AgentPaths g_paths;

// "linux-x86_64" and the like, fixed when the agent is built.
const char* platform_text() noexcept;

// The version line, with its line feed.
void print_version();

// Resolves state_dir, socket_path, sessions_dir and agent_exe from the given
// environment lookups (common/wire/rendezvous.h). Returns false when no
// state directory can be named (the caller reports "no HOME").
bool resolve_paths(AgentPaths& out, EnvLookup env, const char* program_name);

// Creates path and every directory above it with mode 0700; errors ignored.
void make_dirs(const char* path) noexcept;

// Ends the process through fatal when the state directory or the sessions
// directory exists but belongs to another user or can be written by others:
// whoever can write there can plant links and files that the daemon would
// then write through. A missing directory is left to the open or bind that
// needs it.
void check_state_dirs() noexcept;

// The owner of another user's file at socket_path that this process may not
// remove (in a sticky directory such as /tmp), so that no daemon of ours can
// listen there; -1 when nothing blocks the path.
long long socket_path_blocker() noexcept;
[[noreturn]] void fatal_socket_path_taken(unsigned owner) noexcept;

// "/proc/self/exe", or the fallback when it cannot be read.
void own_exe_path(FixedText<2048>& out, const char* fallback) noexcept;

}  // namespace morv
