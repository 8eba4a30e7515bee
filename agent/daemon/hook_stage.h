// What the agent types into a shell that has no hooks of morv's, so that it
// takes them while it runs: the key must reach the shell and nobody else.
//
// The first stage is typed at the prompt like any line. It turns the
// terminal's echo and canonical mode off (the line may be longer than a
// canonical line can be), says so with the mark kReadyMark, and reads one line,
// which it runs. The agent writes the second stage only once it has seen that
// mark: the line, which holds the key, is never echoed, so it is in no log
// and on no screen. The second stage installs the same hooks as the shell
// would have had from the agent's start-up files, takes the first stage out
// of the history where the shell can, erases its echo from the screen, and
// ends with a prompt mark that names the hooks (";hooks=KIND").
#pragma once

#include <string>
#include <string_view>

#include "agent/daemon/command_record.h"

namespace morv {

// The mark the first stage writes once the echo is off. Not keyed: it only
// says that the next line written is not echoed, and the agent takes it only
// while it waits for it.
inline constexpr std::string_view kReadyMark = "\x1b]133;I\x07";

// The first stage as typed (without the Enter); its length is what it takes
// on the screen.
std::string_view hook_stage_one();

// The second stage: one line, the Enter included. kind: the shell's, where
// the agent could tell it; none for a shell known only by what it says (over
// ssh), which then picks its own hooks. up_rows: the rows the first stage's
// echo took, prompt included, to erase.
std::string hook_stage_two(HookKind kind, std::string_view key, int up_rows);

}  // namespace morv
