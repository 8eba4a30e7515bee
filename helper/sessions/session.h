// A session the helper keeps: the terminal master a client passed in, the
// program on it, and what the drain, the requests and the handoff share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "common/base/fd.h"

namespace morv::helper {

struct Connection;

// One drain thread. It runs detached; a stop is asked through an event that
// sits in its poll set beside the master, so a silent drain sleeps until
// either has something, and the one who asked waits on `done` for the end.
struct DrainThread {
    DrainThread();
    void askToStop() noexcept;   // wakes the thread; safe from any thread, any number of times
    void markFinished();         // the thread's last act
    void waitFinished();         // returns once the thread touches nothing of the session any more
    bool finished();

    UniqueFd stopEvent;          // readable once a stop has been asked
private:
    std::mutex doneLock_;        // guards finished_ only; never taken with the helper's lock wanted
    std::condition_variable done_;
    bool finished_ = false;
};

// Fields marked "lock" change only with Helper::lock held.
struct Session {
    Session(std::string id_, UniqueFd fd_, pid_t pid_, std::string drainPath_)
        : id(std::move(id_)), fd(std::move(fd_)), pid(pid_), drainPath(std::move(drainPath_)) {}

    const std::string id;           // chosen by the client; table key and drain file stem
    UniqueFd fd;                    // the terminal master; closed only by forget
    const pid_t pid;                // the program; its group is what "end" hangs up
    std::shared_ptr<Connection> connection;  // lock: the client holding it, or none (then it drains)
    const std::string drainPath;    // <socket directory>/<id>.drain
    std::atomic<bool> draining{false};       // lock to set; read by the drain thread without it
    std::shared_ptr<DrainThread> drainThread;  // lock: the drain last started
    std::int64_t drained = 0;       // lock: bytes in the drain file since hold, take-over or reclaim, trimmed ones included
    bool exited = false;            // lock: program ended, or was not running at hold
    std::int32_t status = 0;        // lock: wait status from the exit watch
    bool eof = false;               // lock: the master gave end of output; never drained again
    std::string unwritten;          // lock: read from the master when the file took no more; sent or written first
};

}  // namespace morv::helper
