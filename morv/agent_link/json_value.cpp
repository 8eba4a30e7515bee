#include "morv/agent_link/json_value.h"

#include <limits>

#include "common/wire/json.h"

namespace morv::cli {

namespace {

constexpr int kMaxDepth = 64;

class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool value(JsonValue& out, int depth) {
        skip_ws();
        if (p_ == end_ || depth > kMaxDepth) return false;
        const char* start = p_;
        bool ok = false;
        switch (*p_) {
            case '"':
                out.kind = JsonValue::Kind::String;
                p_ = parse_json_string(p_, end_, out.text);
                ok = p_ != nullptr;
                break;
            case '[': ok = array(out, depth); break;
            case '{': ok = object(out, depth); break;
            case 't': ok = word("true", out, JsonValue::Kind::Boolean, true); break;
            case 'f': ok = word("false", out, JsonValue::Kind::Boolean, false); break;
            case 'n': ok = word("null", out, JsonValue::Kind::Null, false); break;
            default: ok = number(out); break;
        }
        if (ok) out.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        return ok;
    }

    bool at_end() {
        skip_ws();
        return p_ == end_;
    }

private:
    void skip_ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool word(std::string_view w, JsonValue& out, JsonValue::Kind kind, bool b) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        out.kind = kind;
        out.boolean = b;
        return true;
    }

    bool number(JsonValue& out) {
        bool neg = false;
        if (p_ != end_ && *p_ == '-') {
            neg = true;
            ++p_;
        }
        if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
        // Saturate rather than overflow: only the integer part matters here.
        std::uint64_t v = 0;
        constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max() / 10 - 9;
        for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
            if (v < kLimit) v = v * 10 + static_cast<std::uint64_t>(*p_ - '0');
        }
        while (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-' ||
                              (*p_ >= '0' && *p_ <= '9')))
            ++p_;
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (v > kMax) v = kMax;
        out.kind = JsonValue::Kind::Number;
        out.number = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
        return true;
    }

    bool array(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Array;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        while (true) {
            out.items.emplace_back();
            if (!value(out.items.back(), depth + 1)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == ']') {
                ++p_;
                return true;
            }
            if (*p_++ != ',') return false;
        }
    }

    bool object(JsonValue& out, int depth) {
        out.kind = JsonValue::Kind::Object;
        ++p_;
        skip_ws();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        while (true) {
            skip_ws();
            std::string key;
            if (p_ == end_ || *p_ != '"' || !(p_ = parse_json_string(p_, end_, key))) return false;
            skip_ws();
            if (p_ == end_ || *p_++ != ':') return false;
            out.members.emplace_back(std::move(key), JsonValue{});
            if (!value(out.members.back().second, depth + 1)) return false;
            skip_ws();
            if (p_ == end_) return false;
            if (*p_ == '}') {
                ++p_;
                return true;
            }
            if (*p_++ != ',') return false;
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

const JsonValue* JsonValue::get(std::string_view key) const {
    for (const auto& [k, v] : members)
        if (k == key) return &v;
    return nullptr;
}

std::string_view JsonValue::str(std::string_view key) const {
    const JsonValue* v = get(key);
    return v && v->kind == Kind::String ? std::string_view(v->text) : std::string_view{};
}

std::int64_t JsonValue::num(std::string_view key, std::int64_t def) const {
    const JsonValue* v = get(key);
    return v && v->kind == Kind::Number ? v->number : def;
}

bool JsonValue::flag(std::string_view key) const {
    const JsonValue* v = get(key);
    return v && v->kind == Kind::Boolean && v->boolean;
}

std::optional<JsonValue> parse_json(std::string_view text) {
    Reader r(text);
    JsonValue v;
    if (!r.value(v, 0) || !r.at_end()) return std::nullopt;
    return v;
}

}  // namespace morv::cli
