#include "agent/base/ssh_agent_socket.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/base/paths.h"
#include "common/base/fd.h"

namespace morv {

namespace {

constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// A connection is attempted without waiting: a listener whose queue is full
// still counts as there, and nothing here can hang on a stuck agent.
bool socket_answers(const char* path) noexcept {
    if (std::strlen(path) > kMaxSocketPath) return false;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    int rc = retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); });
    return rc == 0 || errno == EAGAIN || errno == EINPROGRESS || errno == EALREADY;
}

// Only a link of our own is handed to sessions: under /tmp anybody could have
// put one there first, leading to an agent of theirs.
bool link_is_ours(const char* path) noexcept {
    struct stat st {};
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

void ssh_agent_link_path(FixedText<1100>& out) noexcept {
    out.format("%s/ssh-agent.sock", g_paths.state_dir.c_str());
    if (out.size() > kMaxSocketPath) {
        out.format("/tmp/morv-agent-%u-%08lx.ssh-agent", static_cast<unsigned>(::getuid()),
                   static_cast<unsigned long>(state_dir_hash(g_paths.state_dir.view())));
    }
}

void point_ssh_agent_link() noexcept {
    const char* given = std::getenv("SSH_AUTH_SOCK");
    if (!given || !*given) return;
    // The link is made to the socket itself: SSH_AUTH_SOCK may be the link
    // (a relay started inside a session), which must never point at itself.
    char target[PATH_MAX];
    if (!::realpath(given, target) || !socket_answers(target)) return;
    FixedText<1100> link;
    ssh_agent_link_path(link);
    FixedText<PATH_MAX> current;
    ssize_t n = ::readlink(link.c_str(), current.raw(), PATH_MAX - 1);
    if (n > 0) {
        current.commit(static_cast<std::size_t>(n));
        if (current == std::string_view(target)) return;
    }
    FixedText<1200> fresh;
    fresh.format("%s.%ld.tmp", link.c_str(), static_cast<long>(::getpid()));
    ::unlink(fresh.c_str());
    if (::symlink(target, fresh.c_str()) != 0) return;
    if (::rename(fresh.c_str(), link.c_str()) != 0) ::unlink(fresh.c_str());
}

bool ssh_agent_link_live() noexcept {
    FixedText<1100> link;
    ssh_agent_link_path(link);
    return link_is_ours(link.c_str()) && socket_answers(link.c_str());
}

}  // namespace morv
