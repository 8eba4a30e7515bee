// A session held through real remote-shell connections, the way the terminal
// application holds it: connect, type, lose the connection, come back and
// catch up with "since".
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <string>

#include "agent/base/paths.h"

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

    // agent: the command line of the agent to run there (the one under test
    // by default); options and env go to the ssh client.
    RemoteLink(const SshServer& server, const AgentDaemon& daemon, const std::string& agent = agent_shell_command(),
               const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {}) {
        ssh = server.ssh("env MORV_AGENT_DIR=" + daemon.state_dir() + " " + agent + " relay", ends[1], ends[1], -1,
                         options, env);
        ::close(ends[1]);
    }

    static std::array<int, 2> socket_pair() {
        std::array<int, 2> sp{-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp.data()), 0);
        return sp;
    }
};

// A throw-away ssh agent holding one key, on a socket of its own.
struct ThrowAwayAgent {
    TempDir dir;
    std::string socket = dir / "agent.sock";
    Process agent;
    std::string why_not;

    ThrowAwayAgent() {
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        agent = Process::spawn({"ssh-agent", "-D", "-a", socket}, {}, false, -1, null, null);
        ::close(null);
        if (!wait_until([&] { return file_exists(socket); })) {
            why_not = "ssh-agent did not start";
            return;
        }
        Outcome key = run_to_end({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "morv-forwarded-key", "-f",
                                  dir / "key"},
                                 {}, false, 30s);
        Outcome added = run_to_end({"ssh-add", dir / "key"}, {"SSH_AUTH_SOCK=" + socket}, false);
        if (key.status != 0 || added.status != 0) why_not = "ssh-keygen or ssh-add failed: " + key.err + added.err;
    }
};

// ssh and git inside a session use the agent of the connection that came
// last, not the one that created the session and has long gone.
TEST(RelayOverSsh, ForwardedAgentFollowsTheNewestConnection) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    ThrowAwayAgent keys;
    if (!keys.why_not.empty()) GTEST_SKIP() << keys.why_not;
    AgentDaemon daemon;
    const std::string link = daemon.state_dir() + "/ssh-agent.sock";
    const std::vector<std::string> forward = {"-A"};
    const std::vector<std::string> agent_env = {"SSH_AUTH_SOCK=" + keys.socket};
    const std::string ask = "ssh-add -l; echo \"rc=$?\" end-$((2+3))\n";

    std::string first_socket;
    {
        RemoteLink first(server, daemon, agent_shell_command(), forward, agent_env);
        ASSERT_EQ(first.link.request({{"op", "hello"}, {"version", 2}}, 30s).op(), "ok");
        Frame attached =
            first.link.attach({{"name", "keys"}, {"new", true}, {"argv", {"/bin/sh"}}, {"env", {"PS1=$ "}}});
        ASSERT_EQ(attached.op(), "ok") << attached.text;
        first.link.send_input("echo \"sock=$SSH_AUTH_SOCK\"; " + ask);
        ASSERT_TRUE(first.link.wait_output("end-5")) << first.link.output();
        EXPECT_NE(first.link.output().find("sock=" + link + "\r\n"), std::string::npos) << first.link.output();
        EXPECT_NE(first.link.output().find("morv-forwarded-key"), std::string::npos) << first.link.output();
        EXPECT_NE(first.link.output().find("rc=0 end-5"), std::string::npos) << first.link.output();
        first_socket = link_target(link);
        ASSERT_FALSE(first_socket.empty());
        first.ssh.kill();
        first.ssh.wait();
    }
    // The forwarded socket went with its connection.
    ASSERT_TRUE(wait_until([&] { return !file_exists(first_socket); }, 20s)) << first_socket;

    RemoteLink second(server, daemon, agent_shell_command(), forward, agent_env);
    ASSERT_EQ(second.link.request({{"op", "hello"}, {"version", 2}}, 30s).op(), "ok");
    ASSERT_EQ(second.link.attach({{"name", "keys"}, {"since", std::uint64_t{1} << 60}}).op(), "ok");
    second.link.send_input(ask);
    ASSERT_TRUE(second.link.wait_output("end-5")) << second.link.output();
    EXPECT_NE(second.link.output().find("morv-forwarded-key"), std::string::npos) << second.link.output();
    EXPECT_NE(second.link.output().find("rc=0 end-5"), std::string::npos) << second.link.output();
    EXPECT_NE(link_target(link), first_socket);

    second.link.send({{"op", "endAll"}});
    second.link.expect_op("ok");
    second.link.shutdown_write();
    EXPECT_TRUE(second.link.wait_closed(30s));
    EXPECT_EQ(second.ssh.wait(30s), 0);
}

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

// A newer agent copied onto the host: the first relay of it that comes in
// through ssh finds the older daemon, has it upgrade in place, and carries on;
// the application meets the same daemon, now of the newer version, and the
// session attached meanwhile by another client goes on undisturbed.
TEST(RelayOverSsh, NewerRelayUpgradesTheDaemonInPlace) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    // The daemon goes first at the end, so that its programs, told to end,
    // find the files gone rather than writing into them while they go.
    AgentDaemon daemon;
    TempDir files;
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent");
    const std::string signals = files / "signals";

    Connection local = daemon.greeted();
    Frame attached = local.attach({{"name", "far"},
                                   {"new", true},
                                   {"argv", {"/bin/sh"}},
                                   {"env", {"PS1=$ ", "SIGNALS=" + signals}}});
    ASSERT_EQ(attached.op(), "ok") << attached.text;
    local.send_input("trap 'echo HUP >> \"$SIGNALS\"; exit 1' HUP TERM; echo ready-$((1+1))\n");
    ASSERT_TRUE(local.wait_output("ready-2\r\n"));

    RemoteLink link(server, daemon, next);
    Frame hello = link.link.request({{"op", "hello"}, {"version", 2}}, 30s);
    EXPECT_EQ(hello.json.value("agent", ""), std::string(morv::kAgentVersion) + ".1") << hello.text;
    EXPECT_EQ(hello.json.value("pid", -1), daemon.pid());

    Frame again = link.link.attach({{"name", "far"}, {"since", 0}});
    ASSERT_EQ(again.op(), "ok") << again.text;
    EXPECT_EQ(again.json.value("pid", -1), attached.json.value("pid", -2));
    local.send_input("echo after-$((2+2))\n");
    ASSERT_TRUE(local.wait_output("after-4\r\n"));
    ASSERT_TRUE(link.link.wait_output("after-4\r\n"));
    EXPECT_EQ(link.link.output(), local.output());
    EXPECT_EQ(::kill(attached.json.value("pid", -1), 0), 0);
    EXPECT_FALSE(file_exists(signals));

    local.send({{"op", "endAll"}});
    local.expect_op("ok");
    link.link.shutdown_write();
    EXPECT_TRUE(link.link.wait_closed(30s));
    EXPECT_EQ(link.ssh.wait(30s), 0);
}

}  // namespace
