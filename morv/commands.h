// The short commands: one request or three through the relay, one answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link.h"

namespace morv::cli {

int run_ls(const Target& t, bool json);
int run_kill(const Target& t, const std::string& name);
int run_label(const Target& t, const std::string& name, const std::string& text);

// Text from the agent made safe to print on a terminal: control characters
// (C0, DEL and the C1 range) would otherwise act on the user's screen.
std::string printable(std::string_view s);

// The table that `morv ls` prints, from the "sessions" array; nullopt when
// the array is not what the agent sends.
std::optional<std::string> session_table(std::string_view sessions_json);

// One "--key" or "--key=value" word of a command line; nullopt for any other
// word, "--" included.
struct LongOption {
    std::string_view key;
    std::string_view value;  // after "=", when has_value
    bool has_value = false;
};
std::optional<LongOption> long_option(std::string_view word);
// The option's value: the text after "=", else the next word (i moves past
// it); nullopt when there is none.
std::optional<std::string_view> option_value(const LongOption& o, int argc, char** argv, int& i);

// Rows of cells as columns two blanks apart, one line each.
std::string format_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace morv::cli
