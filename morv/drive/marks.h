// The marks a shell writes into its own output around a command: where the
// command's output starts, and where it ended with which status (the OSC 133
// convention of shell integration, C and D, with one more parameter).
//
// Every mark carries a key: random for each `morv run`, or the shell's own
// for the hooks installed in a shell morv starts. A program's output can
// print marks too (a log of an earlier run, a nested shell, a test of this
// very code), but not with a key it cannot know, so only marks with the
// awaited key count.
#pragma once

#include <string>
#include <string_view>

namespace morv::drive {

// 128 random bits as 32 lower-case hex digits.
std::string random_key();

std::string start_mark(std::string_view key);
std::string end_mark(int status, std::string_view key);

// The line to type into a shell at its prompt (without the Enter) so that
// the shell itself writes the start mark, runs command as if it had been
// typed, and writes the end mark with its status. Works in bash, zsh and
// POSIX shells, whether or not morv started them: it needs only printf,
// eval and trap. While it runs, an interrupt trap stands in for the shell's
// own, because an interactive shell abandons the rest of a line whose job
// was interrupted and would never write the end mark; it is reset
// afterwards.
std::string wrapped_line(std::string_view command, std::string_view key);

// Which hooks a shell offers.
enum class ShellKind { bash, zsh, posix };
ShellKind shell_kind(std::string_view program);  // by the program's base name

// Shell code that makes a shell write the marks, with key, around every
// command typed at its prompt (so a person's commands can be waited for
// too). bash and zsh write both marks from their hooks; a POSIX shell has no
// hook before a command and writes only the end mark, from its prompt.
// Meant to be run once the user's own start-up files have set the prompt.
std::string shell_hooks(ShellKind kind, std::string_view key);

// A command's text in single quotes, for any POSIX shell.
std::string shell_quote(std::string_view text);

}  // namespace morv::drive
