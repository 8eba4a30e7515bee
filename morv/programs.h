// Finding the programs morv starts: beside morv itself (installed side by
// side, or in the build tree), else on PATH.
#pragma once

#include <optional>
#include <string>

namespace morv::cli {

// A regular file this user may execute.
bool executable(const std::string& path);
std::optional<std::string> search_path(const std::string& name);
// The directory that holds the running morv; empty when it cannot be read.
std::string own_dir();

}  // namespace morv::cli
