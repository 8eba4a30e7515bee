// The agent's client modes: the relay and the pane API command.
#pragma once

#include <cstddef>
#include <string_view>

namespace morv {

// A connected, blocking, close-on-exec socket to the daemon of this user, or
// -1. A socket owned by another user counts as no daemon: the /tmp fallback
// path is open to anybody who gets there first.
int connect_agent();

// Descriptors 0 to 2 that are closed get a placeholder that fails every read
// and write, so that no socket the command opens takes their place and
// receives what was meant for the terminal.
void hold_standard_descriptors() noexcept;

// While more than this waits toward one side, the relay stops reading from the
// other.
inline constexpr std::size_t kRelayBacklog = 524287;

// Runs the daemon in the calling process and returns when it leaves. The relay
// falls back on it where its own executable cannot be run again.
using DaemonEntry = void (*)();

// start_daemon false ("relay --no-start"): only a daemon that runs is joined.
int run_relay(const char* program_name, DaemonEntry serve_here, bool start_daemon);
int run_api(int argc, char** argv);

// "upgrade [PATH]": asks the daemon to replace itself by the agent at PATH
// (this executable by default) and prints what happened in one line.
int run_upgrade(int argc, char** argv);

// The relay's part in upgrades: a daemon older than this agent is asked to
// become this agent. Whatever it answers, the relay carries on; a refusal is
// reported in one line on standard error.
void offer_upgrade();

// Compares dotted version numbers part by part ("0.10" is newer than "0.9",
// "0.5.1" than "0.5"); below, equal or above zero.
int compare_versions(std::string_view a, std::string_view b) noexcept;

}  // namespace morv
