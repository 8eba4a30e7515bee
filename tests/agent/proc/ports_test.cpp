// Listening ports of sessions on real pseudo-terminals, with real servers
// inside and outside of them.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <set>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "agent/proc/listen_server.h"
#include "agent/proc/ports.h"
#include "agent/proc/program.h"
#include "common/base/fd.h"
#include "support/agent_harness.h"

using namespace morv::test;
using morv::PortList;
using morv::PortScanner;

namespace {

// Takes the first count entries of ports; whatever lies behind them in the container is not part
// of the result and would spoil the comparisons.
std::vector<int> ports_of(const PortList& list) { return {list.ports.begin(), list.ports.begin() + list.count}; }

// std::unique drops equal neighbours and nothing else, so the sort has to come first: {9, 5, 9}
// becomes {5, 9, 9} and then {5, 9}.
std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// A shell script run as the controlling process of its own pseudo-terminal,
// the way the daemon runs a session. Every process left in its terminal
// session is killed at the end.
class PtySession {
public:
    // The slave end becomes the three standard streams of the shell, and setsid -c makes the
    // terminal on standard input the controlling one. The parent's copy of the slave is closed
    // once the shell has its own.
    PtySession(const std::string& script, std::vector<std::string> env) {
        int master = -1, slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
        master_.reset(master);
        // openpty leaves close-on-exec unset. Without this the shell and its servers could inherit
        // the master, and closing it here would then not hang up the terminal.
        morv::set_cloexec(master);
        // setsid execs in place when it does not lead a process group, so the pid of shell_ is
        // also the pid of bash and the id of the new session. The destructor's search depends on
        // that.
        shell_ = Process::spawn({"setsid", "-c", "bash", "-c", script}, env, false, slave, slave, slave);
        ::close(slave);
    }
    // Finds what is left by session id rather than by parent, so orphans are caught too. The shell
    // itself is skipped and stays with shell_, which is destroyed after this body. A server that
    // moved to a session of its own is not found here; the guard taken by Servers::report() kills
    // it.
    ~PtySession() {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            // Skips entries such as "self", on which std::stoi would throw.
            if (name[0] < '0' || name[0] > '9') continue;
            const pid_t pid = std::stoi(name);
            // A process that ended since the directory was read makes getsid give -1, which does
            // not match the shell's pid.
            if (pid != shell_.pid() && ::getsid(pid) == shell_.pid()) ::kill(pid, SIGKILL);
        }
    }
    pid_t shell_pid() const { return shell_.pid(); }
    int master() const { return master_.get(); }

    std::vector<int> scan(bool with_terminal = true) {
        return ports_of(scanner_.scan_listening_ports(with_terminal ? master() : -1, shell_pid()));
    }
    // The children-list way with this session's memo, as the daemon scans.
    std::vector<int> scan_down() {
        return ports_of(scanner_.scan_session_ports(master(), shell_pid(), memo_, {}));
    }
    const morv::PortScanMemo& memo() const { return memo_; }
    bool quiet() const { return scanner_.session_quiet(memo_); }
    // Every task of the memo off the processors, blocked where its wait
    // channel says. A task's counters move only when it is switched out or
    // the clock ticks: one on a processor, or waiting for one, can look
    // quiet for a moment and then run.
    bool asleep() const {
        for (int i = 0; i < memo_.task_count; ++i) {
            const auto& t = memo_.tasks[static_cast<std::size_t>(i)];
            const std::string task = "/proc/" + std::to_string(t.pid) + "/task/" + std::to_string(t.tid);
            const std::string wchan = read_file(task + "/wchan");
            if (wchan.empty() || wchan == "0") return false;
        }
        return true;
    }
    void type(const std::string& line) { ASSERT_EQ(::write(master(), line.data(), line.size()), (ssize_t)line.size()); }

private:
    // Members are destroyed in reverse order, so shell_ goes before the master is closed.
    morv::UniqueFd master_;
    Process shell_;
    PortScanner scanner_;
    morv::PortScanMemo memo_;
};

// Makes this test process adopt the orphans of the sessions it starts, as the
// daemon does; the adopted ones that have ended are reaped on the way out.
class Adopting {
public:
    // With this flag the kernel hands orphaned descendants to this process instead of to init. It
    // has to be set before the session starts, or an early orphan would end up elsewhere.
    Adopting() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Adopting() {
        // waitpid gives 0 when the remaining children still run and -1 when there are none; both
        // end the loop, so this does not block. The tests declare Adopting first, so it is
        // destroyed after the sessions and guards have sent their kills.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
};

// Runs kinds of listeners through the server script, reporting to out.
struct Servers {
    // The order of the members matters: serve is built from dir, and guards, being last, is
    // destroyed first, so the servers are killed before their directory object goes.
    TempDir dir;
    std::string serve = install_listen_server(dir);
    std::vector<ServerGuard> guards;

