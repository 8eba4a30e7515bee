// A session the helper keeps: the terminal master a client passed in, the
// program on it, and what the drain, the requests and the handoff share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

#include "common/base/fd.h"
#include "common/base/mutex.h"

namespace morv::helper {

struct Connection;

// The helper's one lock, the `lock` of Helper. There is one helper per
// process; the lock is named here, before the session record, so that the
// compiler can hold every session's changing fields to it.
struct HelperLock {
    static inline Mutex lock;
};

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
    Mutex doneLock_;  // never held while the helper's lock is wanted
    std::condition_variable_any done_;
    bool finished_ GUARDED_BY(doneLock_) = false;
};

// The fixed fields are set at creation; the others are read and changed only
// with the helper's lock held, and the compiler sees to it.
struct Session {
    Session(std::string id_, UniqueFd fd_, pid_t pid_, std::string drainPath_)
        : id(std::move(id_)), fd(std::move(fd_)), pid(pid_), drainPath(std::move(drainPath_)) {}

    const std::string id;  // chosen by the client; table key and drain file stem
    UniqueFd fd;           // the terminal master; closed only by forget, once no drain reads it
    const pid_t pid;       // the program; its group is what "end" hangs up
    // The client holding it, or none (then it drains).
    std::shared_ptr<Connection> connection GUARDED_BY(HelperLock::lock);
    const std::string drainPath;  // <socket directory>/<id>.drain
    // Set with the lock held; the drain thread reads it without.
    std::atomic<bool> draining{false};
    std::shared_ptr<DrainThread> drainThread GUARDED_BY(HelperLock::lock);  // the drain last started
    // Bytes put in the drain file since hold, take-over or reclaim, trimmed ones included.
    std::int64_t drained GUARDED_BY(HelperLock::lock) = 0;
    bool exited GUARDED_BY(HelperLock::lock) = false;  // program ended, or was not running at hold
    std::int32_t status GUARDED_BY(HelperLock::lock) = 0;  // wait status from the exit watch
    bool eof GUARDED_BY(HelperLock::lock) = false;  // the master gave end of output; never drained again
    // Read from the master when the file took no more: sent by a reclaim
    // after the file's bytes, or written first by the next drain.
    std::string unwritten GUARDED_BY(HelperLock::lock);
};

}  // namespace morv::helper
