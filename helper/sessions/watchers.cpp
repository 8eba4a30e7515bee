// The helper leaving by itself: when it has had nothing to do for a while,
// and when its socket path no longer leads to it, so that no client can
// reach its sessions any more.

#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helper/service/helper.h"

namespace morv::helper {

using platform::Level;
using platform::log;

namespace {

// A helper idle this long leaves: five seconds, and the one its checks
// once took to see the tables empty.
constexpr auto kIdleTime = std::chrono::seconds(6);
constexpr auto kSocketCheck = std::chrono::seconds(5);

}  // namespace

void idleWatcher(Helper& h) {
    auto idle = [&]() REQUIRES(Helper::lock) { return h.sessions.empty() && h.connections.empty(); };
    auto busy = [&]() REQUIRES(Helper::lock) { return !idle(); };
    Guard held(Helper::lock);
    for (;;) {
        // Nothing to count while the tables hold something: sleep until
        // they have emptied, however long that takes.
        h.tablesChanged.wait(held, idle);
        // Idle from now on: a session or a connection before the deadline
        // starts the count anew.
        const auto deadline = std::chrono::steady_clock::now() + kIdleTime;
        if (!h.tablesChanged.wait_until(held, deadline, busy)) {
            // Leaving with the lock held: no session can be handed over in
            // the meantime, and the socket watch cannot take our own unlink
            // for another helper's socket and log that it was replaced.
            log(Level::info, "idle; exiting");
            ::unlink(h.socketPath.c_str());
            leave(0);
        }
    }
}

void socketWatcher(Helper& h) {
    for (;;) {
        std::this_thread::sleep_for(kSocketCheck);
        struct stat st {};
        if (::stat(h.socketPath.c_str(), &st) == 0 && st.st_ino == h.socketInode) continue;
        std::size_t count;
        {
            Guard held(Helper::lock);
            count = h.sessions.size();
        }
        log(Level::error, "socket %s was replaced by another helper; ending %ld unreachable sessions and leaving",
            h.socketPath.c_str(), static_cast<long>(count));
        Guard held(Helper::lock);
        std::vector<std::shared_ptr<Session>> snapshot;
        for (auto& [id, s] : h.sessions) snapshot.push_back(s);
        for (auto& s : snapshot) {
            if (!s->exited) endProcess(*s);
            forget(h, s);
        }
        h.sessions.clear();
        held.unlock();
        leave(0);
    }
}

}  // namespace morv::helper
