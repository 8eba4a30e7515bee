#include "support/datagram_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/base/clock.h"

namespace morv::test {

UdpSocket::UdpSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}
UdpSocket::~UdpSocket() {
    if (fd_ >= 0) ::close(fd_);
}
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void UdpSocket::send_to(int port, const Datagram& d, const std::string& host) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

std::vector<Datagram> UdpSocket::received_within(std::chrono::milliseconds timeout) const {
    std::vector<Datagram> out;
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return out;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        Datagram d(65536);
        const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
        if (n < 0) continue;
        d.resize(static_cast<std::size_t>(n));
        out.push_back(std::move(d));
    }
}

DatagramClient::DatagramClient(Connection& over, std::string host) : host_(std::move(host)) {
    Frame r = over.request({{"op", "datagram"}});
    reply_ = r.json;
    if (r.op() != "ok") return;
    datagram::Key key{};
    if (!datagram::key_from_text(r.json.value("key", ""), key)) {
        ADD_FAILURE() << "no key in " << r.text;
        return;
    }
    port_ = r.json.value("port", 0);
    channel_ = datagram::Channel(datagram::Side::Client, key);
    ok_ = port_ > 0;
}

void DatagramClient::send(const nlohmann::json& j, const std::string& payload) {
    const std::string frame = encode_frame(j.dump()) + payload;
    channel_.queue(frame.data(), frame.size());
    pump_until(Clock::now(), false);
}

bool DatagramClient::pump_until(Clock::time_point deadline, bool want_frame) {
    while (true) {
        const std::uint64_t now = now_ms();
        Datagram out(datagram::kMaxDatagram);
        while (std::size_t n = channel_.next(now, out)) {
            out.resize(n);
            sock_.send_to(port_, out, host_);
            sent_.push_back(out);
            out.assign(datagram::kMaxDatagram, 0);
        }
        if (want_frame && in_.pending() >= 4) {
            // A whole frame may be waiting already.
            const auto* h = reinterpret_cast<const unsigned char*>(in_.head());
            const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
            if (in_.pending() >= 4 + len) {
                auto j = nlohmann::json::parse(std::string(in_.head() + 4, len), nullptr, false);
                const std::size_t payload = j.is_object() && j.value("op", "") == "data" ? j.value("n", std::size_t{0}) : 0;
                if (in_.pending() >= 4 + len + payload) return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        const std::uint64_t wake = channel_.wake_at();
        const auto until_wake = wake == UINT64_MAX ? left : static_cast<long long>(wake > now ? wake - now : 0);
        pollfd p{sock_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(left, until_wake)))) <= 0) continue;
        Datagram d(datagram::kMaxDatagram + 1);
        const ssize_t n = ::recv(sock_.fd(), d.data(), d.size(), 0);
        if (n < 0) continue;
        if (n >= 8) {
            std::uint64_t seq = 0;
            for (int i = 0; i < 8; ++i) seq = seq << 8 | d[static_cast<std::size_t>(i)];
            received_numbers_.push_back(seq);
        }
        bool newest = false;
        channel_.receive(std::span<const unsigned char>(d.data(), static_cast<std::size_t>(n)), now_ms(), in_, newest);
    }
}

std::optional<Frame> DatagramClient::take_frame() {
    const auto* h = reinterpret_cast<const unsigned char*>(in_.head());
    const std::size_t len = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
    Frame f;
    f.text.assign(in_.head() + 4, len);
    f.json = nlohmann::json::parse(f.text, nullptr, false);
    std::size_t payload = f.op() == "data" ? f.json.value("n", std::size_t{0}) : 0;
    f.payload.assign(in_.head() + 4 + len, payload);
    in_.consume(4 + len + payload);
    if (f.op() == "data") output_ += f.payload;
    return f;
}

std::optional<Frame> DatagramClient::read(std::chrono::milliseconds timeout) {
    if (!pump_until(Clock::now() + timeout, true)) return std::nullopt;
    return take_frame();
}

void DatagramClient::pump(std::chrono::milliseconds timeout) { pump_until(Clock::now() + timeout, false); }

Frame DatagramClient::request(const nlohmann::json& j, std::chrono::milliseconds timeout) {
    send(j);
    const auto deadline = Clock::now() + timeout;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto f = read(std::max(left, std::chrono::milliseconds(1)));
        if (!f) {
            ADD_FAILURE() << "no reply to " << j.dump();
            return Frame{};
        }
        if (f->op() == "ok" || f->op() == "error") return *f;
    }
}

bool DatagramClient::wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || !read(left)) return false;
    }
    return true;
}

}  // namespace morv::test
