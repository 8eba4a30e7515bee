#include "common/wire/frame.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "common/base/text.h"
#include "common/wire/json.h"

namespace morv {

void put_be32(unsigned char out[4], std::uint32_t v) noexcept {
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

std::uint32_t get_be32(const unsigned char in[4]) noexcept {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

void queue_frame_text(ByteQueue& out, std::string_view text) {
    unsigned char len[4];
    put_be32(len, static_cast<std::uint32_t>(text.size()));
    buf_append(out, len, 4);
    buf_append(out, text.data(), text.size());
}

bool send_frame(ByteQueue& out, const char* fmt, ...) {
    char text[kFormatBuffer];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) return false;
    queue_frame_text(out, std::string_view(text, static_cast<std::size_t>(n)));
    return true;
}

void send_error(ByteQueue& out, std::string_view message) {
    FixedText<512> esc;
    json_escape(esc, message);
    send_frame(out, "{\"op\":\"error\",\"message\":\"%s\"}", esc.c_str());
}

void queue_data_frame(ByteQueue& out, const char* payload, std::size_t n, DataFrameExtras extras) {
    FixedText<32> from, in;
    if (extras.from) from.format(",\"from\":%llu", static_cast<unsigned long long>(*extras.from));
    if (extras.in) in.format(",\"in\":%llu", static_cast<unsigned long long>(*extras.in));
    FixedText<112> header;
    header.format("{\"op\":\"data\",\"n\":%zd%s%s}", static_cast<ssize_t>(n), from.c_str(), in.c_str());
    queue_frame_text(out, header.view());
    buf_append(out, payload, n);
}

bool write_all(int fd, const void* buf, std::size_t n) {
    const char* p = static_cast<const char*>(buf);
    // On a socket, a peer that went away is a failed write, not SIGPIPE: the
    // client commands report it to their user.
    bool socket = true;
    while (n > 0) {
        ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
        if (w < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_exact(int fd, void* buf, std::size_t n) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

bool write_frame(int fd, std::string_view text) {
    // A NUL ends the text, as for any C string the caller built.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    unsigned char len[4];
    put_be32(len, static_cast<std::uint32_t>(text.size()));
    return write_all(fd, len, 4) && write_all(fd, text.data(), text.size());
}

std::optional<std::string> read_frame(int fd) {
    unsigned char len[4];
    if (!read_exact(fd, len, 4)) return std::nullopt;
    std::uint32_t n = get_be32(len);
    if (n > kMaxFrameText) return std::nullopt;
    std::string text(n, '\0');
    if (!read_exact(fd, text.data(), n)) return std::nullopt;
    return text;
}

}  // namespace morv
