// The agent's own small JSON reader and writer: requests are read as one flat
// object, replies are written from fixed formats with escaped strings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text.h"

namespace morv {

enum class FieldKind : int { String = 1, Number = 2, Boolean = 3, Null = 4, StringArray = 5 };

struct Field {
    std::string key;
    FieldKind kind = FieldKind::Null;
    std::string text;                 // String
    std::int64_t number = 0;          // Number; Boolean: 1 or 0
    std::vector<std::string> items;   // StringArray
};

struct FrameFields {
    static constexpr int kMaxMembers = 32;
    int count = 0;
    std::array<Field, kMaxMembers> fields;
};

// Writes the string body of src (up to its first NUL) into dst, always
// NUL-terminated; pieces that do not fit end the output, escapes are never
// split. Returns the length written; *complete tells whether all of src fit.
std::size_t json_escape(std::span<char> dst, std::string_view src, bool* complete = nullptr) noexcept;

template <std::size_t N>
void json_escape(FixedText<N>& dst, std::string_view src) noexcept {
    dst.commit(json_escape(std::span<char>(dst.raw(), N), src));
}

// As json_escape, but false when the escaped text had to be cut.
template <std::size_t N>
bool json_escape_whole(FixedText<N>& dst, std::string_view src) noexcept {
    bool complete = false;
    dst.commit(json_escape(std::span<char>(dst.raw(), N), src, &complete));
    return complete;
}

// 0 when the object is accepted, -1 otherwise; members read so far stay in
// fields until free_fields.
int parse_frame(const char* text, const char* end, FrameFields& fields);

// Reads one string literal at pos; returns the position behind the closing
// quote, or nullptr (result untouched) on failure. The decoded text is cut at
// an escaped U+0000, as a C reader of it would see it.
const char* parse_json_string(const char* pos, const char* end, std::string& result);

std::optional<std::string_view> field_text(const FrameFields& f, std::string_view key);
std::int64_t field_number(const FrameFields& f, std::string_view key, std::int64_t def = 0);
const std::vector<std::string>* field_items(const FrameFields& f, std::string_view key);
void free_fields(FrameFields& f) noexcept;

// A frame's members, released on every path out of the scope that read them.
struct ParsedFrame {
    FrameFields fields;
    ParsedFrame() = default;
    ParsedFrame(const ParsedFrame&) = delete;
    ParsedFrame& operator=(const ParsedFrame&) = delete;
    ~ParsedFrame() { free_fields(fields); }
    bool parse(std::string_view text) { return parse_frame(text.data(), text.data() + text.size(), fields) == 0; }
};

}  // namespace morv
