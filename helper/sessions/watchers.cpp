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

constexpr auto kIdleCheck = std::chrono::seconds(1);
constexpr auto kIdleTime = std::chrono::seconds(5);
constexpr auto kSocketCheck = std::chrono::seconds(5);

}  // namespace

void idleWatcher(Helper& h) {
    using Clock = std::chrono::steady_clock;
    // The first check of the current idle run; the clock's start while busy.
    const Clock::time_point busy{};
    Clock::time_point idleSince = busy;
    auto idle = [&]() REQUIRES(Helper::lock) { return h.sessions.empty() && h.connections.empty(); };
    Guard held(Helper::lock);
    for (;;) {
        // Nothing to count while the tables hold something: sleep until
        // they have emptied, however long that takes.
        h.tablesChanged.wait(held, idle);
        held.unlock();
        std::this_thread::sleep_for(kIdleCheck);
        held.lock();
        if (!idle()) {
            idleSince = busy;
            continue;
        }
        auto now = Clock::now();
        if (idleSince == busy) idleSince = now;
        if (now - idleSince > kIdleTime) {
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
