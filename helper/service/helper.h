// The one helper object of the process, and the operations that the service
// and the session code call on each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/base/fd.h"
#include "helper/platform/platform.h"
#include "helper/sessions/session.h"

namespace morv::helper {

// One client connection; its identity is the key of Helper::connections.
struct Connection {
    explicit Connection(UniqueFd s) : socket(std::move(s)) {}
    UniqueFd socket;
};

// Directory of a socket path, where its lock file and drain files lie.
std::string socketDirectory(const std::string& socketPath);
// The drain file of a session: the same for every helper of the socket path.
std::string drainPathFor(const std::string& socketPath, const std::string& id);
// A session id names a file directly in the socket's directory.
bool usableId(const std::string& id);

// The one helper of the process. Its `lock` (HelperLock::lock) guards the
// tables, the handoff state and every session's changing fields.
struct Helper : HelperLock {
    explicit Helper(std::string path);
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    const std::string socketPath;  // the --socket path
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions GUARDED_BY(lock);
    std::map<const Connection*, std::shared_ptr<Connection>> connections GUARDED_BY(lock);
    std::shared_ptr<Connection> handingOffTo GUARDED_BY(lock);  // the newer helper being handed to, or none
    platform::ExitWatch exitWatch;              // exit watches of every session's program
    const std::optional<std::string> ownTeam;   // code-signing team, none when unsigned
    std::uint64_t socketInode = 0;              // of the bound socket; set before the watchers start
    // Told whenever a session or a connection leaves its table, so that the
    // idle watch sleeps while there is no chance of being idle.
    std::condition_variable_any tablesChanged;

    std::string drainPath(const std::string& id) const { return drainPathFor(socketPath, id); }

    // Start-up and the accept loop; never returns.
    [[noreturn]] void run(bool takeOverFlag);
    bool peerIsAllowed(int socket) const;
};

// Start-up failure: the message at fault level, exit status 1.
[[noreturn]] void failStartup(const std::string& message);
// Ends the process at once: other threads may be anywhere, so nothing of
// the process is torn down on the way out.
[[noreturn]] void leave(int status);

// ---- held sessions ----
void watchExit(Helper& h, Session& s) REQUIRES(Helper::lock);
void exitWatcher(Helper& h) EXCLUDES(Helper::lock);
void endProcess(const Session& s);
// Lets go of the lock, and takes it again, while a drain stops: the
// tables may have changed when it returns.
void forget(Helper& h, const std::shared_ptr<Session>& s) REQUIRES(Helper::lock);

// ---- drains ----
void startDrain(const std::shared_ptr<Session>& s) REQUIRES(Helper::lock);
// Lets go of the lock, and takes it again, while the drain thread ends.
void stopDrain(Session& s) REQUIRES(Helper::lock);
void drainLoop(std::shared_ptr<Session> s, std::shared_ptr<DrainThread> self) EXCLUDES(Helper::lock);
std::int64_t trimDrain(Session& s, std::int64_t runningSize) EXCLUDES(Helper::lock);

// ---- connections ----
void serveConnection(Helper& h, std::shared_ptr<Connection> c) EXCLUDES(Helper::lock);
void connectionEnded(Helper& h, const std::shared_ptr<Connection>& c) EXCLUDES(Helper::lock);

// ---- handoff and leaving by itself ----
// The sessions of the helper that holds the socket path, or none.
std::optional<std::vector<std::shared_ptr<Session>>> takeOver(const std::string& socketPath);
void idleWatcher(Helper& h) EXCLUDES(Helper::lock);
void socketWatcher(Helper& h) EXCLUDES(Helper::lock);

}  // namespace morv::helper
