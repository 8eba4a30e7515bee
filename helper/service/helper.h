// The one helper object of the process, and the operations that the service
// and the session code call on each other.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

using Guard = std::unique_lock<std::mutex>;

// Directory of a socket path, where its lock file and drain files lie.
std::string socketDirectory(const std::string& socketPath);
// The drain file of a session: the same for every helper of the socket path.
std::string drainPathFor(const std::string& socketPath, const std::string& id);
// A session id names a file directly in the socket's directory.
bool usableId(const std::string& id);

struct Helper {
    explicit Helper(std::string path);
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    const std::string socketPath;  // the --socket path
    std::mutex lock;              // guards everything below that changes
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    std::map<const Connection*, std::shared_ptr<Connection>> connections;
    std::shared_ptr<Connection> handingOffTo;  // the newer helper being handed to, or none
    platform::ExitWatch exitWatch;                   // exit watches of every session's program
    const std::optional<std::string> ownTeam;  // code-signing team, none when unsigned
    std::uint64_t socketInode = 0;             // of the bound socket; set before the watchers start
    // Told whenever a session or a connection leaves its table, so that the
    // idle watch sleeps while there is no chance of being idle.
    std::condition_variable_any tablesChanged;

    std::string drainPath(const std::string& id) const { return drainPathFor(socketPath, id); }

    // Start-up and the accept loop; never returns.
    [[noreturn]] void run(bool takeOverFlag);
    bool peerIsAllowed(int socket) const;
};

// Start-up failure: the message at fault level, exit status 1.
[[noreturn]] void fatal(const std::string& message);
// Ends the process at once: other threads may be anywhere, so nothing of
// the process is torn down on the way out.
[[noreturn]] void leave(int status);

// ---- held sessions (all with lock held) ----
void watchExit(Helper& h, Session& s);
void exitWatcher(Helper& h);
void endProcess(const Session& s);
// Releases and retakes the lock while a drain stops.
void forget(Helper& h, const std::shared_ptr<Session>& s, Guard& held);

// ---- drains ----
void startDrain(Helper& h, const std::shared_ptr<Session>& s);
void stopDrain(Session& s, Guard& held);
void drainLoop(Helper& h, std::shared_ptr<Session> s, std::shared_ptr<DrainThread> self);
std::int64_t trimDrain(Session& s, UniqueFd& file, std::int64_t runningSize);

// ---- connections ----
void serveConnection(Helper& h, std::shared_ptr<Connection> c);
void connectionEnded(Helper& h, const std::shared_ptr<Connection>& c);

// ---- handoff and leaving by itself ----
// The sessions of the helper that holds the socket path, or none.
std::optional<std::vector<std::shared_ptr<Session>>> takeOver(const std::string& socketPath);
void idleWatcher(Helper& h);
void socketWatcher(Helper& h);

}  // namespace morv::helper
