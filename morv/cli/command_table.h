// Every command of morv, one row each (see table.h for what a row holds).
#pragma once

#include <span>

#include "morv/cli/table.h"

namespace morv::cli {

std::span<const CommandEntry> command_table();

}  // namespace morv::cli
