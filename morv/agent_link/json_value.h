// A small reader for the few replies whose members nest (the "list" reply:
// an array of objects whose "program" is itself an array of objects). The
// agent's own reader only takes flat objects, which is all the daemon needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morv::cli {

struct JsonValue {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t number = 0;  // integer part, as the agent writes numbers
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;
    // The value's bytes in the parsed text, to pass a member on unchanged.
    std::string_view raw;

    const JsonValue* get(std::string_view key) const;
    std::string_view str(std::string_view key) const;
    std::int64_t num(std::string_view key, std::int64_t def = 0) const;
    bool flag(std::string_view key) const;
};

// The whole text must be one value (white space around it allowed). Nesting
// is bounded so that hostile input cannot exhaust the stack.
std::optional<JsonValue> parse_json(std::string_view text);

}  // namespace morv::cli
