// Starting programs: what the child gets (its streams, its signals, its
// descriptors, its session, its directory) and what the parent hears when it
// could not be run. The children are real programs (sh, cat), their answers
// read with deadlines.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/base/clock.h"
#include "common/base/fd.h"
#include "common/base/spawn.h"
#include "support/agent_harness.h"

using namespace morv;
using morv::test::TempDir;
using morv::test::write_file;
using namespace std::chrono_literals;

namespace {

struct Pipe {
    UniqueFd r, w;
    Pipe() {
        int p[2];
        EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
        r.reset(p[0]);
        w.reset(p[1]);
    }
};

// Everything until end of file, or what came within 10 s.
std::string read_all(int fd) {
    std::string out;
    std::uint64_t deadline = now_ms() + 10000;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

int wait_status(pid_t pid) {
    int status = 0;
    retry_eintr([&] { return ::waitpid(pid, &status, 0); });
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs sh -c script with its standard output on a pipe; the output and the
// exit status.
struct Ran {
    Spawned started;
    std::string out;
    int status = -1;
};
Ran run_sh(const std::string& script, SpawnPlan plan = {}) {
    Pipe out;
    std::vector<std::string> words{"/bin/sh", "-c", script};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    plan.argv = argv.data();
    plan.stdio[1] = out.w.get();
    Ran r;
    r.started = spawn(plan);
    out.w.reset();
    r.out = read_all(out.r.get());
    if (r.started.ok() && !plan.detach) r.status = wait_status(r.started.pid);
    return r;
}

}  // namespace

TEST(Spawn, AProgramThatCannotRunIsToldWithItsErrno) {
    struct Case {
        std::vector<std::string> argv;
        bool search;
        int error;
    };
    TempDir d;
    write_file(d / "plain", "not a program\n", 0644);
    for (const Case& c : std::vector<Case>{{{"/nonexistent/x"}, false, ENOENT},
                                           {{"no-such-program-anywhere"}, true, ENOENT},
                                           {{d / "plain"}, false, EACCES},
                                           {{d.path()}, false, EACCES}}) {
        SCOPED_TRACE(c.argv[0]);
        std::vector<std::string> words = c.argv;
        std::vector<char*> argv{words[0].data(), nullptr};
        for (bool detach : {false, true}) {
            SpawnPlan plan;
            plan.argv = argv.data();
            plan.search_path = c.search;
            plan.detach = detach;
            Spawned s = spawn(plan);
            EXPECT_FALSE(s.ok());
            EXPECT_EQ(s.error, c.error) << std::strerror(s.error);
            ASSERT_NE(s.step, nullptr);
            EXPECT_STREQ(s.step, "exec");
        }
    }
    // A failed child is reaped by spawn itself.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    SpawnPlan in_nowhere;
    in_nowhere.dir = "/nonexistent";
    Ran r = run_sh("echo ran", in_nowhere);
    EXPECT_FALSE(r.started.ok());
    EXPECT_STREQ(r.started.step, "chdir");
    EXPECT_EQ(r.out, "");
}

TEST(Spawn, TheChildGetsItsStreamsItsDirectoryAndNothingElse) {
    // A descriptor left open without close-on-exec reaches the program
    // unless only the streams are to.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray);
    std::string probe = "[ -e /proc/self/fd/" + std::to_string(stray.get()) + " ] && echo open || echo closed; pwd";
    EXPECT_EQ(run_sh(probe).out, "open\n" + std::string(std::filesystem::current_path()) + "\n");
    SpawnPlan only;
    only.close_others = true;
    only.dir = "/";
    Ran r = run_sh(probe, only);
    EXPECT_TRUE(r.started.ok());
    EXPECT_EQ(r.out, "closed\n/\n");
    EXPECT_EQ(r.status, 0);

    // Streams given as each other's numbers still land where asked: here
    // the output pipe is moved to 0 first, and 0 becomes 1.
    Pipe out, in;
    int saved0 = ::dup(0), saved1 = ::dup(1);
    ASSERT_EQ(::dup2(out.w.get(), 0), 0);
    ASSERT_EQ(::dup2(in.r.get(), 1), 1);
    std::vector<std::string> words{"/bin/cat"};
    std::vector<char*> argv{words[0].data(), nullptr};
    SpawnPlan swap;
    swap.argv = argv.data();
    swap.stdio[0] = 1;  // the input pipe
    swap.stdio[1] = 0;  // the output pipe
    Spawned s = spawn(swap);
    ::dup2(saved0, 0);
    ::dup2(saved1, 1);
    ::close(saved0);
    ::close(saved1);
    ASSERT_TRUE(s.ok());
    in.r.reset();
    out.w.reset();
    ASSERT_EQ(::write(in.w.get(), "swap\n", 5), 5);
    in.w.reset();
    EXPECT_EQ(read_all(out.r.get()), "swap\n");
    EXPECT_EQ(wait_status(s.pid), 0);
}

TEST(Spawn, SignalsStartAtTheirDefaultsAndUnblocked) {
    struct sigaction ignore {}, old_term {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ignore, &old_term);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &block, &old_mask);
    Ran r = run_sh("grep -E '^Sig(Ign|Blk)' /proc/self/status");
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    // The C library keeps the signals below SIGRTMIN for itself and lets no
    // program set them, so they stay as whoever started the test left them
    // (GNU make, for one, ignores them). Every other signal is checked.
    std::uint64_t reserved = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig) reserved |= std::uint64_t{1} << (sig - 1);
    std::istringstream lines(r.out);
    std::string name, mask;
    std::vector<std::string> seen;
    while (lines >> name >> mask) {
        seen.push_back(name);
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & ~reserved, 0u) << name << " " << mask;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"SigBlk:", "SigIgn:"})) << r.out;
}

