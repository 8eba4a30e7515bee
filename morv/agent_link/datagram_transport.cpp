#include "morv/agent_link/datagram_transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/base/fd.h"
#include "common/datagram/channel.h"
#include "morv/agent_link/agent_frames.h"
#include "morv/tty/failure.h"

namespace morv::link {

namespace {

// The far end's answer to "datagram", or why there is none.
struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
    datagram::Key key{};
};

// One frame over a stream transport, within the deadline.
std::optional<Frame> exchange(Transport& s, std::string_view request, std::uint64_t deadline) {
    ByteQueue out;
    queue_text(out, request);
    FrameDecoder decoder;
    while (true) {
        if (out.pending() && !s.send(out)) return std::nullopt;
        Frame f;
        switch (decoder.take(f)) {
            case FrameDecoder::Result::Frame: return f;
            case FrameDecoder::Result::Bad: return std::nullopt;
            case FrameDecoder::Result::NeedMore: break;
        }
        const std::uint64_t now = now_ms();
        if (now >= deadline) return std::nullopt;
        pollfd p[2] = {{s.in_fd(), POLLIN, 0}, {out.pending() ? s.out_fd() : -1, POLLOUT, 0}};
        if (retry_eintr([&] { return ::poll(p, 2, static_cast<int>(deadline - now)); }) <= 0) continue;
        char buf[4096];
        const ssize_t n = s.receive(buf, sizeof buf);
        if (n == 0) return std::nullopt;
        if (n > 0) decoder.feed(buf, static_cast<std::size_t>(n));
    }
}

bool endpoint_from(const Frame& f, Endpoint& e) {
    if (f.op() != op::kOk || !datagram::key_from_text(f.str("key"), e.key)) return false;
    const std::int64_t port = f.num("port");
    const std::string address(f.str("address"));
    if (port <= 0 || port > 65535 || address.empty()) return false;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&e.addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&e.addr);
    if (::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        e.len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        e.len = sizeof *v6;
    } else {
        return false;
    }
    return true;
}

class DatagramTransport final : public Transport {
public:
    DatagramTransport(const Endpoint& e, std::string found_agent)
        : peer_(e.addr), peer_len_(e.len), channel_(datagram::Side::Client, e.key), found_agent_(std::move(found_agent)) {}

    // The socket and a timer for the channel's deadlines, behind one
    // descriptor that turns readable when either has something.
    bool set_up() {
        // Not connected: each datagram's source is chosen afresh, so a new
        // address of this host is used as soon as the old one is gone.
        sock_.reset(::socket(peer_.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!sock_ || !timer_ || !epoll_) return false;
        for (int fd : {sock_.get(), timer_.get()}) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        }
        return true;
    }

    // Sends a heartbeat and waits for the first authentic answer.
    bool prove(std::uint64_t deadline) {
        while (now_ms() < deadline) {
            pump();
            if (channel_.last_heard() != 0) return true;
            pollfd p{epoll_.get(), POLLIN, 0};
            const std::uint64_t now = now_ms();
            retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(deadline > now ? deadline - now : 0)); });
        }
        return false;
    }

    int in_fd() const override { return epoll_.get(); }
    int out_fd() const override { return -1; }
    int side_fd() const override { return -1; }
    void read_side() override {}

    ssize_t receive(char* buf, std::size_t n) override {
        if (!in_.pending()) pump();
        if (in_.pending()) {
            const std::size_t m = std::min(n, in_.pending());
            std::memcpy(buf, in_.head(), m);
            in_.consume(m);
            return static_cast<ssize_t>(m);
        }
        const std::uint64_t heard = channel_.last_heard();
        if (heard != 0 && now_ms() - heard > kDatagramSilenceMs) return 0;
        return -1;
    }
    bool send(ByteQueue& frames) override {
        channel_.queue_from(frames);
        pump();
        return true;
    }
    // Silence is the channel's to judge: a cut heals by itself.
    bool keepalive() const override { return false; }

    const std::string& found_agent() const override { return found_agent_; }
    int close(int grace_ms) override {
        // What is queued (a detach) has a moment to be acknowledged.
        const std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(grace_ms > 0 ? grace_ms : 0);
        while (!channel_.settled() && now_ms() < deadline) {
            pump();
            pollfd p{epoll_.get(), POLLIN, 0};
            retry_eintr([&] { return ::poll(&p, 1, 20); });
        }
        // The agent lets this client go now, not hours from now; a goodbye
        // lost on the way leaves that to its time-out.
        std::array<unsigned char, datagram::kMaxDatagram> out;
        if (const std::size_t n = channel_.goodbye(now_ms(), out))
            retry_eintr([&] {
                return ::sendto(sock_.get(), out.data(), n, 0, reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
            });
        sock_.reset();
        timer_.reset();
        epoll_.reset();
        return 0;
    }
    std::string failure(int) const override { return "the datagram link was silent too long"; }

private:
    // Takes in what came, sends what is due, and sets the timer for the next.
    void pump() {
        std::uint64_t expirations = 0;
        while (::read(timer_.get(), &expirations, sizeof expirations) > 0) {
        }
        std::array<unsigned char, datagram::kMaxDatagram + 1> buf;
        for (int k = 0; k < 256; ++k) {
            sockaddr_storage from{};
            socklen_t from_len = sizeof from;
            const ssize_t n = retry_eintr([&] {
                return ::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
            });
            if (n < 0) break;
            bool newest = false;
            channel_.receive(std::span<const unsigned char>(buf.data(), static_cast<std::size_t>(n)), now_ms(), in_, newest);
        }
        const std::uint64_t now = now_ms();
        std::array<unsigned char, datagram::kMaxDatagram> out;
        for (int k = 0; k < 256; ++k) {
            const std::size_t n = channel_.next(now, out);
            if (n == 0) break;
            // A new address may not be usable for a moment; the datagram
            // counts as lost and goes again.
            retry_eintr([&] {
                return ::sendto(sock_.get(), out.data(), n, 0, reinterpret_cast<const sockaddr*>(&peer_), peer_len_);
            });
        }
        const std::uint64_t at = channel_.wake_at();
        itimerspec spec{};
        if (at != UINT64_MAX) {
            const std::uint64_t in = at > now ? at - now : 1;
            spec.it_value.tv_sec = static_cast<time_t>(in / 1000);
            spec.it_value.tv_nsec = static_cast<long>(in % 1000) * 1000000L;
        }
        ::timerfd_settime(timer_.get(), 0, &spec, nullptr);
    }

    sockaddr_storage peer_;
    socklen_t peer_len_;
    datagram::Channel channel_;
    UniqueFd sock_, timer_, epoll_;
    ByteQueue in_;  // the agent's frame stream, in order, not yet handed up
    std::string found_agent_;
};

