// The session table's own operations: exit watching, hanging up a session's
// programs, and forgetting a session.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "helper/service/helper.h"

namespace morv::helper {

using platform::Level;
using platform::log;

void watchExit(Helper& h, Session& s) {
    if (h.exitWatch.watch(s.pid)) return;
    s.exited = true;
    log(Level::info, "hold %s: pid %d is not running", s.id.c_str(), static_cast<int>(s.pid));
}

void exitWatcher(Helper& h) {
    for (;;) {
        auto event = h.exitWatch.next();
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        Guard held(Helper::lock);
        // Two sessions may name the same program; both have ended.
        for (auto& [id, s] : h.sessions) {
            if (s->pid != event->pid) continue;
            s->exited = true;
            s->status = event->status;
            log(Level::info, "pid %d (%s) exited, status %d", static_cast<int>(s->pid), s->id.c_str(),
                static_cast<int>(s->status));
        }
        // Those waiting for an exit ("waitExit") look again.
        h.tablesChanged.notify_all();
    }
}

void endProcess(const Session& s) {
    // getpgid(0) and kill(-1) would mean this helper, or everything.
    if (s.pid < 1) return;
    pid_t group = ::getpgid(s.pid);
    if (group >= 1)
        ::killpg(group, SIGHUP);
    else
        ::kill(s.pid, SIGHUP);
}

void forget(Helper& h, const std::shared_ptr<Session>& s) {
    stopDrain(*s);
    s->fd.reset();
    // The exit watch goes with the last session of its program, whether the
    // program has ended or not.
    const bool shared = std::any_of(h.sessions.begin(), h.sessions.end(),
                                    [&](const auto& e) { return e.second != s && e.second->pid == s->pid; });
    if (!shared) h.exitWatch.unwatch(s->pid);
    std::error_code ignored;
    std::filesystem::remove(s->drainPath, ignored);
    // The lock was let go while the drain stopped: the id may now name a
    // newer session, which must stay.
    auto it = h.sessions.find(s->id);
    if (it != h.sessions.end() && it->second == s) h.sessions.erase(it);
    h.tablesChanged.notify_all();
    log(Level::info, "forget %s", s->id.c_str());
}

}  // namespace morv::helper
