// Plumbing for the benchmark driver: descriptors, deadlines, child processes
// (plain and on a pseudo-terminal), and what /proc says about a process.
// Every wait here has a deadline, and every process started is ended by pid.
#pragma once

#include "common/base/fd.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A failed step of a measurement; the measurement reports it instead of a figure.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Set by SIGINT/SIGTERM; every wait gives up when it is set, so cleanup still runs.
bool interrupted();
void install_interrupt_handlers();

// Descriptors and EINTR retries as the agent handles them.
using Fd = morv::UniqueFd;
using morv::retry_eintr;


class Deadline {
public:
    static Deadline in(std::chrono::milliseconds d) { return Deadline(Clock::now() + d); }
    bool passed() const { return Clock::now() >= at_; }
    // Milliseconds left, rounded up, for poll(); 0 once passed.
    int poll_ms() const;

private:
    explicit Deadline(Clock::time_point at) : at_(at) {}
    Clock::time_point at_;
};

void set_nonblocking(int fd);
void sleep_for(std::chrono::milliseconds d);

// Waits until fd reports one of events; false at the deadline.
bool wait_fd(int fd, short events, Deadline d);
// Writes everything to a (possibly non-blocking) descriptor before the deadline.
void write_all(int fd, std::string_view bytes, Deadline d);
// One read of at most cap bytes into out (appended); 0 at end of file, -1 when nothing is there yet.
ssize_t read_once(int fd, std::string& out, std::size_t cap);

// Environment changes for a child: NAME=value sets, a bare NAME removes.
using EnvChanges = std::vector<std::string>;

// A started process, ended (SIGTERM, then SIGKILL) and reaped by its destructor
// unless it has been waited for already.
class Child {
public:
    struct Options {
        EnvChanges env;
        int stdin_fd = -1;   // -1: /dev/null
        int stdout_fd = -1;  // -1: /dev/null
        int stderr_fd = 2;
    };
    Child() = default;
    static Child spawn(const std::vector<std::string>& argv, const Options& options);
    // The child runs in a new session with a fresh pseudo-terminal of cols x rows
    // as its controlling terminal and standard streams; master receives our end.
    static Child spawn_on_pty(const std::vector<std::string>& argv, const EnvChanges& env, int cols, int rows,
                              Fd& master);
    Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    Child& operator=(Child&& o) noexcept;
    ~Child() { end(); }

    pid_t pid() const { return pid_; }
    bool running();
    // Exit status in the shell's convention, or nullopt at the deadline.
    std::optional<int> wait(Deadline d);
    // SIGTERM, a short grace, then SIGKILL; always reaps.
    void end(std::chrono::milliseconds grace = 1000ms);

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a command to completion; its standard output is returned. Fails on a
// non-zero exit or at the deadline (the command is then ended).
std::string run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds timeout);

// A fresh private directory, removed with its content.
class TempDir {
public:
    explicit TempDir(const char* prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// ---- /proc ----

std::string proc_cmdline(pid_t pid);  // arguments joined by blanks
std::vector<pid_t> children_of(pid_t parent);
// pid and every process below it.
std::vector<pid_t> process_tree(pid_t pid);

struct Usage {
    std::uint64_t cpu_ns = 0;    // on-CPU time of all threads
    std::uint64_t cpu_ticks = 0; // utime + stime from /proc/PID/stat, in clock ticks
    std::uint64_t switches = 0;  // voluntary + involuntary context switches: how often it ran
    std::uint64_t rss_kib = 0;
    std::uint64_t pss_kib = 0;
    Usage& operator+=(const Usage& o);
};
Usage usage_of(pid_t pid);

// A descriptor that becomes readable when the process pid (not necessarily our
// child) has ended; empty where the kernel cannot give one.
Fd process_exit_fd(pid_t pid);

// Servers that daemonise themselves become our children (we are a subreaper);
// this reaps those that have ended.
void reap_orphans();
// Waits for an adopted process (not a Child) to end and reaps it; SIGKILL at the deadline.
void wait_adopted(pid_t pid, Deadline d);
// Ends every remaining descendant that was reparented to us: the safety net
// behind each peer's own shutdown.
void end_all_adopted();

}  // namespace bench
