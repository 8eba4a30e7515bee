// A client of the agent's datagram link, for the tests: it asks for the link
// over a stream connection, as morv does over ssh, then speaks frames over
// real UDP datagrams with the channel both ends use. It keeps every
// datagram it sent, so that a test can send them again from anywhere.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/datagram/channel.h"
#include "support/agent_harness.h"

namespace morv::test {

using Datagram = std::vector<unsigned char>;

// A UDP socket of the test's own on 127.0.0.1, closed with the object.
class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    int fd() const { return fd_; }
    void send_to(int port, const Datagram& d, const std::string& host = "127.0.0.1") const;
    // Whatever arrives within the timeout; used where nothing may come.
    std::vector<Datagram> received_within(std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
};

class DatagramClient {
public:
    // Asks over `over` (greeted) for a datagram link; ok() says whether the
    // agent gave one, reply() is its answer either way.
    explicit DatagramClient(Connection& over, std::string host = "127.0.0.1");

    bool ok() const { return ok_; }
    const nlohmann::json& reply() const { return reply_; }
    int port() const { return port_; }

    void send(const nlohmann::json& j, const std::string& payload = {});
    void send_input(const std::string& bytes) { send({{"op", "input"}, {"n", bytes.size()}}, bytes); }
    // The next frame, moving datagrams both ways meanwhile; nullopt at the deadline.
    std::optional<Frame> read(std::chrono::milliseconds timeout = 5s);
    Frame request(const nlohmann::json& j, std::chrono::milliseconds timeout = 5s);
    // Reads until the output of data frames holds needle.
    bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = 10s);
    const std::string& output() const { return output_; }
    // Moves datagrams both ways until the deadline (frames stay queued).
    void pump(std::chrono::milliseconds timeout);

    // From now on from another socket: another source port, as a client
    // whose address changed.
    // The old socket is handed back, to see what still reaches it.
    UdpSocket move() { return std::exchange(sock_, UdpSocket()); }
    int socket_fd() const { return sock_.fd(); }
    const std::vector<Datagram>& sent() const { return sent_; }
    // The sequence numbers (in the clear, first in each datagram) of every
    // datagram the agent sent here, authentic or not, in arrival order.
    const std::vector<std::uint64_t>& received_numbers() const { return received_numbers_; }

private:
    bool pump_until(Clock::time_point deadline, bool want_frame);
    std::optional<Frame> take_frame();

    bool ok_ = false;
    nlohmann::json reply_;
    std::string host_;
    int port_ = 0;
    UdpSocket sock_;
    datagram::Channel channel_;
    ByteQueue in_;
    std::vector<Datagram> sent_;
    std::vector<std::uint64_t> received_numbers_;
    std::string output_;
};

}  // namespace morv::test