TEST(Spawn, ADetachedProgramIsNobodysChildInASessionOfItsOwn) {
    SpawnPlan plan;
    plan.detach = true;
    Ran r = run_sh("echo $$ $PPID $(cut -d' ' -f6 /proc/$$/stat)", plan);
    ASSERT_TRUE(r.started.ok());
    std::istringstream words(r.out);
    long pid = 0, ppid = 0, sid = 0;
    words >> pid >> ppid >> sid;
    EXPECT_EQ(pid, r.started.pid);
    EXPECT_NE(ppid, ::getpid());
    EXPECT_NE(sid, ::getsid(0));
    EXPECT_NE(sid, pid) << "the middle child leads the session, so the program cannot take a terminal";
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the middle child is reaped";
}

namespace {

int wait_for_go(void* arg) {
    char b;
    ssize_t n = retry_eintr([&] { return ::read(*static_cast<int*>(arg), &b, 1); });
    return n == 1 ? 0 : ECANCELED;
}

}  // namespace

// A start that waits for a go comes back at once; a failed exec is then said
// on the program's standard error.
TEST(Spawn, AStartThatWaitsForAGoReturnsAtOnceAndSaysItsFailureItself) {
    for (bool runs : {true, false}) {
        SCOPED_TRACE(runs);
        Pipe go, err;
        std::vector<std::string> words{runs ? "/bin/echo" : "/nonexistent/prog", "started"};
        std::vector<char*> argv{words[0].data(), words[1].data(), nullptr};
        int go_fd = go.r.get();
        SpawnPlan plan;
        plan.argv = argv.data();
        plan.stdio[1] = err.w.get();
        plan.stdio[2] = err.w.get();
        plan.prepare = wait_for_go;
        plan.prepare_arg = &go_fd;
        plan.wait_for_exec = false;
        plan.say_prefix = "morv: ";
        Spawned s = spawn(plan);
        ASSERT_TRUE(s.ok());
        err.w.reset();
        go.r.reset();
        ASSERT_EQ(::write(go.w.get(), "g", 1), 1);
        EXPECT_EQ(read_all(err.r.get()), runs ? "started\n"
                                              : "morv: cannot run /nonexistent/prog: No such file or directory\r\n");
        EXPECT_EQ(wait_status(s.pid), runs ? 0 : 127);
    }
}

TEST(Spawn, WhatRunsInsteadOfAProgramDoesNotKeepTheParentWaiting) {
    // It goes on only once spawn has come back: a spawn that waited for it
    // would see it give up first.
    static Pipe* out;
    static Pipe* go;
    Pipe o, g;
    out = &o;
    go = &g;
    SpawnPlan plan;
    plan.detach = true;
    plan.instead = [](void*) {
        pollfd p{go->r.get(), POLLIN, 0};
        const char* said = ::poll(&p, 1, 10000) == 1 ? "went on\n" : "gave up\n";
        (void)!::write(out->w.get(), said, std::strlen(said));
    };
    Spawned s = spawn(plan);
    EXPECT_TRUE(s.ok());
    ASSERT_EQ(::write(g.w.get(), "g", 1), 1);
    o.w.reset();
    EXPECT_EQ(read_all(o.r.get()), "went on\n");
}
