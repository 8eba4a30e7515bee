#include "common/base/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morv {

namespace {

// What the children say on the report pipe, each in one atomic write: the
// middle child of a double fork the program's pid, any child the step that
// failed and its errno. A successful exec closes the pipe and says nothing.
enum Step : int { kPid, kFork, kPrepare, kDup, kChdir, kExec };
struct Record {
    int step;
    int value;
};

const char* step_name(int step) {
    switch (step) {
        case kFork: return "fork";
        case kPrepare: return "prepare";
        case kDup: return "dup2";
        case kChdir: return "chdir";
        default: return "exec";
    }
}

void put(int fd, int step, int value) noexcept {
    Record r{step, value};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

void say(const char* s) noexcept { (void)!::write(2, s, std::strlen(s)); }

[[noreturn]] void fail(const SpawnPlan& plan, int report, int step, int e) noexcept {
    if (!plan.wait_for_exec) {
        // Nobody reads the pipe any more: the program's own standard error
        // is where the user looks.
        if (plan.say_prefix && step == kExec) {
            say(plan.say_prefix);
            say("cannot run ");
            say(plan.argv[0]);
            say(": ");
            say(std::strerror(e));
            say("\r\n");
        }
    } else {
        put(report, step, e);
    }
    ::_exit(127);
}

// Every descriptor above the standard ones closes at exec, the report pipe
// included (it is close-on-exec already).
void close_others_at_exec() noexcept {
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    rlimit lim{};
    rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
    if (top > (1u << 20)) top = 1u << 20;
    for (int fd = 3; fd < static_cast<int>(top); ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

[[noreturn]] void become_program(const SpawnPlan& plan, int report) noexcept {
    if (plan.prepare) {
        if (int e = plan.prepare(plan.prepare_arg); e != 0) fail(plan, report, kPrepare, e);
    }
    // A source that is itself one of 0, 1 and 2 is moved out of the way
    // first, so that no dup2 overwrites a stream another still needs.
    int source[3];
    for (int i = 0; i < 3; ++i) {
        source[i] = plan.stdio[i];
        if (source[i] >= 0 && source[i] <= 2 && source[i] != i) {
            source[i] = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
            if (source[i] < 0) fail(plan, report, kDup, errno);
        }
    }
    for (int i = 0; i < 3; ++i) {
        if (source[i] < 0) continue;
        int r = source[i] == i ? ::fcntl(i, F_SETFD, 0) : ::dup2(source[i], i);
        if (r < 0) fail(plan, report, kDup, errno);
    }
    if (plan.close_others) close_others_at_exec();
    if (plan.pass_fd >= 0 && plan.pass_as > 2) {
        // The report pipe keeps its place out of the way of that number.
        if (report == plan.pass_as) {
            report = ::fcntl(report, F_DUPFD_CLOEXEC, plan.pass_as + 1);
            if (report < 0) ::_exit(127);
        }
        int r = plan.pass_fd == plan.pass_as ? ::fcntl(plan.pass_as, F_SETFD, 0) : ::dup2(plan.pass_fd, plan.pass_as);
        if (r < 0) fail(plan, report, kDup, errno);
    }
    reset_signals();
    if (plan.dir && ::chdir(plan.dir) != 0) fail(plan, report, kChdir, errno);
    // What runs instead lives on in this process: the pipe must not keep the
    // parent waiting for it.
    if (!plan.argv) {
        ::close(report);
        if (plan.instead) plan.instead(plan.instead_arg);
        ::_exit(0);
    }
    char* const* envp = plan.envp ? plan.envp : environ;
    if (plan.exe_fd >= 0)
        ::fexecve(plan.exe_fd, plan.argv, envp);
    else if (plan.search_path)
        ::execvpe(plan.argv[0], plan.argv, envp);
    else
        ::execve(plan.argv[0], plan.argv, envp);
    int e = errno;
    if (e == ENOEXEC && plan.instead) {
        ::close(report);
        plan.instead(plan.instead_arg);
        ::_exit(0);
    }
    fail(plan, report, kExec, e);
}

}  // namespace

void reset_signals() noexcept {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

Spawned spawn(const SpawnPlan& plan) noexcept {
    Spawned out;
    auto failed = [&](const char* step) {
        out.error = errno;
        out.step = step;
        return out;
    };
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return failed("pipe");
    int from_child = p[0], to_parent = p[1];
    // The child's end must not be one of the streams it sets up.
    if (to_parent <= 2) {
        int moved = ::fcntl(to_parent, F_DUPFD_CLOEXEC, 3);
        ::close(to_parent);
        to_parent = moved;
        if (to_parent < 0) {
            int e = errno;
            ::close(from_child);
            errno = e;
            return failed("pipe");
        }
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(from_child);
        ::close(to_parent);
        errno = e;
        return failed("fork");
    }
    if (pid == 0) {
        ::close(from_child);
        if (plan.detach) {
            // The middle child leads a session of its own and leaves at
            // once: the program cannot gain a controlling terminal unless it
            // starts a session itself.
            ::setsid();
            pid_t program = ::fork();
            if (program < 0) {
                put(to_parent, kFork, errno);
                ::_exit(1);
            }
            if (program > 0) {
                put(to_parent, kPid, program);
                ::_exit(0);
            }
        }
        if (plan.new_session) ::setsid();
        become_program(plan, to_parent);
    }
    ::close(to_parent);
    if (plan.detach) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    } else {
        out.pid = pid;
    }
    while (plan.wait_for_exec || out.pid <= 0) {
        Record r{};
        ssize_t n;
        do {
            n = ::read(from_child, &r, sizeof r);
        } while (n < 0 && errno == EINTR);
        if (n != static_cast<ssize_t>(sizeof r)) break;
        if (r.step == kPid) {
            out.pid = r.value;
        } else {
            out.error = r.value;
            out.step = step_name(r.step);
        }
    }
    ::close(from_child);
    if (out.error == 0 && out.pid <= 0) {
        // The middle child left without a word.
        out.error = ECHILD;
        out.step = "fork";
    }
    if (out.error != 0 && !plan.detach && out.pid > 0) {
        while (::waitpid(out.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        out.pid = -1;
    }
    return out;
}

}  // namespace morv
