// What carries one connection's frames between this client and the agent,
// under the session link (morv/agent_link/session_link.h), which keeps the
// position in the stream, the replies it waits for and the reconnecting.
//
// Today's transport is a byte stream: the daemon's socket on this host, or
// the pipes of `morv-agent relay` through ssh (StreamTransport). A second
// transport (datagrams) implements the same six things:
//   - in_fd(): a descriptor that turns readable when receive() may have
//     something; out_fd(): one to wait on for writing while send() left
//     bytes queued (it may be in_fd(), or -1 when a send never waits);
//     side_fd() and read_side(): a channel of diagnostics (ssh's standard
//     error), -1 when there is none.
//   - receive(): the bytes of the agent's frames, in the order the agent
//     wrote them, with nothing lost, doubled or reordered (a datagram
//     transport puts its datagrams back in order and asks again for the
//     missing ones before it hands anything up); pieces may end anywhere.
//   - send(): takes what it can from the front of a queue of whole frames
//     (a 4-byte length, the JSON text, the raw payload of "input"), without
//     blocking; what it took it delivers in order, or reports the link
//     broken. A datagram transport cuts at frame boundaries.
//   - keepalive(): whether a silent link may be a dead one, so that the link
//     asks it for an answer now and then (a byte stream: always, since a
//     stopped daemon keeps even this host's socket open); false only where
//     the transport itself finds out.
//   - close() and failure(): the end, with a status, and one line saying why
//     a link that never got going failed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

#include "common/wire/byte_queue.h"
#include "morv/agent_link/link.h"

namespace morv::link {

class Transport {
public:
    virtual ~Transport() = default;

    virtual int in_fd() const = 0;
    virtual int out_fd() const = 0;
    virtual int side_fd() const = 0;
    virtual void read_side() = 0;

    // Up to n bytes into buf: how many, 0 once the link has ended or broken,
    // -1 when nothing has come for now.
    virtual ssize_t receive(char* buf, std::size_t n) = 0;
    // False once the link is broken.
    virtual bool send(ByteQueue& frames) = 0;
    virtual bool keepalive() const = 0;

    // The agent found on the far side, when this link had to look for it.
    virtual const std::string& found_agent() const = 0;
    // Ends the link, giving it grace_ms to leave by itself (and to deliver
    // what it still holds); its exit status, or -1.
    virtual int close(int grace_ms) = 0;
    // Ends this side at once, leaving what was sent to be delivered without
    // it (a byte stream: the kernel, or ssh, delivers it); false when the
    // transport cannot (datagrams are resent by this side), and nothing is done.
    virtual bool let_go() { return false; }
    virtual std::string failure(int status) const = 0;
    // The link ended because no daemon runs there and the target starts none.
    virtual bool no_daemon(int status) const { (void)status; return false; }
    // A line for the user about how this link goes (the datagram link that
    // fell back to ssh); empty for none.
    virtual std::string notice() const { return {}; }
};

// Opens a transport to the target; throws Failure with the reason when
// there is none to be had.
using OpenTransport = std::function<std::unique_ptr<Transport>(const Target& t)>;

// A read of a non-blocking stream as receive() says it: how many bytes, 0
// at its end or on an error, -1 when nothing has come for now.
ssize_t read_stream(int fd, char* buf, std::size_t n);

// The byte stream of Link::open.
std::unique_ptr<Transport> open_stream(const Target& t);

}  // namespace morv::link
