// Finding the programs morv starts: beside morv itself (installed side by
// side, or in the build tree), else on PATH; and saying why one did not start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/spawn.h"

namespace morv::tty {

// A regular file this user may execute.
bool executable(const std::string& path);
std::optional<std::string> search_path(const std::string& name);
// The directory that holds the running morv; empty when it cannot be read.
std::string own_dir();
// How to run this morv again from any directory: "morv" when PATH finds this
// very program under that name, else its full path (a build tree's morv, say).
std::string own_command();

// Why a start failed (every program morv starts goes through morv::spawn,
// common/base/spawn.h): the system's words, after the step when that was not
// the exec itself; and as "cannot run NAME: why".
std::string why_not_started(const Spawned& failed);
std::string cannot_run(std::string_view name, const Spawned& failed);

}  // namespace morv::tty
