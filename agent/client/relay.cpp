// The relay: joins its standard input and output to the daemon's socket,
// starting the daemon first when none answers. Bytes pass through unread.
#include <array>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/base/ssh_agent_socket.h"
#include "agent/base/paths.h"
#include "agent/client/client.h"
#include "common/base/clock.h"
#include "common/base/fd.h"
#include "common/base/spawn.h"
#include "common/wire/byte_queue.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"

namespace morv {

namespace {

constexpr int kStartAttempts = 50;
constexpr long kStartPauseNs = 50L * 1000 * 1000;
constexpr std::size_t kChunk = 65536;
constexpr std::uint64_t kLastWordsMs = 1000;

void pause_50ms() {
    timespec left{0, kStartPauseNs};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

#if defined(__x86_64__)
constexpr unsigned kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kOwnMachine = EM_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned kOwnMachine = EM_RISCV;
#else
constexpr unsigned kOwnMachine = EM_NONE;  // not checked
#endif

// Whether path holds an executable for the processor this agent was built
// for. Under a user-mode emulator the path we would run may be the emulator
// itself, or (when it reports the guest's path) a file the kernel cannot run;
// either way executing it would not start a daemon.
bool runs_natively(const char* path) {
    if (kOwnMachine == EM_NONE) return true;
    UniqueFd fd(retry_eintr([&] { return ::open(path, O_RDONLY | O_CLOEXEC); }));
    if (!fd) return true;  // let the exec report it
    unsigned char head[EI_NIDENT + 4] = {};
    ssize_t n = retry_eintr([&] { return ::read(fd.get(), head, sizeof head); });
    if (n != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0) return false;
    // e_machine follows e_type; both are in the file's byte order, which for
    // every target we name is little-endian.
    unsigned machine = head[EI_NIDENT + 2] | (unsigned{head[EI_NIDENT + 3]} << 8);
    return head[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) && machine == kOwnMachine;
}

// Double fork: the daemon is in a session of its own and no child of ours, so
// it outlives this relay and the remote-shell connection that started it.
// When our own file cannot be run here, the grandchild, already a copy of
// this very program, serves as the daemon itself.
void spawn_daemon(const char* program_name, DaemonEntry serve_here) {
    FixedText<2048> exe;
    own_exe_path(exe, program_name);
    bool exec_self = runs_natively(exe.c_str());
    UniqueFd null(open_cloexec("/dev/null", O_RDWR));
    char* const args[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("daemon"), nullptr};
    SpawnPlan plan;
    plan.argv = exec_self ? args : nullptr;
    for (int& fd : plan.stdio) fd = null.get();
    plan.detach = true;
    plan.instead = [](void* entry) { (*static_cast<DaemonEntry*>(entry))(); };
    plan.instead_arg = &serve_here;
    Spawned started = spawn(plan);
    if (started.ok()) return;
    if (std::strcmp(started.step, "exec") == 0) fatal("morv-agent: cannot run %s: %s", exe.c_str(), std::strerror(started.error));
    fatal("morv-agent: cannot start the daemon: %s: %s", started.step, std::strerror(started.error));
}

UniqueFd reach_daemon(const char* program_name, DaemonEntry serve_here) {
    if (int fd = connect_agent(); fd >= 0) return UniqueFd(fd);
    // The daemon's own refusals go to /dev/null: the same checks here tell
    // the user why, instead of a daemon that did not start.
    check_state_dirs();
    if (long long owner = socket_path_blocker(); owner >= 0) fatal_socket_path_taken(static_cast<unsigned>(owner));
    spawn_daemon(program_name, serve_here);
    for (int i = 0; i < kStartAttempts; ++i) {
        pause_50ms();
        if (int fd = connect_agent(); fd >= 0) return UniqueFd(fd);
    }
    fatal("morv-agent: the daemon did not start");
}

enum class Input { Open, Ended, Shut };

// What is left toward standard output once the daemon is gone goes out in
// blocking writes; the first failure ends the attempt.
void finish(ByteQueue& to_out) {
    set_nonblocking(STDOUT_FILENO, false);
    while (to_out.pending() > 0) {
        ssize_t w = ::write(STDOUT_FILENO, to_out.head(), to_out.pending());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        to_out.consume(static_cast<std::size_t>(w));
    }
}

}  // namespace

int run_relay(const char* program_name, DaemonEntry serve_here, bool start_daemon) {
    hold_standard_descriptors();
    UniqueFd sock;
    if (!start_daemon) {
        // A reader where nothing runs: no daemon, no state directory, and
        // the client is told so apart from every other failure.
        sock.reset(connect_agent());
        if (!sock) {
            std::fprintf(stderr, "%.*s\n", static_cast<int>(kRelayNoDaemon.size()), kRelayNoDaemon.data());
            return kRelayNoDaemonExit;
        }
    }
    make_dirs(g_paths.state_dir.c_str());
    ::signal(SIGPIPE, SIG_IGN);
    // Before any frame passes: a session this connection creates, or any
    // session that runs ssh from now on, finds the agent it forwarded.
    point_ssh_agent_link();

    if (!sock) sock = reach_daemon(program_name, serve_here);
    offer_upgrade();
    set_nonblocking(sock.get());
    set_nonblocking(STDIN_FILENO);
    set_nonblocking(STDOUT_FILENO);

    ByteQueue to_daemon;
    ByteQueue to_out;
    Input input = Input::Open;
    // A client that has stopped reading may still have sent its last words
    // (a leaving run gives back its claim on the shell and closes its end
    // without waiting for the answer; ssh may pass on that its reader is
    // gone ahead of them): what its input brings until it ends, for a
    // moment at most, is delivered all the same, and what the daemon says
    // is dropped. The relay still fails in the end.
    std::uint64_t out_closed_until = 0;
    auto out_failed = [&] {
        out_closed_until = now_ms() + kLastWordsMs;
        to_out.reset();
    };
    std::array<char, kChunk> scratch;

    while (true) {
        enum Who { kIn, kSock, kOut };
        std::array<pollfd, 3> pfds{};
        std::array<Who, 3> who{};
        nfds_t n = 0;
        if (input == Input::Open && to_daemon.pending() <= kRelayBacklog) {
            pfds[n] = {STDIN_FILENO, POLLIN, 0};
            who[n++] = kIn;
        }
        short sock_events = 0;
        if (to_out.pending() <= kRelayBacklog) sock_events |= POLLIN;
        if (to_daemon.pending() > 0) sock_events |= POLLOUT;
        pfds[n] = {sock.get(), sock_events, 0};
        who[n++] = kSock;
        if (to_out.pending() > 0) {
            pfds[n] = {STDOUT_FILENO, POLLOUT, 0};
            who[n++] = kOut;
        }

        int wait_ms = -1;
        if (out_closed_until) {
            const std::uint64_t now = now_ms();
            if (now >= out_closed_until) break;
            wait_ms = static_cast<int>(out_closed_until - now);
        }
        int ready = ::poll(pfds.data(), n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }

        bool daemon_ended = false;
        for (nfds_t i = 0; i < n; ++i) {
            short re = pfds[i].revents;
            if (!re) continue;
            switch (who[i]) {
                case kIn: {
                    ssize_t r = ::read(STDIN_FILENO, scratch.data(), scratch.size());
                    if (r > 0) {
                        buf_append(to_daemon, scratch.data(), static_cast<std::size_t>(r));
                        // A keystroke leaves now, not one poll later, even
                        // while the daemon floods the other direction.
                        if (!buf_flush(to_daemon, sock.get())) daemon_ended = true;
                    } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                        input = Input::Ended;
                    }
                    break;
                }
                case kSock: {
                    if ((re & POLLOUT) && !buf_flush(to_daemon, sock.get())) daemon_ended = true;
                    if (re & (POLLIN | POLLERR | POLLHUP)) {
                        ssize_t r = ::read(sock.get(), scratch.data(), scratch.size());
                        if (r > 0) {
                            if (!out_closed_until) {
                                buf_append(to_out, scratch.data(), static_cast<std::size_t>(r));
                                if (!buf_flush(to_out, STDOUT_FILENO)) out_failed();
                            }
                        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                            daemon_ended = true;
                        }
                    }
                    break;
                }
                case kOut:
                    if (!buf_flush(to_out, STDOUT_FILENO)) out_failed();
                    break;
            }
        }

        if (input == Input::Ended && to_daemon.pending() == 0) {
            ::shutdown(sock.get(), SHUT_WR);
            input = Input::Shut;
        }
        if (daemon_ended) break;
    }
    if (out_closed_until) return 1;
    finish(to_out);
    return 0;
}

}  // namespace morv
