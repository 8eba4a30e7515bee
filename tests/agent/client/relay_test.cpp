// morv-agent relay against the real daemon: the test is the terminal
// application on the relay's standard streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/agent_harness.h"

using namespace morv::test;
using nlohmann::json;

namespace {

// A relay whose standard input and output are one end of a socket pair; the
// other end is the test's Connection, so frames are read with deadlines.
std::array<int, 2> socket_pair() {
    std::array<int, 2> sp{-1, -1};
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp.data()), 0);
    return sp;
}

std::array<int, 2> pipe_pair() {
    std::array<int, 2> p{-1, -1};
    EXPECT_EQ(::pipe2(p.data(), O_CLOEXEC), 0);
    return p;
}

// A relay whose standard input and output are one end of a socket pair; the
// other end is the test's Connection, so frames are read with deadlines.
struct Relay {
    std::array<int, 2> ends = socket_pair();
    std::array<int, 2> err = pipe_pair();
    Connection link{ends[0]};
    Process proc;

    explicit Relay(const std::vector<std::string>& env) {
        proc = Process::spawn({agent_binary(), "relay"}, env, false, ends[1], ends[1], err[1]);
        ::close(ends[1]);
        ::close(err[1]);
    }
    ~Relay() { ::close(err[0]); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Everything the relay wrote to its standard error; call once it has ended.
    std::string error_output() {
        std::string all;
        char buf[1024];
        ssize_t r;
        while ((r = ::read(err[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(r));
        return all;
    }

    Frame next() {
        auto f = link.read(10s);
        if (!f) {
            ADD_FAILURE() << "no frame from the relay";
            return Frame{};
        }
        return *f;
    }
};

// A daemon the relay started is nobody's child here: it is ended by its pid.
struct StartedDaemon {
    pid_t pid = -1;
    ~StartedDaemon() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

pid_t hello_pid(Connection& c) {
    Frame f = c.request({{"op", "hello"}, {"version", 1}}, 10s);
    EXPECT_EQ(f.op(), "ok") << f.text;
    return f.json.value("pid", -1);
}

// The relay-started daemon leaves by itself soon too, should a test die.
std::vector<std::string> relay_env(const TempDir& dir) { return {"MORV_AGENT_DIR=" + dir.path(), "MORV_AGENT_IDLE=5"}; }

TEST(Relay, FirstRelayStartsTheDaemonAndASecondUsesIt) {
    TempDir dir;
    StartedDaemon started;
    Relay first(relay_env(dir));
    started.pid = hello_pid(first.link);
    ASSERT_GT(started.pid, 0);
    EXPECT_NE(started.pid, first.proc.pid());

    Relay second(relay_env(dir));
    EXPECT_EQ(hello_pid(second.link), started.pid);

    // It serves a real session through the relay, both ways.
    Frame attached = first.link.attach({{"name", "relayed"}, {"new", true}, {"argv", {"/bin/sh"}}, {"env", {"PS1=$ "}}});
    ASSERT_EQ(attached.op(), "ok") << attached.text;
    first.link.send_input("echo relayed-$((6*7))\n");
    EXPECT_TRUE(first.link.wait_output("relayed-42")) << first.link.output();

    // The daemon is no child of the relay: it outlives it. The relay ends
    // once the daemon has answered the end of its input; what the session
    // prints meanwhile (its next prompt) is read, as a closed output would
    // rightly end the relay with a failure.
    first.link.shutdown_write();
    EXPECT_TRUE(first.link.wait_closed(10s));
    EXPECT_EQ(first.proc.wait(), 0);
    EXPECT_EQ(::kill(started.pid, 0), 0);
    EXPECT_EQ(hello_pid(second.link), started.pid);
}

TEST(Relay, ADaemonWithNoIdleTimeServesTheRelayThatStartedIt) {
    // The daemon listens before the relay connects: one that left for
    // idleness at once would lose its starter whenever the clock ticked in
    // between, so many starts are tried.
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        TempDir dir;
        StartedDaemon started;
        Relay relay({"MORV_AGENT_DIR=" + dir.path(), "MORV_AGENT_IDLE=0"});
        started.pid = hello_pid(relay.link);
        ASSERT_GT(started.pid, 0);
        relay.link.close();
        EXPECT_EQ(relay.proc.wait(), 0);
        // With its only client gone it leaves, as idle time 0 asks.
        EXPECT_TRUE(wait_until([&] { return !file_exists(dir / "agent.sock"); }, 10s));
    }
}

TEST(Relay, SocketFileWithNobodyListeningCountsAsNoDaemon) {
    TempDir dir;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir / "agent.sock").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ASSERT_TRUE(file_exists(dir / "agent.sock"));

    StartedDaemon started;
    Relay relay(relay_env(dir));
    started.pid = hello_pid(relay.link);
    EXPECT_GT(started.pid, 0);
}

TEST(Relay, DaemonThatCannotStartIsReported) {
    // The state directory lies under a plain file: nothing can be bound there.
    TempDir dir;
    write_file(dir / "file", "");
    Relay relay({"MORV_AGENT_DIR=" + (dir / "file") + "/state"});
    EXPECT_EQ(relay.proc.wait(), 1);
    EXPECT_EQ(relay.error_output(), "morv-agent: the daemon did not start\n");
}

TEST(Relay, BytesPassUnchangedBothWays) {
    AgentDaemon daemon;
    Relay relay(daemon.client_env());

    // One frame written a byte at a time, then several frames in one write.
    std::string hello = encode_frame(R"({"op":"hello","version":1})");
    for (char ch : hello) relay.link.send_raw(std::string(1, ch));
    EXPECT_EQ(relay.next().json.value("pid", -1), daemon.pid());
    relay.link.send_raw(encode_frame(R"({"op":"hello"})") + encode_frame(R"({"op":"nonsense"})") +
                        encode_frame(R"({"op":"hello"})"));
    EXPECT_EQ(relay.next().op(), "ok");
    EXPECT_EQ(relay.next().json, (json{{"op", "error"}, {"message", "unknown op"}}));
    EXPECT_EQ(relay.next().op(), "ok");

    // Every byte value, to the daemon as a checkpoint and back as output.
    ASSERT_EQ(relay.link.attach({{"name", "bytes"}, {"new", true}, {"argv", {"/bin/sleep", "60"}}}).op(), "ok");
    std::string block(1 << 20, '\0');
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i < 256 ? i : rng());
    relay.link.send({{"op", "checkpoint"}, {"n", block.size()}, {"cols", 80}, {"rows", 24}}, block);
    Frame stored = relay.link.expect_op("ok", 10s);
    EXPECT_EQ(stored.json.value("size", 0u), block.size()) << stored.text;

    relay.link.clear_output();
    ASSERT_EQ(relay.link.attach({{"name", "bytes"}, {"since", 0}}).op(), "ok");
    ASSERT_TRUE(wait_until([&] {
        relay.link.read(100ms);
        return relay.link.output().size() >= block.size();
    }, 10s));
    EXPECT_TRUE(relay.link.output() == block) << "output differs from the checkpoint";
}

TEST(Relay, EndOfInputHalfClosesAndTheRelayEndsWithTheDaemonSide) {
    AgentDaemon daemon;
    Relay relay(daemon.client_env());
    relay.link.send(json{{"op", "hello"}, {"version", 1}});
    relay.link.send(json{{"op", "list"}});
    relay.link.shutdown_write();
    // Requests written before the end are still answered.
    EXPECT_EQ(relay.next().op(), "ok");
    Frame list = relay.next();
    EXPECT_NE(list.op(), "error") << list.text;
    EXPECT_TRUE(relay.link.wait_closed());
    EXPECT_EQ(relay.proc.wait(), 0);
    // The daemon saw a plain end of input, not a failure: it serves on.
    EXPECT_EQ(daemon.greeted().hello().op(), "ok");
}

TEST(Relay, ClosedStandardOutputEndsTheRelayWithStatusOne) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
    };
    // A descriptor 1 that is not open at all must not be taken over by the
    // daemon socket, or replies would be sent back to the daemon.
    const std::vector<Case> cases = {
        {"reader gone", {agent_binary(), "relay"}},
        {"descriptor closed", {"/bin/sh", "-c", "exec " + agent_shell_command() + " relay >&-"}},
    };
    AgentDaemon daemon;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        Process relay = Process::spawn(c.argv, daemon.client_env(), false, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        ::close(out[0]);
        std::string hello = encode_frame(R"({"op":"hello","version":1})");
        EXPECT_EQ(::write(in[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
        EXPECT_EQ(relay.wait(), 1);
        ::close(in[1]);
    }
}

// rchar - wchar of a relay: bytes it has read and not yet written on, that is
// exactly what waits in its two queues.
long long relay_backlog(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    long long rchar = -1, wchar = -1;
    std::string key;
    long long value;
    while (io >> key >> value) {
        if (key == "rchar:") rchar = value;
        if (key == "wchar:") wchar = value;
    }
    return rchar - wchar;
}

long long status_kib(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    }
    return -1;
}

TEST(Relay, BlockedOutputHoldsBackTheDaemonAndResumes) {
    constexpr std::size_t kTotal = 8u << 20;
    constexpr long long kLimit = 524287;
    AgentDaemon daemon;
    Relay relay(daemon.client_env());
    relay.link.hello();
    // Its queues are empty now; what it read at start-up (libraries and the
    // like) is not relayed data.
    const long long read_ahead = relay_backlog(relay.proc.pid());
    const long long rss_before = status_kib(relay.proc.pid(), "VmRSS:");
    ASSERT_EQ(relay.link
                  .attach({{"name", "flood"},
                           {"new", true},
                           {"argv", {"/bin/sh", "-c", "head -c " + std::to_string(kTotal) +
                                                          " /dev/zero | tr '\\0' x; echo; echo END; sleep 60"}}})
                  .op(),
              "ok");

    // The test stops reading the relay; a watcher sees the flood end.
    Connection watcher = daemon.greeted();
    ASSERT_EQ(watcher.attach({{"name", "flood"}, {"mode", "watch"}}).op(), "ok");
    ASSERT_TRUE(watcher.wait_output("END", 60s));

    // With its output blocked the relay fills up to the limit and no further.
    auto backlog = [&] { return relay_backlog(relay.proc.pid()) - read_ahead; };
    ASSERT_TRUE(wait_until([&] { return backlog() > kLimit; }, 10s));
    EXPECT_LE(backlog(), kLimit + 65536);

    ASSERT_TRUE(relay.link.wait_output("END", 60s));
    const std::string& got = relay.link.output();
    EXPECT_EQ(static_cast<std::size_t>(std::count(got.begin(), got.end(), 'x')), kTotal);
    EXPECT_EQ(got.find_first_not_of('x'), kTotal);
    // Its memory never held the flood: the queues stay near the limit, also
    // while the reader takes the bytes in pieces.
    EXPECT_LT(status_kib(relay.proc.pid(), "VmHWM:") - rss_before, 4096);
}

}  // namespace

namespace {

// A listening Unix socket standing in for an ssh agent.
struct FakeAgent {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit FakeAgent(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
        EXPECT_EQ(::listen(fd, 4), 0);
    }
    ~FakeAgent() { ::close(fd); }
};

}  // namespace

// Each relay points the state directory's agent link at its SSH_AUTH_SOCK
// when that answers; otherwise the link stays as the last relay with a live
// agent left it, and it never comes to point at itself.
TEST(Relay, PointsTheAgentLinkAtTheNewestLiveAgent) {
    AgentDaemon daemon;
    TempDir socks;
    const std::string dir = std::filesystem::canonical(socks.path()).string();
    FakeAgent a(dir + "/a");
    FakeAgent b(dir + "/b");
    ASSERT_EQ(::symlink((dir + "/b").c_str(), (dir + "/to-b").c_str()), 0);
    write_file(dir + "/plain", "not a socket");
    const std::string link = daemon.state_dir() + "/ssh-agent.sock";
    struct Case {
        const char* label;
        std::string auth_sock;  // empty: no SSH_AUTH_SOCK
        std::string expect;     // the link's target afterwards
    } cases[] = {
        {"no agent, no link yet", "", ""},
        {"a live agent", dir + "/a", dir + "/a"},
        {"no agent", "", dir + "/a"},
        {"a dead agent", dir + "/gone", dir + "/a"},
        {"not a socket", dir + "/plain", dir + "/a"},
        {"the link itself", link, dir + "/a"},
        {"another agent, through a link", dir + "/to-b", dir + "/b"},
        {"the first again", dir + "/a", dir + "/a"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::vector<std::string> env = daemon.client_env();
        env.push_back(k.auth_sock.empty() ? "SSH_AUTH_SOCK" : "SSH_AUTH_SOCK=" + k.auth_sock);
        Relay relay(env);
        EXPECT_EQ(relay.link.request({{"op", "hello"}}).op(), "ok");
        EXPECT_EQ(link_target(link), k.expect);
        relay.link.shutdown_write();
        EXPECT_TRUE(relay.link.wait_closed());
        EXPECT_EQ(relay.proc.wait(), 0);
    }
}
