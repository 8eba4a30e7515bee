// While nobody holds a session, its thread copies the master's output into
// the session's drain file, capped near 32 MiB; a reclaim hands it back.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helper/service/helper.h"

namespace morv::helper {

using platform::Level;
using platform::log;

namespace {

constexpr std::size_t kReadBuffer = 65536;
constexpr int kWaitMs = 100;
constexpr std::int64_t kCap = 33554432;        // a trim starts beyond this
constexpr std::int64_t kKept = 16777216;       // a trim keeps the newest this many
constexpr std::size_t kLineWindow = 4096;      // searched for a line start
constexpr auto kStopCheck = std::chrono::milliseconds(5);

UniqueFd openDrainFile(const std::string& path) {
    return UniqueFd(
        retry_eintr([&] { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); }));
}

// Bytes written; stops early at a write that gives less than one byte.
std::size_t writeAll(int fd, const char* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = retry_eintr([&] { return ::write(fd, data + done, n - done); });
        if (w < 1) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

}  // namespace

void startDrain(Helper& h, const std::shared_ptr<Session>& s) {
    s->draining = true;
    auto self = std::make_shared<DrainThread>();
    s->drainThread = self;
    std::thread([&h, s, self] { drainLoop(h, s, self); }).detach();
}

void stopDrain(Session& s, Guard& held) {
    // A drain that stopped by itself may still be on its way out; waiting for
    // it keeps the promise that nothing touches the master after this.
    auto thread = s.drainThread;
    if (!s.draining && (!thread || thread->finished)) return;
    s.draining = false;
    held.unlock();
    while (thread && !thread->finished) std::this_thread::sleep_for(kStopCheck);
    held.lock();
    if (s.drainThread == thread) s.drainThread.reset();
}

void drainLoop(Helper& h, std::shared_ptr<Session> s, std::shared_ptr<DrainThread> self) {
    UniqueFd file = openDrainFile(s->drainURL);
    if (!file) {
        log(Level::error, "drain %s: cannot open file: %s", s->id.c_str(), std::strerror(errno));
        {
            Guard held(h.lock);
            s->draining = false;
        }
        self->finished = true;
        return;
    }
    std::vector<char> buf(kReadBuffer);
    struct stat st {};
    std::int64_t size = ::fstat(file.get(), &st) == 0 ? st.st_size : 0;

    while (s->draining) {
        pollfd p{s->fd.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, kWaitMs);
        if (ready > 0) {
            ssize_t n = ::read(s->fd.get(), buf.data(), buf.size());
            if (n > 0) {
                size += static_cast<std::int64_t>(writeAll(file.get(), buf.data(), static_cast<std::size_t>(n)));
                if (size > kCap) size = trimDrain(*s, file, size);
                Guard held(h.lock);
                s->drained += n;
            } else if (n == 0 || errno == EIO) {
                {
                    Guard held(h.lock);
                    s->eof = true;
                    s->draining = false;
                }
                log(Level::info, "drain %s: end of output", s->id.c_str());
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                log(Level::error, "drain %s: %s", s->id.c_str(), std::strerror(errno));
                Guard held(h.lock);
                s->draining = false;
                break;
            }
        }
    }
    file.reset();
    self->finished = true;
}

// Keeps the newest part of the file, from a line start when one is near.
// The kept part goes to a fresh file that replaces the old one in a single
// rename, so a short write or a crash halfway leaves the old file whole.
std::int64_t trimDrain(Session& s, UniqueFd& file, std::int64_t runningSize) {
    UniqueFd in(retry_eintr([&] { return ::open(s.drainURL.c_str(), O_RDONLY | O_CLOEXEC); }));
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0) return runningSize;
    if (st.st_size <= kKept) return runningSize;
    std::string kept(static_cast<std::size_t>(kKept), '\0');
    std::size_t got = 0;
    while (got < kept.size()) {
        ssize_t n = retry_eintr([&] {
            return ::pread(in.get(), kept.data() + got, kept.size() - got,
                           static_cast<off_t>(st.st_size - kKept + static_cast<std::int64_t>(got)));
        });
        if (n <= 0) return runningSize;
        got += static_cast<std::size_t>(n);
    }
    in.reset();
    auto nl = std::string_view(kept).substr(0, kLineWindow).find('\n');
    std::string_view part(kept);
    if (nl != std::string_view::npos) part.remove_prefix(nl + 1);

    std::string tmp = s.drainURL + ".tmp";
    UniqueFd out(retry_eintr(
        [&] { return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600); }));
    if (!out || writeAll(out.get(), part.data(), part.size()) != part.size() || ::fdatasync(out.get()) != 0 ||
        ::rename(tmp.c_str(), s.drainURL.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return runningSize;
    }
    file = std::move(out);
    auto length = static_cast<std::int64_t>(part.size());
    log(Level::info, "drain %s: trimmed to %ld bytes", s.id.c_str(), static_cast<long>(length));
    return length;
}

}  // namespace morv::helper
