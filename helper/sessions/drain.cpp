// While nobody holds a session, its thread copies the master's output into
// the session's drain file, capped near 32 MiB; a reclaim hands it back.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helper/service/helper.h"

namespace morv::helper {

using platform::Level;
using platform::log;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 65536;
constexpr std::int64_t kCap = 33554432;        // a trim starts beyond this
constexpr std::int64_t kKept = 16777216;       // a trim keeps the newest this many
constexpr std::size_t kLineWindow = 4096;      // searched for a line start
// A file that takes no more bytes (a full disk) or cannot be trimmed is
// tried again this often: not on every read, and not never.
constexpr auto kRetryPause = std::chrono::seconds(1);
// Only when a stop event could not be made: how long a wait may keep a stop
// from being noticed.
constexpr int kFallbackWaitMs = 100;
// Under a steady stream the count in "list" is brought up to date at least
// once per this many bytes; otherwise whenever the master runs dry.
constexpr std::int64_t kReportEvery = 1 << 20;

UniqueFd openDrainFile(const std::string& path) {
    return UniqueFd(open_cloexec(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
}

// Bytes written; stops early at a write that gives less than one byte,
// leaving its errno (0 for a write of nothing).
std::size_t writeAll(int fd, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = retry_eintr([&] { return ::write(fd, data + done, n - done); });
        if (w < 1) {
            if (w == 0) errno = 0;
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    return done;
}

// Copies length bytes at from to the front of the same file, in the kernel
// where it can; how many bytes were copied (errno tells why it stopped short).
off_t copyToFront(int fd, off_t from, off_t length) {
    off_t in = from, out = 0;
    while (out < length) {
        ssize_t n = ::copy_file_range(fd, &in, fd, &out, static_cast<std::size_t>(length - out), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && out == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            break;  // a file system that cannot: through a small buffer instead
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return out;
        }
    }
    std::vector<char> buf(out < length ? kReadBuffer : 0);
    while (out < length) {
        auto want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(buf.size()), length - out));
        ssize_t n = retry_eintr([&] { return ::pread(fd, buf.data(), want, in); });
        if (n <= 0 || retry_eintr([&] { return ::pwrite(fd, buf.data(), static_cast<std::size_t>(n), out); }) != n) {
            if (n == 0) errno = EIO;
            return out;
        }
        in += n;
        out += n;
    }
    return out;
}

}  // namespace

DrainThread::DrainThread() : stopEvent(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void DrainThread::askToStop() noexcept {
    std::uint64_t one = 1;
    if (stopEvent) (void)retry_eintr([&] { return ::write(stopEvent.get(), &one, sizeof one); });
}

void DrainThread::markFinished() {
    Guard held(doneLock_);
    finished_ = true;
    done_.notify_all();
}

void DrainThread::waitFinished() {
    Guard held(doneLock_);
    done_.wait(held, [&]() REQUIRES(doneLock_) { return finished_; });
}

bool DrainThread::finished() {
    Guard held(doneLock_);
    return finished_;
}

void startDrain(const std::shared_ptr<Session>& s) {
    s->draining = true;
    auto self = std::make_shared<DrainThread>();
    s->drainThread = self;
    std::thread([s, self] { drainLoop(s, self); }).detach();
}

void stopDrain(Session& s) {
    // A drain that stopped by itself may still be on its way out; waiting for
    // it keeps the promise that nothing touches the master after this.
    auto thread = s.drainThread;
    if (!s.draining && (!thread || thread->finished())) return;
    s.draining = false;
    if (thread) {
        thread->askToStop();
        // Its last act may be to take the lock.
        Helper::lock.unlock();
        thread->waitFinished();
        Helper::lock.lock();
    }
    if (s.drainThread == thread) s.drainThread.reset();
}

void drainLoop(std::shared_ptr<Session> s, std::shared_ptr<DrainThread> self) {
    UniqueFd file = openDrainFile(s->drainPath);
    if (!file) {
        log(Level::error, "drain %s: cannot open file: %s", s->id.c_str(), std::strerror(errno));
        {
            Guard held(Helper::lock);
            s->draining = false;
        }
        self->markFinished();
        return;
    }
    std::vector<char> buf(kReadBuffer);
    struct stat st {};
    std::int64_t size = ::fstat(file.get(), &st) == 0 ? st.st_size : 0;
    // Bytes read from the master that the file has not taken yet: they wait
    // at the front of buf, and the master is not read until they are in.
    std::size_t pending = 0;
    std::int64_t unreported = 0;  // in the file, not yet in `drained`
    Clock::time_point trimAgain{};
    bool stalled = false;
    {
        // What an earlier drain of this session could not write comes first.
        Guard held(Helper::lock);
        pending = std::min(s->unwritten.size(), buf.size());
        std::memcpy(buf.data(), s->unwritten.data(), pending);
        s->unwritten.erase(0, pending);
    }
    auto report = [&] {
        if (unreported == 0) return;
        Guard held(Helper::lock);
        s->drained += unreported;
        unreported = 0;
    };
    // Writes what is pending; false while the file takes no more.
    auto flush = [&] {
        std::size_t w = writeAll(file.get(), buf.data(), pending);
        int error = errno;
        size += static_cast<std::int64_t>(w);
        unreported += static_cast<std::int64_t>(w);
        std::memmove(buf.data(), buf.data() + w, pending - w);
        pending -= w;
        if (pending > 0 && !stalled) {
            log(Level::error, "drain %s: cannot write the file: %s; the program waits until it can", s->id.c_str(),
                error ? std::strerror(error) : "nothing written");
            stalled = true;
        } else if (pending == 0 && stalled) {
            log(Level::info, "drain %s: writing again", s->id.c_str());
            stalled = false;
        }
        if (size > kCap && Clock::now() >= trimAgain) {
            // The file is in append mode: its writes follow the new end by themselves.
            std::int64_t trimmed = trimDrain(*s, size);
            if (trimmed == size) {
                if (trimAgain == Clock::time_point{})
                    log(Level::error, "drain %s: cannot trim the file; the file grows until it can", s->id.c_str());
                trimAgain = Clock::now() + kRetryPause;
            } else {
                trimAgain = {};
            }
            size = trimmed;
        }
        if (unreported >= kReportEvery) report();
        return pending == 0;
    };

    const int stopFd = self->stopEvent.get();
    const int idleWait = stopFd >= 0 ? -1 : kFallbackWaitMs;
    const int retryWait = static_cast<int>(std::chrono::milliseconds(kRetryPause).count());
    if (pending) flush();
    // Reads gather in buf while the master has more at once (a terminal
    // gives a few KiB a read), and go to the file together: one write per
    // 64 KiB under a flood, at once when the flood pauses.
    while (s->draining) {
        bool readMaster = !stalled && pending < buf.size();
        pollfd p[2] = {{stopFd, POLLIN, 0}, {readMaster ? s->fd.get() : -1, POLLIN, 0}};
        int ready = retry_eintr([&] { return ::poll(p, 2, 0); });
        if (ready == 0 && pending && !stalled) {
            flush();
            continue;
        }
        if (ready == 0) {
            // Nothing more right now: the count catches up before the wait.
            report();
            ready = retry_eintr([&] { return ::poll(p, 2, stalled ? retryWait : idleWait); });
        }
        if (ready < 0) {
            log(Level::error, "drain %s: %s", s->id.c_str(), std::strerror(errno));
            Guard held(Helper::lock);
            s->draining = false;
            break;
        }
        if (p[0].revents) break;  // stopDrain cleared `draining` before asking
        if (stalled) {
            flush();  // a pause has passed
            continue;
        }
        if (!p[1].revents) continue;
        ssize_t n = ::read(s->fd.get(), buf.data() + pending, buf.size() - pending);
        if (n > 0) {
            pending += static_cast<std::size_t>(n);
            if (pending == buf.size()) flush();
        } else if (n == 0 || errno == EIO) {
            if (pending) flush();
            {
                Guard held(Helper::lock);
                s->drained += std::exchange(unreported, 0);
                s->eof = true;
                s->draining = false;
            }
            log(Level::info, "drain %s: end of output", s->id.c_str());
            break;
        } else if (errno != EAGAIN && errno != EINTR) {
            log(Level::error, "drain %s: %s", s->id.c_str(), std::strerror(errno));
            Guard held(Helper::lock);
            s->draining = false;
            break;
        }
    }
    // What was read goes to the file if it can, before the drain lets go.
    if (pending && !stalled) flush();
    {
        Guard held(Helper::lock);
        s->drained += unreported;
        // Kept for the reclaim, or for the next drain to write first.
        s->unwritten.insert(0, buf.data(), pending);
    }
    file.reset();
    self->markFinished();
}

// Keeps the newest part of the file, from a line start when one is near:
// the kernel copies it to the front of the same file, which is then cut to
// its length, so no new file is made and no 16 MiB pass through this
// process's memory. The cap makes the file at least twice the part kept,
// so the two ranges never overlap, and the copy overwrites blocks the file
// already has: a full disk does not stop it.
std::int64_t trimDrain(Session& s, std::int64_t runningSize) {
    UniqueFd io(open_cloexec(s.drainPath.c_str(), O_RDWR));
    struct stat st {};
    if (!io || ::fstat(io.get(), &st) != 0) return runningSize;
    if (st.st_size <= kKept) return runningSize;
    std::int64_t from = st.st_size - kKept;
    char window[kLineWindow];
    ssize_t got = retry_eintr([&] { return ::pread(io.get(), window, sizeof window, static_cast<off_t>(from)); });
    if (got < 0) return runningSize;
    if (auto* nl = static_cast<char*>(std::memchr(window, '\n', static_cast<std::size_t>(got)))) from += nl - window + 1;
    std::int64_t length = st.st_size - from;
    if (length > from) return runningSize;
    off_t out = copyToFront(io.get(), static_cast<off_t>(from), static_cast<off_t>(length));
    if (out == 0) return runningSize;  // nothing overwritten: the file is as it was
    if (out < length) {
        // Only a failing disk stops a copy over blocks the file has. Its
        // front is then neither old nor new output, and a reclaim must not
        // show it as if in order: the file starts afresh, and says so.
        log(Level::error, "drain %s: trim failed (%s); the output drained so far is dropped", s.id.c_str(),
            std::strerror(errno));
        return ::ftruncate(io.get(), 0) == 0 ? 0 : runningSize;
    }
    if (::ftruncate(io.get(), static_cast<off_t>(length)) != 0) return runningSize;
    log(Level::info, "drain %s: trimmed to %ld bytes", s.id.c_str(), static_cast<long>(length));
    return length;
}

}  // namespace morv::helper
