// Clients reached over datagrams. A client on the ssh link asks for one
// ("datagram"): it gets a UDP port of its own and a fresh key, over that
// link and nowhere else, and then speaks the same frames over the port as a
// new client. Every datagram is sealed (common/datagram/channel.h); one that
// is not authentic changes nothing and is never answered, and everything
// goes to where the newest authentic datagram came from, so a client whose
// address changed goes on.
#include <algorithm>
#include <cerrno>
#include <string>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/daemon/daemon.h"
#include "common/base/clock.h"
#include "common/wire/frame.h"

namespace morv {

namespace {

bool parse_port(std::string_view text, std::uint32_t& port) {
    if (text.empty() || text.size() > 5) return false;
    std::uint32_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = v;
    return true;
}

// A UDP socket on a port of the range, tried from a random place in it so
// that two daemons on one host do not walk the same ports in step.
UniqueFd bind_udp(std::uint32_t low, std::uint32_t high, std::uint32_t start, std::uint32_t& port) {
    const std::uint32_t count = high - low + 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t p = low + (start + i) % count;
        // Both families on one socket where the system has IPv6; IPv4 alone else.
        UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd) {
            int off = 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<std::uint16_t>(p));
            if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                port = p;
                return fd;
            }
            if (errno == EADDRINUSE) continue;
        }
        fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) return {};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<std::uint16_t>(p));
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            port = p;
            return fd;
        }
    }
    return {};
}

// The address the client reached this host at over ssh: the third word of
// the SSH_CONNECTION its relay was started with (the relay is the peer of
// the client's socket). Empty when there is none, or it is not an address.
void ssh_server_address(int client_fd, FixedText<64>& out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(client_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    FixedText<64> path;
    path.format("/proc/%d/environ", static_cast<int>(cred.pid));
    UniqueFd fd(open_cloexec(path.c_str(), O_RDONLY));
    if (!fd) return;
    std::string env(65536, '\0');
    std::size_t got = 0;
    while (got < env.size()) {
        const ssize_t n = retry_eintr([&] { return ::read(fd.get(), env.data() + got, env.size() - got); });
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    std::string_view rest(env.data(), got);
    constexpr std::string_view kName = "SSH_CONNECTION=";
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        std::string_view item = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!item.starts_with(kName)) continue;
        item.remove_prefix(kName.size());
        for (int skip = 0; skip < 2; ++skip) {
            const std::size_t sp = item.find(' ');
            if (sp == std::string_view::npos) return;
            item.remove_prefix(sp + 1);
        }
        item = item.substr(0, item.find(' '));
        if (item.empty() || item.size() >= 64 || item.find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos)
            return;
        out.assign(item);
        return;
    }
}

}  // namespace

bool parse_udp_ports(const char* value, std::uint32_t& low, std::uint32_t& high) {
    std::string_view v(value);
    const std::size_t dash = v.find('-');
    std::uint32_t a = 0, b = 0;
    if (!parse_port(v.substr(0, dash), a)) return false;
    if (dash == std::string_view::npos)
        b = a;
    else if (!parse_port(v.substr(dash + 1), b) || b < a)
        return false;
    low = a;
    high = b;
    return true;
}

void Daemon::op_datagram(int ci, const FrameFields&) {
    ClientRecord& c = client(ci);
    if (!datagram::available()) return send_error(c.out_buf, daemon_error::kNoDatagrams);
    datagram::Key key{};
    if (!datagram::fresh_key(key)) return send_error(c.out_buf, daemon_error::kNoDatagrams);
    int slot = -1;
    for (int k = 0; k < kMaxClients && slot < 0; ++k)
        if (!client(k).in_use) slot = k;
    if (slot < 0) return send_error(c.out_buf, daemon_error::kTooManyClients);
    std::uint32_t port = 0;
    const std::uint32_t start = static_cast<std::uint32_t>(key[0]) << 8 | key[1];
    UniqueFd sock = bind_udp(options_.udp_low, options_.udp_high, start, port);
    if (!sock) return send_error(c.out_buf, daemon_error::kNoUdpPort);
    FixedText<64> address;
    if (c.fd) ssh_server_address(c.fd.get(), address);

    // A client of its own: it says hello and attaches over the datagrams.
    ClientRecord& d = client(slot);
    d = ClientRecord{};
    d.in_use = true;
    d.session = -1;
    d.serial = next_serial_++;
    DatagramEndpoint& e = datagram_endpoint(slot);
    e = DatagramEndpoint{};
    e.in_use = true;
    e.sock = std::move(sock);
    e.channel = datagram::Channel(datagram::Side::Agent, key);
    e.created_at = now_ms();
    const std::string key_hex = datagram::key_text(key);
    send_frame(c.out_buf, "{\"op\":\"ok\",\"port\":%u,\"key\":\"%s\",\"address\":\"%s\"}", port, key_hex.c_str(),
               address.c_str());
}

