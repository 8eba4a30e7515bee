// Start-up: claim the socket path through the lock file beside it (or take
// the sessions over from the helper holding it), listen, start the watchers,
// and accept connections from peers that pass the check.

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "helper/service/helper.h"
#include "common/helper_wire/wire.h"

namespace morv::helper {

using platform::Level;
using platform::log;

namespace {

constexpr int kLockAttempts = 400;
constexpr auto kLockPause = std::chrono::milliseconds(25);
constexpr int kBacklog = 16;

std::string errorText() { return std::strerror(errno); }

// Creates dir and its missing parents with mode 0700; errors are left for
// bind to report.
void makeDirectories(const std::string& dir) {
    if (dir.empty()) return;
    for (std::size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        std::string prefix = dir.substr(0, pos);
        ::mkdir(prefix.c_str(), 0700);
        if (pos == std::string::npos) return;
    }
}

bool tryLock(int fd) { return retry_eintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) == 0; }

void startThread(void (*body)(Helper&), Helper& h) { std::thread(body, std::ref(h)).detach(); }

// Accept errors that say something about this moment, not about the socket:
// running out of memory, or a client that gave up early. Waiting a little
// releases resources.
bool passingAcceptError(int error) {
    return error == ECONNABORTED || error == ENOBUFS || error == ENOMEM || error == EPROTO;
}

UniqueFd spareDescriptor() { return UniqueFd(open_cloexec("/dev/null", O_RDONLY)); }

// Out of descriptors, a connection would wait in the queue until one is
// freed, and its client with it. The spare one is given up to take the
// connection and tell the client why it cannot be served.
void refuseForWantOfDescriptors(int listener, UniqueFd& spare) {
    spare.reset();
    if (UniqueFd c(retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); })); c) {
        try {
            SessionHelperWire::writeFrame({{"ok", false}, {"error", "the helper has no descriptors left"}}, -1,
                                          c.get());
        } catch (const std::exception&) {
        }
        // What the client sent is read away first: a socket closed with
        // unread bytes resets the connection, and the refusal with it.
        char scratch[512];
        while (::recv(c.get(), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        log(Level::error, "refused a connection: no descriptors left");
    }
    spare = spareDescriptor();
    // Another thread may have taken the descriptor just freed; then the
    // next client waits a little rather than the loop spinning.
    if (!spare) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Nothing may pass for a session's output but what this helper drains: the
// drain files in the socket's directory belong to no session of a helper
// that starts afresh (a helper that died left them).
void removeUnownedDrainFiles(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    long removed = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.ends_with(".drain") && !name.ends_with(".drain.tmp")) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
    if (removed) log(Level::info, "removed %ld drain files that no session owns", removed);
}

}  // namespace

Helper::Helper(std::string path)
    : socketPath(std::move(path)), ownTeam(platform::ownTeamIdentifier()) {}

std::string socketDirectory(const std::string& socketPath) {
    auto slash = socketPath.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return socketPath.substr(0, slash);
}

std::string drainPathFor(const std::string& socketPath, const std::string& id) {
    std::string dir = socketDirectory(socketPath);
    if (dir.back() != '/') dir += '/';
    return dir + id + ".drain";
}

bool usableId(const std::string& id) {
    return id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

void failStartup(const std::string& message) {
    log(Level::fault, "%s", message.c_str());
    leave(1);
}

void leave(int status) { ::_exit(status); }

void Helper::run(bool takeOverFlag) {
    ::signal(SIGPIPE, SIG_IGN);
    // Kept from the start, so that the helper's descriptors stay as many
    // once it serves.
    UniqueFd spare = spareDescriptor();
    makeDirectories(socketDirectory(socketPath));

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) failStartup("socket: " + errorText());
    auto address = SessionHelperWire::unixAddress(socketPath);
    if (!address) failStartup("socket path too long");

    std::string lockPath = socketPath + ".lock";
    // Held open, never written, for the life of the process.
    UniqueFd lockFile(retry_eintr([&] { return ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }));
    if (!lockFile) failStartup("lock: " + errorText());

    std::vector<std::shared_ptr<Session>> adopted;
    if (tryLock(lockFile.get())) {
        removeUnownedDrainFiles(socketDirectory(socketPath));
    } else {
        auto taken = takeOverFlag ? takeOver(socketPath) : std::nullopt;
        if (!taken) {
            log(Level::info, "another helper holds %s; leaving", socketPath.c_str());
            leave(0);
        }
        adopted = std::move(*taken);
        int attempt = 1;
        while (!tryLock(lockFile.get())) {
            if (attempt++ == kLockAttempts)
                failStartup("took over " + std::to_string(adopted.size()) + " sessions but the old helper did not leave");
            std::this_thread::sleep_for(kLockPause);
        }
        log(Level::info, "took over %ld sessions from the helper before this one", static_cast<long>(adopted.size()));
    }

    ::unlink(socketPath.c_str());
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        failStartup("bind: " + errorText());
    ::chmod(socketPath.c_str(), 0600);
    if (::listen(listener.get(), kBacklog) != 0) failStartup("listen: " + errorText());
    log(Level::info, "listening on %s, pid %d", socketPath.c_str(), static_cast<int>(::getpid()));
    struct stat st {};
    if (::stat(socketPath.c_str(), &st) == 0) socketInode = st.st_ino;

    startThread(exitWatcher, *this);
    {
        Guard held(Helper::lock);
        for (auto& s : adopted) {
            sessions[s->id] = s;
            watchExit(*this, *s);
            if (!s->draining && !s->eof) startDrain(s);
        }
    }
    startThread(idleWatcher, *this);
    startThread(socketWatcher, *this);

    for (;;) {
        int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if (errno == EMFILE || errno == ENFILE) {
                refuseForWantOfDescriptors(listener.get(), spare);
                continue;
            }
            if (passingAcceptError(errno)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            failStartup("accept: " + errorText());
        }
        UniqueFd socket(fd);
        if (!peerIsAllowed(socket.get())) {
            log(Level::error, "refused a connection that is not Morv");
            continue;
        }
        auto c = std::make_shared<Connection>(std::move(socket));
        {
            Guard held(Helper::lock);
            connections[c.get()] = c;
            tablesChanged.notify_all();
        }
        std::thread([this, c] { serveConnection(*this, c); }).detach();
    }
}

bool Helper::peerIsAllowed(int socket) const {
    auto peer = platform::peerIdentity(socket);
    if (!peer || peer->uid != ::getuid()) return false;
    if (!ownTeam) return true;
    auto team = platform::teamIdentifierOfProcess(peer->pid);
    return team && *team == *ownTeam;
}

}  // namespace morv::helper
