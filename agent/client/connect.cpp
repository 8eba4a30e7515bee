// Reaching the daemon's socket, shared by the relay and the api command.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/base/paths.h"
#include "agent/client/client.h"
#include "common/base/fd.h"

namespace morv {

int connect_agent() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_paths.socket_path.c_str(), g_paths.socket_path.size() + 1);
    // A Unix socket keeps no half-made connection: after an interruption the
    // connect simply starts over.
    int rc = retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); });
    if (rc != 0) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return -1;
    return fd.release();
}

void hold_standard_descriptors() noexcept {
    for (int want = 0; want <= 2; ++want) {
        if (::fcntl(want, F_GETFD) >= 0 || errno != EBADF) continue;
        // O_PATH: the slot is taken, yet reading or writing it fails with
        // EBADF just as a closed descriptor would.
        int fd = ::open("/dev/null", O_PATH);
        if (fd < 0) return;
        // Lower slots are open by now, so the placeholder lands on want.
        if (fd != want) {
            ::close(fd);
            return;
        }
    }
}

}  // namespace morv