void Daemon::flush_client(int ci) {
    ClientRecord& c = client(ci);
    if (!is_datagram(ci)) {
        // An error is found by the loop's own flush.
        if (c.out_buf.pending()) buf_flush(c.out_buf, c.fd.get());
        return;
    }
    DatagramEndpoint& e = datagram_endpoint(ci);
    e.channel.queue_from(c.out_buf);
    // Nothing is ever sent before an authentic datagram said where to.
    if (e.peer_len == 0) return;
    const std::uint64_t now = now_ms();
    std::array<unsigned char, datagram::kMaxDatagram> out;
    for (int sent = 0; sent < 256; ++sent) {
        const std::size_t n = e.channel.next(now, out);
        if (n == 0) break;
        // A full socket buffer is a loss like any other: sent again in time.
        const ssize_t w = retry_eintr([&] {
            return ::sendto(e.sock.get(), out.data(), n, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(e.peer.data()),
                            e.peer_len);
        });
        if (w < 0) break;
        if (c.out_buf.pending()) e.channel.queue_from(c.out_buf);
    }
}

void Daemon::receive_datagrams(int ci) {
    ClientRecord& c = client(ci);
    DatagramEndpoint& e = datagram_endpoint(ci);
    std::array<unsigned char, datagram::kMaxDatagram + 1> buf;
    bool any = false;
    // A bounded number per pass: a flood of them must not starve the rest.
    for (int k = 0; k < 64 && c.in_use && takes_requests(c); ++k) {
        sockaddr_in6 from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = retry_eintr([&] {
            return ::recvfrom(e.sock.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        });
        if (n < 0) break;
        bool newest = false;
        if (!e.channel.receive(std::span<const unsigned char>(buf.data(), static_cast<std::size_t>(n)), now_ms(),
                               c.in_buf, newest))
            continue;
        any = true;
        if (newest && from_len <= e.peer.size()) {
            std::memcpy(e.peer.data(), &from, from_len);
            e.peer_len = from_len;
        }
    }
    if (!any) return;
    process_input(ci);
    // A client that said goodbye is gone, as one whose socket closed.
    if (client(ci).in_use && e.channel.peer_left()) return close_client(ci);
    if (!client(ci).in_use) return;
    serve_held_requests(ci);
    if (client(ci).in_use) flush_client(ci);
}

void Daemon::service_datagrams() {
    const std::uint64_t now = now_ms();
    for (int ci = 0; ci < kMaxClients; ++ci) {
        if (!is_datagram(ci)) continue;
        ClientRecord& c = client(ci);
        DatagramEndpoint& e = datagram_endpoint(ci);
        const std::uint64_t heard = e.channel.last_heard();
        if ((heard == 0 && now - e.created_at > kDatagramUnheardMs) || (heard != 0 && now - heard > kDatagramLetGoMs)) {
            close_client(ci);
            continue;
        }
        if (c.out_buf.pending() || e.channel.wake_at() <= now) flush_client(ci);
        if (c.closing && !c.out_buf.pending() && e.channel.settled()) close_client(ci);
    }
}

int Daemon::datagram_timeout(int timeout) const {
    const std::uint64_t now = now_ms();
    for (int ci = 0; ci < kMaxClients; ++ci) {
        const DatagramEndpoint& e = datagrams_[static_cast<std::size_t>(ci)];
        if (!e.in_use || e.peer_len == 0) continue;
        const std::uint64_t at = e.channel.wake_at();
        if (at == UINT64_MAX) continue;
        const int left = at <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(at - now, INT32_MAX));
        if (timeout < 0 || left < timeout) timeout = left;
    }
    return timeout;
}

}  // namespace morv
