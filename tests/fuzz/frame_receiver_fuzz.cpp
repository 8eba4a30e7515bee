// The daemon's frame receiver: bytes of one client, cut into reads of any
// size, through reception, raw payloads and every request handler. The daemon
// holds one ended session whose log is in memory and whose files would live
// in a directory that does not exist, so no request reaches the disk or
// starts a program.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "agent/daemon/daemon.h"
#include "agent/base/paths.h"
#include "common/wire/byte_queue.h"

namespace {

using namespace morv;

void add_ended_session(Daemon& d) {
    SessionRecord& s = d.sessions()[0];
    s.in_use = true;
    s.name.assign("s");
    s.log_path.format("%s/s.log", g_paths.sessions_dir.c_str());
    s.log_fd.reset(::memfd_create("s.log", MFD_CLOEXEC));
    const char history[] = "earlier output\r\n";
    if (::pwrite(s.log_fd.get(), history, sizeof history - 1, 0) == sizeof history - 1) s.size = sizeof history - 1;
    s.exited = true;
}

// The replies leave as the loop would write them, and the peer reads them.
void deliver(ClientRecord& c, int peer) {
    char sink[65536];
    while (c.in_use && c.out_buf.pending() && buf_flush(c.out_buf, c.fd.get())) {
        if (::read(peer, sink, sizeof sink) <= 0) break;
    }
    while (::read(peer, sink, sizeof sink) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        g_paths.state_dir.assign("/nonexistent/morv-fuzz");
        g_paths.sessions_dir.assign("/nonexistent/morv-fuzz/sessions");
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;

    auto d = std::make_unique<Daemon>(DaemonOptions{});
    add_ended_session(*d);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 0;
    UniqueFd peer(pair[1]);
    const int ci = d->accept_client(UniqueFd(pair[0]));
    ClientRecord& c = d->clients()[static_cast<std::size_t>(ci)];

    // The first byte picks the size of the reads the rest arrives in: 1 to 256.
    const std::size_t step = std::size_t{data[0]} + 1;
    for (std::size_t at = 1; at < size && c.in_use && !c.closing; at += step) {
        d->receive(ci, data + at, std::min(step, size - at));
        deliver(c, peer.get());
        // Requests held back while replies waited go on once they have left.
        if (c.in_use) d->process_input(ci);
        deliver(c, peer.get());
    }
    return 0;
}
