// Finding the agent on a host reached through ssh, and putting it there when
// it is missing: the first connection to a host runs a small finder script
// instead of the relay, which starts the agent from PATH or from the copy
// morv installed, or says what is missing and, with the user's consent,
// receives the static agent over the same connection before it starts it.
#pragma once

#include <optional>
#include <string>

namespace morv::link {

class Link;
struct Target;

// Where morv keeps the agents it installs, relative to the remote home; one
// file per agent version, so morv of another version never uses it.
std::string installed_agent_path();

// The remote command that looks for the agent; relay_words (shell words)
// go to the relay it runs.
std::string agent_finder_command(std::string_view relay_words = {});

// Talks to a freshly started finder until the relay runs on the far side.
// Gives the agent it runs (a remote path, "~/" for the home directory);
// throws Failure, with what the user is to know, when there is none.
std::string settle_remote_agent(Link& link, const Target& t);

// Platform names as the agent's version line has them, from `uname -s` and
// `uname -m`: "linux-x86_64", "linux-arm64", "linux-riscv64"; nullopt for
// another system.
std::optional<std::string> platform_of(std::string_view system, std::string_view machine);

}  // namespace morv::link
