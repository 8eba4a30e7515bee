// A command held in one environment variable (MORV_SSH="ssh -F ~/.ssh/work"),
// cut into words as a shell cuts them, without running one: blanks separate
// words, quotes and backslashes keep them together, and a ~ that starts a
// word stands for HOME. Nothing is expanded beyond that.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morv::cli {

// The words, or why the text cannot be cut (an open quote, a backslash at
// the end, no word at all).
std::variant<std::vector<std::string>, std::string> split_shell_words(std::string_view text);

}  // namespace morv::cli