// The ssh link, which also says once that it stays the transport.
class FallbackTransport final : public Transport {
public:
    FallbackTransport(std::unique_ptr<Transport> inner, std::string notice)
        : inner_(std::move(inner)), notice_(std::move(notice)) {}
    int in_fd() const override { return inner_->in_fd(); }
    int out_fd() const override { return inner_->out_fd(); }
    int side_fd() const override { return inner_->side_fd(); }
    void read_side() override { inner_->read_side(); }
    ssize_t receive(char* buf, std::size_t n) override { return inner_->receive(buf, n); }
    bool send(ByteQueue& frames) override { return inner_->send(frames); }
    bool keepalive() const override { return inner_->keepalive(); }
    const std::string& found_agent() const override { return inner_->found_agent(); }
    int close(int grace_ms) override { return inner_->close(grace_ms); }
    bool let_go() override { return inner_->let_go(); }
    std::string failure(int status) const override { return inner_->failure(status); }
    std::string notice() const override { return notice_; }

private:
    std::unique_ptr<Transport> inner_;
    std::string notice_;
};

}  // namespace

std::unique_ptr<Transport> open_transport(const Target& t) {
    if (t.ssh.empty() || t.link == "ssh" || !datagram::available()) return open_stream(t);
    const bool insist = t.link == "udp";
    std::unique_ptr<Transport> stream = open_stream(t);
    // The agent's hello says whether it has the link at all.
    std::optional<Frame> hello = exchange(*stream, hello_request(), now_ms() + 10000);
    std::optional<Frame> reply;
    const bool offers = hello && AgentFeatures::of(*hello).has("udp");
    if (offers) reply = exchange(*stream, "{\"op\":\"datagram\"}", now_ms() + 10000);
    Endpoint e;
    std::string why;
    // An agent that does not name the link (built without it, or older) has
    // the ssh link, which is said once. One that cannot say where it is (the
    // ssh connection did not come through an ssh server there) keeps it
    // without a word: nothing was tried.
    if (!hello) return stream;
    if (!offers) {
        why = "the agent on " + t.ssh + " has no datagram link";
    } else if (!reply || !endpoint_from(*reply, e)) {
        if (!insist) return stream;
        why = "the agent on " + t.ssh + " gave no datagram port" +
              (reply && !reply->str("message").empty() ? ": " + std::string(reply->str("message")) : std::string());
    } else {
        auto d = std::make_unique<DatagramTransport>(e, stream->found_agent());
        // A second from the answer: the ssh round trips before it do not count.
        if (d->set_up() && d->prove(now_ms() + kDatagramProofMs)) {
            stream->close(0);
            return d;
        }
        why = "no answer on UDP port " + std::to_string(reply->num("port")) + " of " + t.ssh;
    }
    if (insist) {
        stream->close(0);
        throw tty::Failure(why + " (--link udp)");
    }
    return std::make_unique<FallbackTransport>(std::move(stream), "[" + why + "; staying on ssh]");
}

}  // namespace morv::link
