// A mutex whose rule the compiler checks: with clang's -Wthread-safety, a
// field marked GUARDED_BY(m) read or written without m held, a function
// marked REQUIRES(m) called without it, or a lock left held on some path, is
// a compile error. Other compilers see plain std::mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define MORV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MORV_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MORV_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MORV_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MORV_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) MORV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MORV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MORV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MORV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))

namespace morv {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for its scope; it may be let go and taken again inside it
// (a condition variable's wait does that too).
class SCOPED_CAPABILITY Guard {
public:
    explicit Guard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~Guard() RELEASE() {
        if (held_) m_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void lock() ACQUIRE() {
        m_.lock();
        held_ = true;
    }
    void unlock() RELEASE() {
        m_.unlock();
        held_ = false;
    }

private:
    Mutex& m_;
    bool held_ = true;
};

}  // namespace morv
