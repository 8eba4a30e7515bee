// Everything the helper needs from its operating system that differs between
// systems, behind one small interface. linux.cpp implements it here; another
// system gets its own file beside it and nothing else changes.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <string>
#include <sys/types.h>

#include "common/base/fd.h"
#include "common/base/mutex.h"

namespace morv::helper::platform {

// ---- log ----

enum class Level { info, error, fault };

// One line per message, written whole so that threads never interleave.
// The format is printf's; texts are logged in clear.
void log(Level level, const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3)));

// ---- exit watch ----

struct ExitEvent {
    pid_t pid;
    // Wait status as waitpid encodes it: exit code 3 is 768, death by SIGHUP is 1.
    std::int32_t status;
};

// One-shot exit notifications for processes that need not be our children,
// all delivered to one waiting thread.
class ExitWatch {
public:
    ExitWatch();
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    // False when the process does not exist or cannot be watched. Watching
    // a process already watched adds nothing: its one event serves both.
    bool watch(pid_t pid) noexcept;
    // Lets go of a process's watch, and of the system's handle for it, at
    // once: its end is then reported to nobody.
    void unwatch(pid_t pid) noexcept;
    // Blocks until a watched process has ended. Nothing on a failed wait
    // (the caller pauses before trying again); EINTR is retried inside.
    std::optional<ExitEvent> next() noexcept;

private:
    UniqueFd queue_;
    Mutex lock_;  // watch and next run on different threads
    std::unordered_map<pid_t, int> watched_ GUARDED_BY(lock_);  // pid to the system's handle for it
};

// ---- peers ----

struct PeerIdentity {
    uid_t uid;
    pid_t pid;
};

// The user and process at the other end of a connected Unix socket.
std::optional<PeerIdentity> peerIdentity(int socket) noexcept;

// The code-signing team of this program, and of another running process;
// none where the system signs no code by team.
std::optional<std::string> ownTeamIdentifier();
std::optional<std::string> teamIdentifierOfProcess(pid_t pid);

}  // namespace morv::helper::platform
