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

// In a forked child before exec: every signal back to its default and none
// blocked, so the program starts as if from a fresh shell, whatever morv had
// caught or masked.
void reset_signals_for_exec() noexcept;

}  // namespace morv::cli
