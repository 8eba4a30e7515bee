// The daemon's JSON reader: one flat object per request, and the string
// escaping of every text it writes back. Beyond not crashing, an escaped text
// must read back as the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/json.h"

namespace {

using namespace morv;

void check(bool ok) {
    if (!ok) std::abort();
}

// What a request handler looks at, for every member the reader produced.
void look_up(const FrameFields& f) {
    check(f.count >= 0 && f.count <= FrameFields::kMaxMembers);
    for (int i = 0; i < f.count; ++i) {
        const Field& m = f.fields[static_cast<std::size_t>(i)];
        (void)field_text(f, m.key);
        (void)field_number(f, m.key, -1);
        (void)field_items(f, m.key);
        // A decoded text ends at its first NUL, as a C reader sees it.
        check(m.key.find('\0') == std::string::npos);
        check(m.text.find('\0') == std::string::npos);
    }
}

// json_escape, then parse_json_string of the quoted result, gives the source
// back up to its first NUL; a small buffer cuts between pieces, never inside one.
void round_trip(std::string_view src) {
    const std::string_view until_nul = src.substr(0, src.find('\0'));
    std::vector<char> wide(until_nul.size() * 6 + 1);
    bool complete = false;
    const std::size_t n = json_escape(std::span<char>(wide), src, &complete);
    check(complete && n < wide.size() && wide[n] == '\0');
    const std::string quoted = "\"" + std::string(wide.data(), n) + "\"";
    std::string back;
    const char* end = parse_json_string(quoted.data(), quoted.data() + quoted.size(), back);
    check(end == quoted.data() + quoted.size());
    check(back == until_nul);

    FixedText<16> narrow;
    json_escape(narrow, src);
    check(narrow.size() < 16 && std::string_view(wide.data(), n).substr(0, narrow.size()) == narrow.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    {
        ParsedFrame frame;
        if (frame.parse(std::string_view(text, size))) look_up(frame.fields);
    }
    std::string s;
    if (size > 0 && text[0] == '"') (void)parse_json_string(text, text + size, s);
    round_trip(std::string_view(text, size));
    return 0;
}
