#include "morv/agent_link/agent_frames.h"

#include "common/wire/frame.h"

namespace morv::cli {

std::string_view Frame::op() const { return str("op"); }

std::string_view Frame::str(std::string_view key) const {
    if (tree) return tree->str(key);
    if (!parsed) return {};
    auto t = field_text(parsed->fields, key);
    return t ? *t : std::string_view{};
}

std::int64_t Frame::num(std::string_view key, std::int64_t def) const {
    if (tree) {
        const JsonValue* v = tree->get(key);
        if (v && v->kind == JsonValue::Kind::Boolean) return v->boolean ? 1 : 0;
        return tree->num(key, def);
    }
    return parsed ? field_number(parsed->fields, key, def) : def;
}

FrameDecoder::Result FrameDecoder::take(Frame& out) {
    std::size_t have = buf_.pending();
    if (have < 4) return Result::NeedMore;
    const auto* head = reinterpret_cast<const unsigned char*>(buf_.head());
    std::uint32_t len = get_be32(head);
    if (len == 0 || len > kMaxFrameText) return Result::Bad;
    if (have < 4 + std::size_t{len}) return Result::NeedMore;

    auto parsed = std::make_unique<ParsedFrame>();
    std::string_view text(buf_.head() + 4, len);
    std::size_t payload = 0;
    if (!parsed->parse(text)) {
        // The tree's raw views point into the text it is read from, so it is
        // read from the frame's own copy.
        out.text.assign(text);
        out.tree = parse_json(out.text);
        // Only data frames carry a payload, and those are always flat.
        if (!out.tree || out.tree->kind != JsonValue::Kind::Object || out.tree->str("op") == op::kData) {
            out.tree.reset();
            return Result::Bad;
        }
        out.payload.clear();
        out.parsed.reset();
        buf_.consume(4 + std::size_t{len});
        return Result::Frame;
    }
    auto op = field_text(parsed->fields, "op");
    if (op && *op == op::kData) {
        std::int64_t n = field_number(parsed->fields, "n", -1);
        if (n < 0 || static_cast<std::uint64_t>(n) > kMaxRawPayload) return Result::Bad;
        payload = static_cast<std::size_t>(n);
    }
    if (have < 4 + std::size_t{len} + payload) return Result::NeedMore;

    out.text.assign(text);
    out.payload.assign(buf_.head() + 4 + len, payload);
    out.parsed = std::move(parsed);
    out.tree.reset();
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

std::string attach_request(const AttachRequest& r) {
    std::string t = "{\"op\":\"attach\",\"name\":" + json_quote(r.name);
    if (r.create) t += ",\"new\":true";
    if (r.since) t += ",\"since\":" + std::to_string(*r.since);
    if (r.cols > 0 && r.rows > 0) t += ",\"cols\":" + std::to_string(r.cols) + ",\"rows\":" + std::to_string(r.rows);
    if (r.watch) t += ",\"mode\":\"watch\"";
    if (r.create && !r.dir.empty()) t += ",\"dir\":" + json_quote(r.dir);
    if (r.argv && !r.argv->empty()) {
        t += ",\"argv\":[";
        for (std::size_t i = 0; i < r.argv->size(); ++i) {
            if (i) t += ',';
            t += json_quote((*r.argv)[i]);
        }
        t += ']';
    }
    t += '}';
    return t;
}

std::string resize_request(int cols, int rows) {
    return "{\"op\":\"resize\",\"cols\":" + std::to_string(cols) + ",\"rows\":" + std::to_string(rows) + "}";
}

void queue_text(ByteQueue& q, std::string_view text) { queue_frame_text(q, text); }

void queue_input(ByteQueue& q, const char* bytes, std::size_t n) {
    FixedText<64> header;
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

}  // namespace morv::cli
