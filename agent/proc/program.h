// What the foreground job of a session is running: a JSON array text naming
// the group leader and its chain of newest children, read from /proc.
#pragma once

#include <sys/types.h>

#include "common/base/text.h"

namespace morv {

inline constexpr std::size_t kProgramText = 1600;

// How the next process of the chain is found. The children file of the task
// is the cheap way; kernels without it need a pass over every stat file.
enum class ChildLookup : int { ChildrenFile = 0, ProcScan = 1 };

// Fills out with a complete JSON array of at most five elements
// {"exe":NAME,"argv":[...]}, "[]" when nothing could be described. A lookup
// of ChildrenFile still falls back to the scan where the file is missing.
void describe_program(pid_t pid, FixedText<kProgramText>& out,
                      ChildLookup lookup = ChildLookup::ChildrenFile) noexcept;

}  // namespace morv
