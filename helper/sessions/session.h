// A session the helper keeps: the terminal master a client passed in, the
// program on it, and what the drain, the requests and the handoff share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "common/base/fd.h"

namespace morv::helper {

struct Connection;

// A drain thread runs detached; this is how others learn it has finished.
struct DrainThread {
    std::atomic<bool> finished{false};
};

// Fields marked "lock" change only with Helper::lock held.
struct Session {
    Session(std::string id_, UniqueFd fd_, pid_t pid_, std::string drainURL_)
        : id(std::move(id_)), fd(std::move(fd_)), pid(pid_), drainURL(std::move(drainURL_)) {}

    const std::string id;           // chosen by the client; table key and drain file stem
    UniqueFd fd;                    // the terminal master; closed only by forget
    const pid_t pid;                // the program; its group is what "end" hangs up
    std::shared_ptr<Connection> connection;  // lock: the client holding it, or none (then it drains)
    const std::string drainURL;     // <socket directory>/<id>.drain
    std::atomic<bool> draining{false};       // lock to set; read by the drain thread without it
    std::shared_ptr<DrainThread> drainThread;  // lock: the drain last started
    std::int64_t drained = 0;       // lock: bytes drained since hold, take-over or reclaim
    bool exited = false;            // lock: program ended, or was not running at hold
    std::int32_t status = 0;        // lock: wait status from the exit watch
    bool eof = false;               // lock: the master gave end of output; never drained again
};

}  // namespace morv::helper
