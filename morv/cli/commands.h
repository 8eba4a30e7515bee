// The short commands: one request or three through the relay, one answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/agent_link/link.h"

namespace morv::cli {

int run_ls(const link::Target& t, bool json);
int run_kill(const link::Target& t, const std::string& name);
// Ends every session whose program has ended; one that has been started
// again meanwhile is left alone.
int run_kill_ended(const link::Target& t);
int run_label(const link::Target& t, const std::string& name, const std::string& text);

// The record of a session's commands ("commands", all of it) and its time
// index ("times"), as the agent answers; Failure when it cannot say.
link::Json fetch_commands(const link::Target& t, const std::string& name);
link::Json fetch_times(const link::Target& t, const std::string& name);
// `morv commands NAME`: the table, or one JSON object a line.
int run_commands(const link::Target& t, const std::string& name, bool json);

// The table that `morv ls` prints, from the "sessions" array; nullopt when
// the array is not what the agent sends.
std::optional<std::string> session_table(const link::Json& sessions);

}  // namespace morv::cli