    // The slash binds tighter than the plus, so each path is joined before the variable's name is
    // put in front of it.
    std::vector<std::string> env() const { return {"SERVE=" + serve, "OUT=" + dir / "out", "OUT2=" + dir / "out2"}; }
    // Returns once the server has its sockets open, because the script writes its report after
    // opening them. At the deadline it records a failure and gives an empty report with pid -1,
    // for which no guard is made.
    ServerInfo report(const std::string& file = "out") {
        auto info = server_report(dir / file);
        if (!info) {
            ADD_FAILURE() << "no report in " << dir / file;
            return {};
        }
        // The guard is taken before the error is checked: a server that failed to open a socket
        // still reports, then keeps sleeping until it is killed.
        guards.emplace_back(info->pid);
        EXPECT_EQ(info->error, "");
        return *info;
    }
};

// Opens the listener in the test process itself, outside the sessions under test. The port stays 0
// in the zeroed address, so the kernel picks a free one. The caller owns the descriptor.
int listen_outside() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
}

int port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes in network byte order: 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(ListeningPorts, ServersOfTheSessionAtAnyDepth) {
    struct Case {
        const char* what;
        const char* script;
    };
    // The closing ":" gives each bash something left to do, so it cannot replace itself with its
    // last command and the nesting is real. In the third case the subshell ends as soon as the
    // server is in the background, leaving it without its parent but still on the terminal.
    const Case cases[] = {
        {"started by the shell", "python3 \"$SERVE\" \"$OUT\" tcp4 & wait"},
        {"started by a script the shell runs", "bash -c 'bash -c \"python3 \\\"$SERVE\\\" \\\"$OUT\\\" tcp6; :\"; :'; :"},
        {"still on the terminal after its parent went", "(python3 \"$SERVE\" \"$OUT\" tcp4 &); sleep 100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Servers servers;
        PtySession session(c.script, servers.env());
        ServerInfo info = servers.report();
        EXPECT_EQ(session.scan(), info.listening);
    }
}

TEST(ListeningPorts, EachPortOnceInAscendingOrder) {
    Servers servers;
    // Seven kinds make seven entries in the report but nine sockets, since each dual opens two on
    // one port and reports it once.
    PtySession session("python3 \"$SERVE\" \"$OUT\" tcp4 tcp6 dual tcp4 dual tcp6 tcp4 & wait", servers.env());
    ServerInfo info = servers.report();
    ASSERT_EQ(info.listening.size(), 7u);
    // A tcp4 and a tcp6 listener may get the same number by chance, so the expected list is freed
    // of duplicates as well.
    EXPECT_EQ(session.scan(), sorted(info.listening));
}

TEST(ListeningPorts, AtMostThirtyTwo) {
    Servers servers;
    std::string kinds;
    // Even numbers add tcp4 and odd ones tcp6, 20 of each, which is 8 more than the scan may
    // return.
    for (int i = 0; i < 40; ++i) kinds += i % 2 ? " tcp6" : " tcp4";
    PtySession session("python3 \"$SERVE\" \"$OUT\"" + kinds + " & wait", servers.env());
    ServerInfo info = servers.report();
    std::vector<int> found = session.scan();
    ASSERT_EQ(found.size(), 32u);
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
    EXPECT_EQ(sorted(found).size(), 32u) << "no duplicates";
    // Which 32 of the ports are kept is left open; each one found just has to be one that the
    // server opened.
    const std::set<int> opened(info.listening.begin(), info.listening.end());
    for (int port : found) EXPECT_TRUE(opened.count(port)) << port;
}

TEST(ListeningPorts, OnlyListeningTcpSocketsCount) {
    // Nothing accepts on this listener. The kernel completes the server's connection from the
    // backlog, so the connect kind does not hang.
    morv::UniqueFd outside(listen_outside());
    Servers servers;
    PtySession session(
        "python3 \"$SERVE\" \"$OUT\" udp conn connect:" + std::to_string(port_of(outside.get())) + " tcp4 & wait",
        servers.env());
    ServerInfo info = servers.report();
    ASSERT_EQ(info.listening.size(), 1u);
    EXPECT_EQ(session.scan(), info.listening) << "udp, connected and accepted sockets are not listeners";
}

TEST(ListeningPorts, ListenersOfOtherSessionsAndOfNoSessionAreNotListed) {
    Servers ours, theirs, nobody;
    PtySession session("python3 \"$SERVE\" \"$OUT\" tcp4 & wait", ours.env());
    PtySession other("python3 \"$SERVE\" \"$OUT\" tcp4 & wait", theirs.env());
    Process loose = Process::spawn({"python3", nobody.serve, nobody.dir / "out", "tcp4"});
    // All three reports are awaited before the first scan. Otherwise a foreign listener could be
    // missing from the result merely because it was not open yet.
    ServerInfo mine = ours.report(), foreign = theirs.report(), unattached = nobody.report();
    EXPECT_EQ(session.scan(), mine.listening);
    EXPECT_EQ(other.scan(), foreign.listening);
}

TEST(ListeningPorts, AProcessThatLeftTheSessionIsNotCounted) {
    Servers servers;
    // setsid -f forks and returns at once, so the first server runs in a new session while the
    // shell goes on to start the second one.
    PtySession session("setsid -f python3 \"$SERVE\" \"$OUT2\" tcp4; python3 \"$SERVE\" \"$OUT\" tcp4 & wait",
                       servers.env());
    ServerInfo gone = servers.report("out2");
    ServerInfo stayed = servers.report();
    EXPECT_EQ(session.scan(), stayed.listening);
    EXPECT_NE(gone.listening, stayed.listening);
}

TEST(ListeningPorts, WithoutTheTerminalDeviceOnlyTheShellAndItsDescendantsCount) {
    Servers servers;
    // The subshell ends after starting the first server, which is then tied to the session by its
    // terminal alone; the second server stays a child of the shell.
    PtySession session("(python3 \"$SERVE\" \"$OUT2\" tcp4 &); python3 \"$SERVE\" \"$OUT\" tcp4 & wait",
                       servers.env());
    ServerInfo orphan = servers.report("out2");
    ServerInfo child = servers.report();
    EXPECT_EQ(session.scan(true), sorted({orphan.listening[0], child.listening[0]}));
    EXPECT_EQ(session.scan(false), child.listening);
}

TEST(ListeningPorts, AServerThatStopsIsDropped) {
    Servers servers;
    PtySession session("python3 \"$SERVE\" \"$OUT\" dual & sleep 100000", servers.env());
    ServerInfo info = servers.report();
    EXPECT_EQ(session.scan(), info.listening);
    ::kill(info.pid, SIGKILL);
    const std::string stat = "/proc/" + std::to_string(info.pid) + "/stat";
    // A killed process may linger as a zombie until its parent reaps it. Either an empty stat or
    // the state Z after the bracketed name shows that it has ended, and its sockets are closed by
    // then.
    ASSERT_TRUE(wait_until([&] {
        std::string text = read_file(stat);
        return text.empty() || text.find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(session.scan(), std::vector<int>{});
}

// Not a check: the figure of what one status collection with a port scan
// costs among a few hundred processes, for the record.
TEST(ListeningPorts, CostOfACollectionWithAPortScan) {
    std::vector<Process> crowd;
    for (int i = 0; i < 300; ++i) crowd.push_back(Process::spawn({"sleep", "1000"}));
    Servers servers;
    PtySession session("python3 \"$SERVE\" \"$OUT\" tcp4 tcp6 & sleep 100000", servers.env());
    ServerInfo info = servers.report();
    PortScanner scanner;
    std::vector<double> micros;
    for (int i = 0; i < 30; ++i) {
        auto start = Clock::now();
        // The timed stretch asks for the foreground group and the terminal modes, describes the
        // program and scans the ports. The check of the result comes after the clock is read, so
        // it does not count.
        pid_t group = ::tcgetpgrp(session.master());
        termios modes{};
        ::tcgetattr(session.master(), &modes);
        morv::FixedText<morv::kProgramText> program;
        // tcgetpgrp gives -1 on failure; without a usable group the shell is described instead.
        morv::describe_program(group > 0 ? group : session.shell_pid(), program);
        PortList found = scanner.scan_listening_ports(session.master(), session.shell_pid());
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        EXPECT_EQ(ports_of(found), sorted(info.listening));
    }
    // Sorting puts the extremes at the ends. With 30 samples the median printed is element 15, the
    // upper of the two in the middle.
    std::sort(micros.begin(), micros.end());
    std::size_t processes = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc"))
        processes += entry.path().filename().string()[0] >= '0' && entry.path().filename().string()[0] <= '9';
    std::printf("collection with port scan, %zu processes: min %.0f us, median %.0f us, max %.0f us\n", processes,
                micros.front(), micros[micros.size() / 2], micros.back());
}

// The way down from the shell and from the adopted orphans finds what the
// full scan finds, for every shape of session.
TEST(ListeningPortsFromTheShellDown, SameAsTheFullScan) {
    struct Case {
        const char* what;
        const char* script;
        const char* report;
    };
    // In the last case python forks: the child sleeps half a second and then becomes the server,
    // while the parent calls setsid and waits. The server is thus still in the session although
    // its parent, which is alive, is not.
    const Case cases[] = {
        {"started by the shell", "python3 \"$SERVE\" \"$OUT\" tcp4 tcp6 & wait", "out"},
        {"started by a script the shell runs", "bash -c 'bash -c \"python3 \\\"$SERVE\\\" \\\"$OUT\\\" tcp6; :\"; :'; :",
         "out"},
        {"still on the terminal after its parent went", "(python3 \"$SERVE\" \"$OUT\" tcp4 &); sleep 100000", "out"},
        {"left the session", "setsid -f python3 \"$SERVE\" \"$OUT\" tcp4; sleep 100000", "out"},
        {"a child left on the terminal by a parent that left the session",
         "(python3 -c 'import os, sys, time\nif os.fork() == 0:\n    time.sleep(0.5); os.execvp(\"python3\", [\"python3\"] + "
         "sys.argv[1:])\nos.setsid(); os.wait()' \"$SERVE\" \"$OUT\" tcp4 &); sleep 100000",
         "out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Adopting adopting;
        Servers servers;
        PtySession session(c.script, servers.env());
        // Called for its effects: it waits until the listener is open and takes the guard that
        // kills a server which left the session.
        servers.report(c.report);
        const std::vector<int> full = session.scan();
        EXPECT_EQ(session.scan_down(), full);
        EXPECT_TRUE(session.memo().valid);
        EXPECT_EQ(session.scan_down(), full) << "from the memo";
    }
}

// An idle session is answered from its memo, and whatever the session does
// next is seen: a server started, an orphan left on the terminal, a server ended.
TEST(ListeningPortsFromTheShellDown, TheMemoFollowsTheSession) {
    Adopting adopting;
    Servers servers;
    // read and eval are builtins, so the idle loop is a single process, and each typed line runs
    // in the session's own shell.
    PtySession session("while read -r line; do eval \"$line\"; done", servers.env());
    EXPECT_EQ(session.scan_down(), std::vector<int>{});
    ASSERT_TRUE(session.memo().valid);
    EXPECT_EQ(session.scan_down(), std::vector<int>{});

    session.type("python3 \"$SERVE\" \"$OUT\" tcp4 &\n");
    ServerInfo child = servers.report();
    EXPECT_EQ(session.scan_down(), child.listening);

    // The subshell's end makes this server an orphan, which the test process adopts; it is no
    // longer below the shell.
    session.type("(python3 \"$SERVE\" \"$OUT2\" tcp6 &)\n");
    ServerInfo orphan = servers.report("out2");
    EXPECT_EQ(session.scan_down(), sorted({child.listening[0], orphan.listening[0]}));
    EXPECT_EQ(session.scan_down(), session.scan());

    ::kill(child.pid, SIGKILL);
    ASSERT_TRUE(wait_until([&] {
        std::string text = read_file("/proc/" + std::to_string(child.pid) + "/stat");
        return text.empty() || text.find(") Z ") != std::string::npos;
    }));
    EXPECT_EQ(session.scan_down(), orphan.listening);
}

// The memo also says whether anything of the session has run since it was
// taken: not while the shell waits for a line, but once it reads one, or once
// a child that waited wakes up.
TEST(ListeningPortsFromTheShellDown, TheMemoSaysWhetherTheSessionRan) {
    Adopting adopting;
    Servers servers;
    // The child waits for a line on this pipe; the test's end never blocks.
    TempDir dir;
    const std::string wake_path = dir / "wake";
    ASSERT_EQ(::mkfifo(wake_path.c_str(), 0600), 0);
    morv::UniqueFd wake(::open(wake_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(wake);
    std::vector<std::string> env = servers.env();
    env.push_back("WAKE=" + wake_path);
    PtySession session("while read -r line; do eval \"$line\"; done", env);
    // Asleep after the memo was taken, and not run since: then it stays
    // quiet until woken. Quiet alone could be a task that was on a
    // processor all along.
    auto settled = [&](int tasks) {
        return wait_until([&] {
            session.scan_down();
            return session.memo().task_count >= tasks && session.asleep() && session.quiet();
        });
    };
    ASSERT_TRUE(settled(1)) << "a shell waiting for a line counts as running";
    EXPECT_TRUE(session.quiet());

    session.type("true\n");
    EXPECT_TRUE(wait_until([&] { return !session.quiet(); })) << "the shell read a line";
    ASSERT_TRUE(settled(1));

    session.type("(read -r _ < \"$WAKE\"; :) &\n");
    ASSERT_TRUE(settled(2)) << "the waiting child is part of the memo";
    EXPECT_TRUE(session.quiet());
    ASSERT_EQ(::write(wake.get(), "\n", 1), 1);
    EXPECT_TRUE(wait_until([&] { return !session.quiet(); })) << "the child woke up";
}
