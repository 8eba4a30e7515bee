#include "morv/agent_link/agent_frames.h"

#include <algorithm>
#include <limits>

#include "common/wire/frame.h"
#include "common/wire/json.h"

namespace morv::link {

namespace {

// How many bytes of well-formed UTF-8 start s (the table of well-formed
// sequences: no overlong forms, no surrogates, nothing past U+10FFFF); 0
// for none.
std::size_t utf8_sequence(std::string_view s) {
    // s must not be empty, which valid_utf8's loop ensures. Unsigned bytes keep the range tests
    // right where char is signed.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The size test comes first, so a sequence cut off at the end counts as malformed instead of
    // being read past.
    auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    unsigned c = b(0);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // Only the second byte's range narrows: E0 80 80 would be an overlong U+0000, and ED A0 80
        // the surrogate U+D800.
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return tail(1, lo, hi) && tail(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return tail(1, lo, hi) && tail(2) && tail(3) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t n = utf8_sequence(text);
        if (n == 0) {
            // Only one byte is skipped, so E2 82 41 becomes two U+FFFD and then "A".
            out += "\xEF\xBF\xBD";
            n = 1;
        } else {
            out.append(text.substr(0, n));
        }
        text.remove_prefix(n);
    }
    return out;
}

std::int64_t json_number(const Json* v, std::int64_t def) {
    if (!v) return def;
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    // Must precede is_number_integer, which also holds for unsigned values; a number above the
    // signed maximum would otherwise turn negative.
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return static_cast<std::int64_t>(u > kMax ? kMax : u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (!(d == d)) return def;
        // Casting a double outside the target's range is undefined, so saturation starts slightly
        // below 2^63 (about 9.22e18).
        if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return def;
}

const Json* Frame::get(std::string_view key) const {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::string_view Frame::op() const { return str("op"); }

// The view points into object, so it ends when this Frame is refilled or destroyed.
std::string_view Frame::str(std::string_view key) const {
    const Json* v = get(key);
    return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view{};
}

std::int64_t Frame::num(std::string_view key, std::int64_t def) const { return json_number(get(key), def); }

// out changes only on Result::Frame. NeedMore consumes nothing, so the next call starts again from
// the length.
FrameDecoder::Result FrameDecoder::take(Frame& out) {
    std::size_t have = buf_.pending();
    if (have < 4) return Result::NeedMore;
    const auto* head = reinterpret_cast<const unsigned char*>(buf_.head());
    std::uint32_t len = get_be32(head);
    if (len == 0 || len > kMaxFrameText) return Result::Bad;
    if (have < 4 + std::size_t{len}) return Result::NeedMore;

    std::string_view text(buf_.head() + 4, len);
    // Parse errors give a discarded value, not an exception. Only the parsed copy is repaired;
    // out.text keeps the original bytes.
    Json object = Json::parse(valid_utf8(text), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return Result::Bad;
    std::size_t payload = 0;
    if (auto op = object.find("op"); op != object.end() && op->is_string() && op->get_ref<const std::string&>() == op::kData) {
        auto n = object.find("n");
        // A missing or fractional n becomes -1 and is refused; 0 is a valid empty payload.
        std::int64_t size = n != object.end() && n->is_number_integer() ? json_number(&*n, -1) : -1;
        if (size < 0 || static_cast<std::uint64_t>(size) > kMaxRawPayload) return Result::Bad;
        payload = static_cast<std::size_t>(size);
    }
    // A 30-byte text with n of 100 needs 134 bytes in the queue.
    if (have < 4 + std::size_t{len} + payload) return Result::NeedMore;

    // text still points into the queue, so the copies must be made before consume.
    out.text.assign(text);
    out.payload.assign(buf_.head() + 4 + len, payload);
    out.object = std::move(object);
    buf_.consume(4 + std::size_t{len} + payload);
    return Result::Frame;
}

std::string json_quote(std::string_view s) {
    // Six bytes per byte is the longest escape, plus the NUL.
    std::string esc(s.size() * 6 + 1, '\0');
    esc.resize(json_escape(std::span<char>(esc.data(), esc.size()), s));
    return "\"" + esc + "\"";
}

std::string hello_request() { return "{\"op\":\"hello\",\"version\":" + std::to_string(kProtocolVersion) + "}"; }

AgentFeatures AgentFeatures::of(const Frame& hello_reply) {
    AgentFeatures f;
    const Json* list = hello_reply.get("features");
    if (!list || !list->is_array()) return f;
    for (const Json& w : *list) {
        if (w.is_string()) f.words_.push_back(w.get<std::string>());
    }
    return f;
}

bool AgentFeatures::has(std::string_view word) const {
    return std::find(words_.begin(), words_.end(), word) != words_.end();
}

std::string attach_request(const AttachRequest& r) {
    std::string t = "{\"op\":\"attach\",\"name\":" + json_quote(r.name);
    if (r.create) t += ",\"new\":true";
    if (r.since) t += ",\"since\":" + std::to_string(*r.since);
    if (r.tail > 0) t += ",\"tail\":" + std::to_string(r.tail);
    if (r.cols > 0 && r.rows > 0) t += ",\"cols\":" + std::to_string(r.cols) + ",\"rows\":" + std::to_string(r.rows);
    if (r.watch) t += ",\"mode\":\"watch\"";
    if (r.commands) t += ",\"commands\":true";
    if (!r.input.empty()) t += ",\"input\":" + json_quote(r.input) + ",\"inputAt\":" + std::to_string(r.input_at);
    if (r.create && !r.dir.empty()) t += ",\"dir\":" + json_quote(r.dir);
    auto strings = [&t](std::string_view key, const std::vector<std::string>& items) {
        t += ",\"" + std::string(key) + "\":[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) t += ',';
            t += json_quote(items[i]);
        }
        t += ']';
    };
    if (r.argv && !r.argv->empty()) strings("argv", *r.argv);
    if (r.create && (!r.argv || r.argv->empty()) && !r.shell.empty()) t += ",\"shell\":" + json_quote(r.shell);
    if (r.create && r.env && !r.env->empty()) strings("env", *r.env);
    if (r.create && r.whole_env) t += ",\"clearEnv\":true";
    t += '}';
    return t;
}

std::string resize_request(int cols, int rows) {
    return "{\"op\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
}

void queue_text(ByteQueue& q, std::string_view text) { queue_frame_text(q, text); }

void queue_input(ByteQueue& q, const char* bytes, std::size_t n) {
    FixedText<64> header;
    // n counts the raw bytes appended after the frame, outside its own length. With a 20-digit n
    // the header takes 39 characters.
    header.format("{\"op\":\"input\",\"n\":%zu}", n);
    queue_frame_text(q, header.view());
    buf_append(q, bytes, n);
}

void queue_checkpoint(ByteQueue& q, std::string_view bytes, int cols, int rows) {
    FixedText<96> header;
    header.format("{\"op\":\"checkpoint\",\"n\":%zu,\"cols\":%d,\"rows\":%d}", bytes.size(), cols, rows);
    queue_frame_text(q, header.view());
    buf_append(q, bytes.data(), bytes.size());
}

}  // namespace morv::link
