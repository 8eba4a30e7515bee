/*
 * Builds a link between this network namespace and a new one by running ip, sysctl, nft and, for a
 * delay, the VDE programs. The constructor creates the namespace, joins the two ends, moves one
 * end across and gives both addresses. After that the link is changed by nft tables inside the far
 * namespace or by swapping the near address. Commands go through one runner that leaves the text
 * of the latest failure for why_not(), so a false result can be explained there.
 */
#include "support/net_fixture.h"

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "support/agent_harness.h"

namespace morv::test {

namespace {

std::atomic<unsigned> g_links{0};

// A block is eight addresses, so host is 0 to 7. Block 33 with host 6 is 33 * 8 + 6 = 270, which
// gives 10.0.1.14.
std::string address(unsigned block, int host) {
    const unsigned a = (block * 8u) + static_cast<unsigned>(host);
    return "10." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) + "." +
           std::to_string(a & 0xff);
}

}  // namespace

bool NetLink::run(const std::vector<std::string>& argv) {
    Outcome o = run_to_end(argv, {}, false, 10s);
    if (o.status == 0) return true;
    std::string words;
    for (const auto& a : argv) words += a + " ";
    why_not_ = words + "failed: " + o.err;
    return false;
}

// The child reads from p[0] while the write end stays here. Close-on-exec keeps that end out of
// programs started later, where a copy would hold the input open after the destructor closes it.
bool NetLink::start_held(Held& h, const std::vector<std::string>& argv) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        why_not_ = "pipe failed";
        return false;
    }
    h.process = Process::spawn(argv, {}, false, p[0]);
    ::close(p[0]);
    h.input = p[1];
    return true;
}

bool NetLink::start_wire(int delay_ms) {
    wire_dir_ = std::make_unique<TempDir>();
    const std::string near_sw = *wire_dir_ / "near", far_sw = *wire_dir_ / "far";
    if (!start_held(switches_[0], {"vde_switch", "-s", near_sw, "-t", near_if_}) ||
        !start_held(switches_[1], {"vde_switch", "-s", far_sw, "-t", far_if_}))
        return false;
    // The wire plugs into both switches, and the taps must be there to be
    // moved: both come up with the switches.
    const bool up = wait_until([&] {
        return file_exists(near_sw + "/ctl") && file_exists(far_sw + "/ctl") &&
               file_exists("/sys/class/net/" + near_if_) && file_exists("/sys/class/net/" + far_if_);
    }, 10s);
    if (!up) {
        why_not_ = "vde_switch did not come up";
        return false;
    }
    return start_held(wire_, {"wirefilter", "-v", near_sw + ":" + far_sw, "-d", std::to_string(delay_ms)});
}

NetLink::NetLink(int delay_ms) {
    if (::geteuid() != 0) {
        why_not_ = "a network namespace needs root";
        return;
    }
    // The process id (below 2^15 here, 2^22 at most) and a count of this
    // process's links: a /29 of 10/8 that no other test holds.
    const unsigned n = g_links++;
    // 10/8 holds 2^21 blocks of eight, hence the mask. Process 1000 with its first link gets block
    // 16000, so its near end is 10.1.244.1. The low four bits count links, so a process's
    // seventeenth link gets the block of its first again.
    block_ = (static_cast<unsigned>(::getpid()) << 4 | (n & 15)) & ((1u << 21) - 1);
    // Linux allows 15 characters in an interface name. Three letters, a process id of seven digits
    // and the "x" leave four for the count.
    const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(n);
    ns_ = "morv-" + tag;
    near_if_ = "mvn" + tag;
    far_if_ = "mvf" + tag;
    near_ = address(block_, near_host_);
    far_ = address(block_, 6);
    if (!run({"ip", "netns", "add", ns_})) return;
    const bool pair = delay_ms > 0 ? start_wire(delay_ms)
                                   : run({"ip", "link", "add", near_if_, "type", "veth", "peer", "name", far_if_});
    // The chain stops at the first command that fails. The far interface moves before it gets its
    // address, because a change of namespace drops the addresses an interface has.
    up_ = pair && run({"ip", "link", "set", far_if_, "netns", ns_}) &&
          // With the near address taken away, the next one takes its place
          // rather than going with it.
          run({"sysctl", "-q", "-w", "net.ipv4.conf." + near_if_ + ".promote_secondaries=1"}) &&
          run({"ip", "addr", "add", near_ + "/29", "dev", near_if_}) &&
          run({"ip", "link", "set", near_if_, "up"}) &&
          run(in_far({"ip", "addr", "add", far_ + "/29", "dev", far_if_})) &&
          run(in_far({"ip", "link", "set", far_if_, "up"})) && run(in_far({"ip", "link", "set", "lo", "up"}));
}

NetLink::~NetLink() {
    // The near end goes with its peer, which goes with the namespace; a
    // switch's tap goes with the switch, which leaves when its input closes.
    if (!wire_dir_) run({"ip", "link", "del", near_if_});
    run({"ip", "netns", "del", ns_});
    // The wire goes before the switches it is plugged into. Each process gets five seconds to
    // leave after its input closes, then it is killed.
    for (Held* h : {&wire_, &switches_[0], &switches_[1]}) {
        if (h->input >= 0) ::close(h->input);
        if (h->process.pid() > 0 && !h->process.wait(5s)) h->process.kill();
    }
}

std::vector<std::string> NetLink::in_far(const std::vector<std::string>& argv) const {
    std::vector<std::string> out{"ip", "netns", "exec", ns_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

bool NetLink::far_nft(const std::string& rules) {
    TempDir dir;
    write_file(dir / "rules.nft", rules, 0600);
    return run(in_far({"nft", "-f", dir / "rules.nft"}));
}

// The rules match the link's interface, so loopback traffic inside the far namespace still passes.
// The table has a name of its own, so heal() can delete it and leave block_udp() in force.
bool NetLink::cut() {
    return far_nft("table inet morv_cut {\n"
                   " chain in { type filter hook input priority -10; policy accept; iifname \"" + far_if_ +
                   "\" drop; }\n"
                   " chain out { type filter hook output priority -10; policy accept; oifname \"" + far_if_ +
                   "\" drop; }\n"
                   "}\n");
}

// Without a cut in place there is no table to delete, so this returns false and sets why_not_.
// FarHost's destructor calls it regardless and ignores the result.
bool NetLink::heal() { return run(in_far({"nft", "delete", "table", "inet", "morv_cut"})); }

// No interface is named here, so UDP over the far namespace's loopback is dropped too. heal() does
// not lift this.
bool NetLink::block_udp() {
    return far_nft("table inet morv_udp {\n"
                   " chain in { type filter hook input priority -5; policy accept; meta l4proto udp drop; }\n"
                   " chain out { type filter hook output priority -5; policy accept; meta l4proto udp drop; }\n"
                   "}\n");
}

bool NetLink::move_near() {
    const std::string old = near_;
    ++near_host_;
    // Host 6 is the far end's own address, so the near end steps over it, from 5 to 7.
    if (near_host_ == 6) ++near_host_;
    near_ = address(block_, near_host_);
    // The new address is added before the old one goes, so the interface is not left without one
    // in between. near_ already names the new address even if a command fails.
    return run({"ip", "addr", "add", near_ + "/29", "dev", near_if_}) &&
           run({"ip", "addr", "del", old + "/29", "dev", near_if_});
}

}  // namespace morv::test
