// A session held through real remote-shell connections, the way the terminal
// application holds it: connect, type, lose the connection, come back and
// catch up with "since".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include "support/agent_harness.h"
#include "support/ssh_fixture.h"

using namespace morv::test;

namespace {

// An ssh connection running the relay, seen as a Connection on the test's end
// of a socket pair.
struct RemoteLink {
    std::array<int, 2> ends = socket_pair();
    Connection link{ends[0]};
    Process ssh;

    RemoteLink(const SshServer& server, const AgentDaemon& daemon) {
        ssh = server.ssh("env MORV_AGENT_DIR=" + daemon.state_dir() + " " + agent_shell_command() + " relay", ends[1], ends[1]);
        ::close(ends[1]);
    }

    static std::array<int, 2> socket_pair() {
        std::array<int, 2> sp{-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp.data()), 0);
        return sp;
    }
};

TEST(RelayOverSsh, SessionSurvivesALostConnectionAndCatchesUp) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    AgentDaemon daemon;

    std::uint64_t reached = 0;
    {
        RemoteLink first(server, daemon);
        Frame hello = first.link.request({{"op", "hello"}, {"version", 1}}, 30s);
        ASSERT_EQ(hello.json.value("pid", -1), daemon.pid()) << hello.text;
        Frame attached =
            first.link.attach({{"name", "far"}, {"new", true}, {"argv", {"/bin/sh"}}, {"env", {"PS1=$ "}}});
        ASSERT_EQ(attached.op(), "ok") << attached.text;
        first.link.send_input("echo one-$((40+2))\n");
        ASSERT_TRUE(first.link.wait_output("one-42\r\n$ "));
        reached = attached.json.value("from", std::uint64_t{0}) + first.link.output().size();
        // The connection drops without a goodbye.
        first.ssh.kill();
        first.ssh.wait();
    }

    // Meanwhile the session goes on and prints what the application misses.
    Connection local = daemon.greeted();
    ASSERT_EQ(local.attach({{"name", "far"}, {"since", reached}}).op(), "ok");
    local.send_input("echo two-$((40+3))\n");
    ASSERT_TRUE(local.wait_output("two-43\r\n$ "));
    local.close();

    RemoteLink second(server, daemon);
    ASSERT_EQ(second.link.request({{"op", "hello"}, {"version", 1}}, 30s).op(), "ok");
    Frame again = second.link.attach({{"name", "far"}, {"since", reached}});
    ASSERT_EQ(again.op(), "ok") << again.text;
    EXPECT_EQ(again.json.value("from", std::uint64_t{0}), reached);
    ASSERT_TRUE(second.link.wait_output("two-43\r\n$ "));
    EXPECT_EQ(second.link.output(), local.output());
    EXPECT_EQ(second.link.output().find("one-42"), std::string::npos);

    // Leaving in order: end of input, and the relay and ssh both end.
    second.link.shutdown_write();
    EXPECT_TRUE(second.link.wait_closed(30s));
    EXPECT_EQ(second.ssh.wait(30s), 0);
}

}  // namespace
