// The environment of the sessions morv creates: locally exactly its own (the
// daemon's variables and an outer tmux's gone), over a real ssh connection
// the terminal's and language's variables; never one without TERM.
#include <gtest/gtest.h>

#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#include "support/agent_harness.h"
#include "support/ssh_fixture.h"

using namespace morv::test;

namespace {

// Prints what the program sees, then the session stays until it is read.
const std::string kShow =
    "echo \"<${MORV_DAEMON_ONLY-unset}|${TMUX-unset}|${TMUX_PANE-unset}|${TERM-unset}|${COLORTERM-unset}|"
    "${LANG-unset}|${LC_TIME-unset}|${MORV_MINE-unset}>\"";

// What the session printed, read back from the agent.
std::string shown(const AgentDaemon& d, const std::string& name) {
    Connection c = d.greeted();
    Frame r = c.attach({{"name", name}});
    EXPECT_EQ(r.op(), "ok") << r.text;
    EXPECT_TRUE(c.wait_output(">\r\n")) << c.output();
    return c.output();
}

}  // namespace

TEST(ClientEnvironment, LocalSessionGetsExactlyItsCreatorsEnvironment) {
    AgentDaemon daemon({"MORV_DAEMON_ONLY=d", "TMUX=/tmp/outer,1,0", "TMUX_PANE=%1", "TERM=vt100", "LANG=C"});
    struct Case {
        const char* label;
        std::vector<std::string> env;  // the creator's, over the test's own
        std::string expect;
    } cases[] = {
        {"inside an outer tmux",
         {"TERM=screen-256color", "TMUX=/tmp/mine,2,0", "TMUX_PANE=%3", "COLORTERM=truecolor", "LANG", "MORV_MINE=m"},
         "<unset|unset|unset|screen-256color|truecolor|unset|unset|m>\r\n"},
        {"no TERM", {"TERM", "TMUX", "TMUX_PANE", "COLORTERM", "LANG=C.UTF-8", "LC_TIME=C"},
         "<unset|unset|unset|xterm-256color|unset|C.UTF-8|C|unset>\r\n"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::string name = "local" + std::to_string(n++);
        std::vector<std::string> env = daemon.client_env();
        env.insert(env.end(), {"MORV_DAEMON_ONLY", "MORV_MINE", "LC_TIME"});
        env.insert(env.end(), k.env.begin(), k.env.end());
        Outcome o = run_to_end({client_binary(), "new", "-d", name, "--", "/bin/sh", "-c", kShow}, env, false);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(shown(daemon, name), k.expect);
    }
}

// Over ssh the far host keeps its own environment (the remote daemon's),
// with this terminal's TERM, COLORTERM, LANG and LC_* over it. MORV_SSH
// carries the ssh command with its options, quoted as a shell would take them.
TEST(ClientEnvironment, SessionOverSshGetsTheTerminalsVariables) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    AgentDaemon daemon({"MORV_DAEMON_ONLY=d", "TERM", "LANG=C"});
    TempDir bin;
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + daemon.state_dir() + "' '" + agent_binary() + "' \"$@\"\n", 0755);
    std::string ssh = "/usr/bin/ssh";
    for (const std::string& o : server.client_options()) ssh += " '" + o + "'";
    struct Case {
        const char* label;
        std::vector<std::string> env;
        std::string expect;
    } cases[] = {
        {"a terminal that says what it is",
         {"TERM=screen-256color", "COLORTERM=truecolor", "LANG=C.UTF-8", "LC_TIME=C", "MORV_MINE=m"},
         "<d|unset|unset|screen-256color|truecolor|C.UTF-8|C|unset>\r\n"},
        {"no TERM here, none there", {"TERM", "COLORTERM", "LANG", "LC_TIME", "MORV_MINE=m"},
         "<d|unset|unset|xterm-256color|unset|C|unset|unset>\r\n"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        std::string name = "far" + std::to_string(n++);
        std::vector<std::string> env = {"MORV_SSH=" + ssh, "TMUX", "TMUX_PANE"};
        env.insert(env.end(), k.env.begin(), k.env.end());
        Outcome o = run_to_end({client_binary(), "new", "-d", "--ssh", "127.0.0.1", "--agent", bin / "agent", name, "--",
                                "/bin/sh", "-c", kShow},
                               env, false, 30s);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(shown(daemon, name), k.expect);
    }
}

// A session created without a program runs its creator's SHELL, not the one
// the daemon was started with; over ssh that shell where the host has it,
// else the user's login shell there.
TEST(ClientEnvironment, ASessionWithoutAProgramRunsItsCreatorsShell) {
    SshServer server;
    AgentDaemon daemon({"SHELL=/bin/sh"});
    TempDir bin;
    // A shell of the creator's that says it ran, and under which SHELL.
    write_file(bin / "myshell", "#!/bin/sh\necho \"<mine $SHELL>\"\nexec sleep 100\n", 0755);
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + daemon.state_dir() + "' '" + agent_binary() + "' \"$@\"\n", 0755);
    std::string login;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell) login = pw->pw_shell;
    struct Case {
        const char* label;
        bool over_ssh;
        std::string shell;   // the creator's SHELL
        std::string expect;  // what the session printed, or "login" for the login shell's program
    } cases[] = {
        {"here", false, bin / "myshell", "<mine " + (bin / "myshell") + ">\r\n"},
        {"over ssh, a shell the host has", true, bin / "myshell", "<mine " + (bin / "myshell") + ">\r\n"},
        {"over ssh, a shell the host lacks", true, "/nonexistent/zsh", "login"},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        if (k.over_ssh && !server.running()) continue;
        std::string name = "shell" + std::to_string(n++);
        std::vector<std::string> args{client_binary(), "new", "-d"};
        std::vector<std::string> env = daemon.client_env();
        if (k.over_ssh) {
            args.insert(args.end(), {"--ssh", "127.0.0.1", "--agent", bin / "agent"});
            for (const auto& o : server.client_options()) args.push_back("--ssh-option=" + o);
        }
        args.push_back(name);
        env.push_back("SHELL=" + k.shell);
        Outcome o = run_to_end(args, env, false, 30s);
        ASSERT_EQ(o.status, 0) << o.err;
        if (k.expect != "login") {
            EXPECT_EQ(shown(daemon, name), k.expect);
            continue;
        }
        Connection c = daemon.greeted();
        Frame r = c.attach({{"name", name}});
        ASSERT_EQ(r.op(), "ok") << r.text;
        std::string exe = "/proc/" + std::to_string(r.json.value("pid", 0)) + "/exe";
        EXPECT_EQ(std::filesystem::canonical(exe), std::filesystem::canonical(login));
    }
}
