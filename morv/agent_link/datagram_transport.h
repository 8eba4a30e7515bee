// The datagram transport under the session link: the link is asked for over
// ssh ("datagram": a port and a key), proves itself with one answered
// datagram, and from then on carries the frames over UDP alone; the ssh
// connection is given up. Where no answer comes within kDatagramProofMs
// (UDP blocked on the way), or the agent has no datagram link, the ssh
// connection it opened is the transport instead, and says so once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "morv/agent_link/transport.h"

namespace morv::link {

// How long the first datagram's answer may take before the link stays on ssh.
inline constexpr std::uint64_t kDatagramProofMs = 1000;
// A datagram link silent this long is given up; the next one starts over ssh
// (the agent lets a client go after hours; a cut this long is as good).
inline constexpr std::uint64_t kDatagramSilenceMs = 15 * 60 * 1000;

// Datagrams where the target asks for them (--link udp or auto over ssh),
// else the byte stream. With "udp", no answer is a failure, not ssh.
std::unique_ptr<Transport> open_transport(const Target& t);

}  // namespace morv::link
