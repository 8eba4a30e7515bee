// The hooks a shell morv starts is given (the agent's sessions, and `morv
// hold`'s): start-up files of morv's own (in "shell" of the agent's state
// directory, or of the helper's) that read the user's files first, then make
// the shell write the OSC 133 marks around each command with the session's
// key. The key reaches the shell on descriptor 9, a pipe the start-up file
// reads and closes before anything of the user's runs, so it is in no
// environment, argument or file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text.h"

namespace morv {

inline constexpr std::size_t kShellKeyLength = 32;  // hex digits of 128 random bits

// Which hooks a shell was started with.
enum class HookKind : std::uint8_t { none = 0, bash = 1, zsh = 2, fish = 3, posix = 4 };

// The descriptor the key is read from.
inline constexpr int kShellKeyFd = 9;

// Which hooks a shell takes, by its program's base name.
HookKind hook_kind_of(std::string_view program) noexcept;

// The start-up file texts, by kind (bash, zsh's two, fish, POSIX sh).
struct HookFile {
    const char* name;  // under the hook directory
    std::string_view text;
};
std::vector<HookFile> hook_files();

// Writes the start-up files into dir (created, mode 0700) where they are not
// already what they should be. False when they cannot all be written.
bool install_hook_files(const std::string& dir);

// How a shell of this kind is started with the hooks of dir: arguments that
// follow its name, and the variable that points it at its start-up file
// (ENV of POSIX shells, ZDOTDIR of zsh), whose earlier value the file puts
// back ("MORV_USER_" and the name).
struct HookedStart {
    std::vector<std::string> args;
    std::string swap_name;  // empty: none
    std::string swap_value;
};
HookedStart hooked_start(HookKind kind, const std::string& dir);

// text as one word of a POSIX shell: in single quotes, each quote in it
// closed, escaped and opened again.
std::string posix_quote(std::string_view text);

// 128 random bits as lower-case hex; empty when the system gives none.
FixedText<kShellKeyLength + 1> new_shell_key();

}  // namespace morv
