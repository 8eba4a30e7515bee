// Text morv puts on the user's terminal or hands to a shell: words from
// elsewhere made safe to print, tables in columns, words quoted for sh.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morv::tty {

// Text from the agent made safe to print on a terminal: control characters
// (C0, DEL and the C1 range) would otherwise act on the user's screen.
std::string printable(std::string_view s);

// Rows of cells as columns two blanks apart, one line each.
std::string format_table(const std::vector<std::vector<std::string>>& rows);

// Quotes a word for a POSIX shell, keeping a leading "~/" outside the quotes
// so that the remote shell still expands it.
std::string shell_quote(std::string_view word);
// The word as it is when a shell reads it as one word unchanged, else quoted.
std::string shell_word(std::string_view word);

}  // namespace morv::tty
