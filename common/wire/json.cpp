#include "common/wire/json.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace morv {

std::size_t json_escape(std::span<char> dst, std::string_view src, bool* complete) noexcept {
    const std::size_t cap = dst.size();
    if (complete) *complete = false;
    if (cap == 0) return 0;
    std::size_t out = 0;
    bool cut = false;
    for (unsigned char c : src) {
        if (c == 0) break;
        char piece[8];
        std::size_t len;
        switch (c) {
            case '"': piece[0] = '\\'; piece[1] = '"'; len = 2; break;
            case '\\': piece[0] = '\\'; piece[1] = '\\'; len = 2; break;
            case '\n': piece[0] = '\\'; piece[1] = 'n'; len = 2; break;
            case '\r': piece[0] = '\\'; piece[1] = 'r'; len = 2; break;
            case '\t': piece[0] = '\\'; piece[1] = 't'; len = 2; break;
            default:
                if (c < 0x20) {
                    std::snprintf(piece, sizeof piece, "\\u%04x", c);
                    len = 6;
                } else {
                    piece[0] = static_cast<char>(c);
                    len = 1;
                }
        }
        if (out + len >= cap) {
            cut = true;
            break;
        }
        std::memcpy(dst.data() + out, piece, len);
        out += len;
    }
    dst[out] = '\0';
    if (complete) *complete = !cut;
    return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_ws(const char* p, const char* end) {
    while (p < end && is_space(*p)) ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool starts_with(const char* p, const char* end, std::string_view word) {
    return static_cast<std::size_t>(end - p) >= word.size() && std::memcmp(p, word.data(), word.size()) == 0;
}

// Longest decimal integer prefix, saturating; nullptr for a lone "-".
const char* parse_number(const char* p, const char* end, std::int64_t& out) {
    bool neg = false;
    if (p < end && *p == '-') {
        neg = true;
        ++p;
    }
    if (p >= end || *p < '0' || *p > '9') return nullptr;
    // Accumulate as a negative value so that INT64_MIN is reachable exactly.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t v = 0;
    bool saturated = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        if (!saturated) {
            if (v < (kMin + d) / 10) {
                saturated = true;
            } else {
                v = v * 10 - d;
            }
        }
    }
    if (saturated) {
        out = neg ? kMin : std::numeric_limits<std::int64_t>::max();
    } else if (neg) {
        out = v;
    } else {
        out = (v == kMin) ? std::numeric_limits<std::int64_t>::max() : -v;
    }
    while (p < end && (*p == '+' || *p == '-' || *p == '.' || *p == 'e' || *p == 'E' || (*p >= '0' && *p <= '9'))) ++p;
    return p;
}

void append_utf8(std::string& s, unsigned cp) {
    if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

const char* parse_json_string(const char* p, const char* end, std::string& result) {
    if (p >= end || *p != '"') return nullptr;
    ++p;
    std::string s;
    s.reserve(64);
    while (true) {
        if (p >= end) return nullptr;
        char c = *p++;
        if (c == '"') break;
        if (c != '\\') {
            s.push_back(c);
            continue;
        }
        if (p >= end) return nullptr;
        char e = *p++;
        switch (e) {
            case 'b': s.push_back('\b'); break;
            case 'f': s.push_back('\f'); break;
            case 'n': s.push_back('\n'); break;
            case 'r': s.push_back('\r'); break;
            case 't': s.push_back('\t'); break;
            case 'u': {
                if (end - p < 4) return nullptr;
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    int h = hex_value(p[i]);
                    if (h < 0) return nullptr;
                    cp = cp * 16 + static_cast<unsigned>(h);
                }
                p += 4;
                append_utf8(s, cp);
                break;
            }
            default: s.push_back(e); break;
        }
    }
    // The text is NUL-terminated for its readers: an escaped U+0000 ends it.
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    result = std::move(s);
    return p;
}

int parse_frame(const char* p, const char* end, FrameFields& f) {
    p = skip_ws(p, end);
    if (p >= end || *p != '{') return -1;
    ++p;
    p = skip_ws(p, end);
    if (p < end && *p == '}') return 0;
    while (true) {
        if (f.count >= FrameFields::kMaxMembers) return -1;
        Field& fld = f.fields[static_cast<std::size_t>(f.count)];
        fld = Field{};
        p = skip_ws(p, end);
        p = parse_json_string(p, end, fld.key);
        if (!p) return -1;
        p = skip_ws(p, end);
        if (p >= end || *p != ':') return -1;
        p = skip_ws(p + 1, end);
        if (p >= end) return -1;
        if (*p == '"') {
            fld.kind = FieldKind::String;
            p = parse_json_string(p, end, fld.text);
            if (!p) return -1;
        } else if (*p == '[') {
            fld.kind = FieldKind::StringArray;
            fld.items.reserve(8);
            p = skip_ws(p + 1, end);
            if (p < end && *p == ']') {
                ++p;
            } else {
                while (true) {
                    std::string item;
                    p = skip_ws(p, end);
                    p = parse_json_string(p, end, item);
                    if (!p) {
                        ++f.count;  // the member's items are released with the rest
                        return -1;
                    }
                    fld.items.push_back(std::move(item));
                    p = skip_ws(p, end);
                    if (p < end && *p == ',') {
                        ++p;
                        continue;
                    }
                    if (p < end && *p == ']') {
                        ++p;
                        break;
                    }
                    ++f.count;
                    return -1;
                }
            }
        } else if (starts_with(p, end, "true")) {
            fld.kind = FieldKind::Boolean;
            fld.number = 1;
            p += 4;
        } else if (starts_with(p, end, "false")) {
            fld.kind = FieldKind::Boolean;
            fld.number = 0;
            p += 5;
        } else if (starts_with(p, end, "null")) {
            fld.kind = FieldKind::Null;
            p += 4;
        } else if (*p == '-' || (*p >= '0' && *p <= '9')) {
            fld.kind = FieldKind::Number;
            p = parse_number(p, end, fld.number);
            if (!p) return -1;
        } else {
            return -1;
        }
        ++f.count;
        p = skip_ws(p, end);
        if (p >= end) return -1;
        if (*p == '}') return 0;
        if (*p != ',') return -1;
        if (f.count >= FrameFields::kMaxMembers) return -1;
        ++p;
    }
}

namespace {
const Field* first(const FrameFields& f, std::string_view key) {
    for (int i = 0; i < f.count; ++i) {
        if (f.fields[static_cast<std::size_t>(i)].key == key) return &f.fields[static_cast<std::size_t>(i)];
    }
    return nullptr;
}
}  // namespace

std::optional<std::string_view> field_text(const FrameFields& f, std::string_view key) {
    const Field* fld = first(f, key);
    if (!fld || fld->kind != FieldKind::String) return std::nullopt;
    return std::string_view(fld->text);
}

std::int64_t field_number(const FrameFields& f, std::string_view key, std::int64_t def) {
    const Field* fld = first(f, key);
    if (!fld || (fld->kind != FieldKind::Number && fld->kind != FieldKind::Boolean)) return def;
    return fld->number;
}

const std::vector<std::string>* field_items(const FrameFields& f, std::string_view key) {
    const Field* fld = first(f, key);
    if (!fld || fld->kind != FieldKind::StringArray) return nullptr;
    return &fld->items;
}

void free_fields(FrameFields& f) noexcept {
    for (int i = 0; i < f.count; ++i) f.fields[static_cast<std::size_t>(i)] = Field{};
    f.count = 0;
}

}  // namespace morv
