// The platform interface on Linux: pidfds on one epoll instance for exit
// watching, SO_PEERCRED for peers, standard error for the log.

#include "helper/platform/platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace morv::helper::platform {

namespace {

// Declared here because the installed kernel headers may predate them; the
// layout is the kernel's first version of the structure, which every later
// kernel still accepts.
struct PidfdInfo {
    std::uint64_t mask;
    std::uint64_t cgroupid;
    std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exit_code;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);
constexpr std::uint64_t kPidfdInfoExit = 1u << 3;

int pidfdOpen(pid_t pid) noexcept { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The kernel keeps a reaped process's wait status with its pidfd.
std::optional<std::int32_t> reapedStatus(int pidfd) noexcept {
    PidfdInfo info{};
    info.mask = kPidfdInfoExit;
    if (retry_eintr([&] { return ::ioctl(pidfd, kPidfdGetInfo, &info); }) != 0) return std::nullopt;
    if (!(info.mask & kPidfdInfoExit)) return std::nullopt;
    return info.exit_code;
}

// A zombie nobody has reaped yet shows its wait status as the 52nd field of
// its stat file. The command name (field 2) may hold blanks and parentheses,
// so the count starts after its last closing parenthesis.
std::optional<std::int32_t> zombieStatus(pid_t pid) noexcept {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[1024];
    for (;;) {
        ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    auto paren = text.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    // Field 3 (the state) follows ") ".
    std::size_t pos = paren + 1;
    int field = 2;
    std::string_view state, value;
    while (pos < text.size()) {
        while (pos < text.size() && text[pos] == ' ') ++pos;
        std::size_t end = text.find_first_of(" \n", pos);
        if (end == std::string::npos) end = text.size();
        ++field;
        std::string_view word(text.data() + pos, end - pos);
        if (field == 3) state = word;
        if (field == 52) {
            value = word;
            break;
        }
        pos = end;
    }
    if (state != "Z" || value.empty()) return std::nullopt;
    return static_cast<std::int32_t>(std::strtol(std::string(value).c_str(), nullptr, 10));
}

}  // namespace

// ---- log ----

void log(Level level, const char* fmt, ...) noexcept {
    static constexpr const char* kNames[] = {"info", "error", "fault"};
    std::string line = kNames[static_cast<int>(level)];
    line += ": ";
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    if (n > 0) {
        std::size_t start = line.size();
        line.resize(start + static_cast<std::size_t>(n) + 1);
        std::vsnprintf(line.data() + start, static_cast<std::size_t>(n) + 1, fmt, ap);
        line.resize(start + static_cast<std::size_t>(n));
    }
    va_end(ap);
    line += '\n';
    // One write per line; a short write on a pipe of this size would mean the
    // reader has gone, and there is nobody left to tell.
    (void)retry_eintr([&] { return ::write(STDERR_FILENO, line.data(), line.size()); });
}

// ---- exit watch ----

ExitWatch::ExitWatch() : queue_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool ExitWatch::watch(pid_t pid) noexcept {
    if (pid < 1) return false;
    Guard held(lock_);
    if (watched_.contains(pid)) return true;
    // pidfd_open gives close-on-exec descriptors by itself.
    int pidfd = pidfdOpen(pid);
    if (pidfd < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(pidfd)) << 32) |
                  static_cast<std::uint32_t>(pid);
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, pidfd, &ev) != 0) {
        ::close(pidfd);
        return false;
    }
    watched_.emplace(pid, pidfd);
    return true;
}

void ExitWatch::unwatch(pid_t pid) noexcept {
    Guard held(lock_);
    auto it = watched_.find(pid);
    if (it == watched_.end()) return;
    ::epoll_ctl(queue_.get(), EPOLL_CTL_DEL, it->second, nullptr);
    ::close(it->second);
    watched_.erase(it);
}

std::optional<ExitEvent> ExitWatch::next() noexcept {
    UniqueFd pidfd;
    pid_t pid = 0;
    while (!pidfd) {
        epoll_event ev{};
        int n = retry_eintr([&] { return ::epoll_wait(queue_.get(), &ev, 1, -1); });
        if (n != 1) return std::nullopt;
        const int fd = static_cast<int>(ev.data.u64 >> 32);
        pid = static_cast<pid_t>(ev.data.u64 & 0xffffffffu);
        Guard held(lock_);
        // A watch let go of after its event came has closed its handle:
        // the event is nobody's now.
        auto it = watched_.find(pid);
        if (it == watched_.end() || it->second != fd) continue;
        watched_.erase(it);
        pidfd.reset(fd);
    }
    // The parent may reap the process at any moment. Asking the pidfd again
    // after reading the stat file tells whether that file still belonged to
    // our zombie, and not to a newer process that was given the same pid.
    auto status = reapedStatus(pidfd.get());
    if (!status) {
        auto zombie = zombieStatus(pid);
        status = reapedStatus(pidfd.get());
        if (!status) status = zombie;
    }
    return ExitEvent{pid, status.value_or(0)};
}

// ---- peers ----

std::optional<PeerIdentity> peerIdentity(int socket) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerIdentity{cred.uid, cred.pid};
}

std::optional<std::string> ownTeamIdentifier() { return std::nullopt; }

std::optional<std::string> teamIdentifierOfProcess(pid_t) { return std::nullopt; }

}  // namespace morv::helper::platform
