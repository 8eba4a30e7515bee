// The key that takes a shown session off this terminal.
#pragma once

#include <optional>
#include <string_view>

namespace morv::cli {

constexpr unsigned char kDefaultDetachKey = 0x1c;  // Ctrl-\ .

// Parses "^\\", "^a", "^?" or a single character.
std::optional<unsigned char> parse_detach_key(std::string_view key);

}  // namespace morv::cli
