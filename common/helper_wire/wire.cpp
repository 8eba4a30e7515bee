#include "common/helper_wire/wire.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sys/socket.h>

namespace morv::helper::SessionHelperWire {

namespace {

[[noreturn]] void fail(const char* call) { throw Failure(std::string(call) + ": " + std::strerror(errno)); }

}  // namespace

void sendAll(std::span<const char> bytes, int socket, int fd) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n;
        if (sent == 0) {
            iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            if (fd >= 0) {
                msg.msg_control = control;
                msg.msg_controllen = sizeof control;
                cmsghdr* c = CMSG_FIRSTHDR(&msg);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
            }
            n = ::sendmsg(socket, &msg, 0);
        } else {
            n = ::send(socket, bytes.data() + sent, bytes.size() - sent, 0);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void writeFrame(const Object& object, int fd, int socket) {
    std::string body = object.dump();  // throws the writer's own error
    auto n = static_cast<std::uint32_t>(body.size());
    std::string frame;
    frame.reserve(4 + body.size());
    frame += static_cast<char>(n >> 24);
    frame += static_cast<char>(n >> 16);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n);
    frame += body;
    sendAll(frame, socket, fd);
}

std::vector<char> readExactly(std::size_t count, int socket) {
    std::vector<char> buf(count);
    std::size_t got = 0;
    while (got < count) {
        ssize_t n = ::recv(socket, buf.data() + got, count - got, 0);
        if (n == 0) throw Failure("closed mid-frame");
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("recv");
        }
        got += static_cast<std::size_t>(n);
    }
    return buf;
}

std::optional<Received> readFrame(int socket) {
    unsigned char prefix[4];
    std::size_t got = 0;
    UniqueFd fd;  // closed by its destructor on every way out but success
    bool lost = false;
    while (got < sizeof prefix) {
        iovec iov{prefix + got, sizeof prefix - got};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("recv");
        }
        if (msg.msg_flags & MSG_CTRUNC) lost = true;
        if (msg.msg_controllen >= CMSG_LEN(sizeof(int))) {
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int received;
                std::memcpy(&received, CMSG_DATA(c), sizeof received);
                // A second descriptor within one prefix replaces the first,
                // which is closed rather than left behind.
                fd.reset(received);
            }
        }
        got += static_cast<std::size_t>(n);
    }
    std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                      (std::uint32_t{prefix[2]} << 8) | prefix[3];
    if (n > kMaxFrame) throw Failure("frame too long");
    std::vector<char> body = readExactly(n, socket);
    Object object = Object::parse(body.begin(), body.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) throw Failure("frame is not an object");
    return Received{std::move(object), std::move(fd), lost && !fd};
}

std::optional<sockaddr_un> unixAddress(std::string_view path) {
    sockaddr_un addr{};
    static_assert(sizeof addr.sun_path > kMaxSocketPath);
    if (path.size() > kMaxSocketPath) return std::nullopt;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

std::optional<std::string> stringField(const Object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> intField(const Object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        // Beyond the signed range: the nearest value there is.
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        double d = std::trunc(it->get<double>());
        if (std::isnan(d)) return std::nullopt;
        if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
        if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<bool> boolField(const Object& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer()) return it->get<std::int64_t>() != 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>() != 0;
    if (it->is_number_float()) return it->get<double>() != 0.0;
    return std::nullopt;
}

}  // namespace morv::helper::SessionHelperWire
