// A network link of the test's own: a network namespace for the far host,
// joined to this one by a veth pair on a /29 no other test uses, so that a
// test can cut the link, block a port or move the near end to another
// address without touching anything else on the machine. Everything is torn
// down by the destructor (the namespace takes its end of the pair with it).
// With a delay, the two ends are instead the taps of two VDE switches with a
// wire between them that holds every packet that long each way (vde_switch
// and wirefilter: this kernel has no netem), a slow link across an ocean.
// Needs root; running() says whether it came up, why_not() why not.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

class NetLink {
public:
    explicit NetLink(int delay_ms = 0);
    ~NetLink();
    NetLink(const NetLink&) = delete;
    NetLink& operator=(const NetLink&) = delete;

    bool running() const { return up_; }
    const std::string& why_not() const { return why_not_; }

    const std::string& far_namespace() const { return ns_; }
    // The far host's address, and the near end's as it is now.
    const std::string& far_address() const { return far_; }
    const std::string& near_address() const { return near_; }
    // argv run inside the far namespace.
    std::vector<std::string> in_far(const std::vector<std::string>& argv) const;

    // Everything on the link is dropped, both ways, until heal(); nothing
    // is refused, so that both ends see only silence.
    bool cut();
    bool heal();
    // UDP to and from the far host is dropped (TCP still passes).
    bool block_udp();
    // The near end takes its next address and loses the one it had, as a
    // laptop that moves to another network: what was bound to the old one
    // can no longer send.
    bool move_near();

private:
    bool far_nft(const std::string& rules);
    bool run(const std::vector<std::string>& argv);
    // The two switches and the wire between them, for a delayed link.
    bool start_wire(int delay_ms);
    // A process whose standard input is a pipe held here: the VDE programs
    // read commands from it, and leave when it closes.
    struct Held {
        Process process;
        int input = -1;
    };
    bool start_held(Held& h, const std::vector<std::string>& argv);

    bool up_ = false;
    std::string why_not_;
    std::string ns_, near_if_, far_if_;
    std::string near_, far_;
    unsigned block_ = 0;  // the /29: 10.0.0.0 + 8 * block_
    int near_host_ = 1;   // the near end's address within the /29
    std::unique_ptr<TempDir> wire_dir_;  // the switches' sockets
    Held switches_[2], wire_;
};

}  // namespace morv::test
