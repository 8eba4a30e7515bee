// morv run into shells that have no hooks of morv's: a session started with
// a shell as its program, a shell nested in the session's shell, a shell at
// the end of an ssh inside the session (through sshd on loopback). The agent
// gives them the hooks first, once, and the run then goes as in a shell the
// agent started; what cannot take them is refused with one line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "support/agent_harness.h"
#include "support/background_morv.h"
#include "support/ssh_fixture.h"

using namespace morv::test;

namespace {

using Result = MorvResult;
using Morv = BackgroundMorv;

// Where the shell that gets the hooks runs.
enum class Place { program, nested, over_ssh };

struct Case {
    const char* name;
    Place place;
    const char* shell;  // its program
};

const Case kCases[] = {
    {"bash", Place::program, "bash"},          {"zsh", Place::program, "zsh"},
    {"dash", Place::program, "dash"},          {"bash_nested", Place::nested, "bash"},
    {"zsh_nested", Place::nested, "zsh"},      {"dash_nested", Place::nested, "dash"},
    {"bash_over_ssh", Place::over_ssh, "bash"}, {"zsh_over_ssh", Place::over_ssh, "zsh"},
    {"dash_over_ssh", Place::over_ssh, "dash"},
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A private agent and home; the session's own shell, where morv starts
// one, is bash with the agent's hooks.
class HookInstall : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        write_file(home_ / ".zshrc", "");
        server_.write_client(bin_.path());
    }
    std::vector<std::string> env() const {
        return {"MORV_AGENT_DIR=" + daemon_.state_dir(),
                "HOME=" + home_.path(),
                "ZDOTDIR=" + home_.path(),
                "TERM=xterm",
                "PS1=$ ",
                "HISTFILE=/dev/null",
                "SHELL=/bin/bash",
                "PATH=" + bin_.path() + ":" + std::string(::getenv("PATH"))};
    }
    Result morv(const std::vector<std::string>& args) const { return Morv(args, env()).wait(); }
    Result run(const std::string& line) const { return morv({"run", "--timeout", "30", "s", "--", line}); }
    std::string log() const { return read_file(daemon_.sessions_dir() + "/s.log"); }
    // The line that starts the shell at the session's prompt.
    std::string start_line(const Case& c) const {
        const std::string shell = std::string(c.shell) + " -i";
        if (c.place == Place::nested) return shell;
        // The shell there has this test's home too, and no start-up files of
        // the machine's user.
        return "ssh -tt 127.0.0.1 env HOME=" + home_.path() + " ZDOTDIR=" + home_.path() +
               " HISTFILE=/dev/null " + shell;
    }
    // What holds the terminal, as the agent's list says.
    std::string holder() const {
        Connection c = daemon_.greeted();
        Frame list = c.request({{"op", "list"}});
        for (const auto& entry : list.json.value("sessions", nlohmann::json::array())) {
            const auto& program = entry.value("program", nlohmann::json::array());
            if (entry.value("name", "") == "s" && !program.empty()) return program[0].value("exe", "");
        }
        return {};
    }

    AgentDaemon daemon_;
    TempDir home_, bin_;
    SshServer server_;
};

TEST_P(HookInstall, TheShellTakesTheHooksOnceAndKeepsNoTrace) {
    const Case& c = GetParam();
    if (c.place == Place::over_ssh && !server_.running()) GTEST_SKIP() << server_.why_not();
    if (c.place == Place::program) {
        ASSERT_EQ(morv({"new", "-d", "s", "--", c.shell, "-i"}).code, 0);
    } else {
        ASSERT_EQ(morv({"new", "-d", "s"}).code, 0);
        ASSERT_EQ(run("true").code, 0);
        ASSERT_EQ(morv({"send", "s", start_line(c)}).code, 0);
        ASSERT_EQ(morv({"send", "s", "--keys", "Enter"}).code, 0);
        const std::string exe = c.place == Place::nested ? c.shell : "ssh";
        ASSERT_TRUE(wait_until([&] { return holder() == exe; }, 20s)) << holder();
        // As a user would, at the shell's prompt (root's, in each shell).
        ASSERT_EQ(morv({"wait", "s", "--prompt", "# $", "--timeout", "20"}).code, 0) << log();
    }

    Result first = run("echo \"in ${0##*/}\"; (exit 3)");
    EXPECT_EQ(first.code, 3) << first.err;
    EXPECT_EQ(first.out, std::string("in ") + c.shell + "\n") << first.err;
    const std::size_t stages = count(log(), "stty -echo");
    EXPECT_GE(stages, 1u);
    Result tab = run("printf 'a\\tb\\n'");
    EXPECT_EQ(tab.code, 0) << tab.err;
    EXPECT_EQ(tab.out, "a\tb\n");
    Result traps = run("trap");
    EXPECT_EQ(traps.code, 0) << traps.err;
    EXPECT_EQ(traps.out.find("INT"), std::string::npos) << traps.out;
    if (std::string(c.shell) == "bash") {
        Result history = run("history");
        EXPECT_EQ(history.code, 0) << history.err;
        EXPECT_NE(history.out.find("(exit 3)"), std::string::npos) << history.out;
        EXPECT_EQ(history.out.find("stty"), std::string::npos) << history.out;
    }

    // Ctrl-C interrupts the command as at the prompt.
    Morv interrupted({"run", "--timeout", "30", "s", "--", "echo started; sleep 100; echo after"}, env());
    ASSERT_TRUE(wait_until([&] { return interrupted.out() == "started\n"; }, 20s)) << interrupted.out();
    ASSERT_EQ(morv({"send", "s", "--keys", "C-c"}).code, 0);
    Result r = interrupted.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(r.out.rfind("started\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("after"), std::string::npos) << r.out;
    Result next = run("echo next");
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, "next\n");

    // The stages were typed once; the key is in no byte of the log, and the
    // screen shows only the user's commands.
    const std::string log_bytes = log();
    EXPECT_EQ(count(log_bytes, "stty -echo"), stages);
    EXPECT_EQ(log_bytes.find("morv="), std::string::npos);
    EXPECT_EQ(log_bytes.find("__morv_k"), std::string::npos);
    Result screen = morv({"capture", "s"});
    EXPECT_EQ(screen.code, 0) << screen.err;
    EXPECT_EQ(screen.out.find("stty"), std::string::npos) << screen.out << "\nLOG:\n" << log();
    EXPECT_NE(screen.out.find("echo next"), std::string::npos) << screen.out;

    if (c.place != Place::program) {
        // Once that shell is gone, the session's own shell has the prompt.
        Morv leaving({"run", "--timeout", "30", "s", "--", "exit"}, env());
        leaving.wait();
        ASSERT_TRUE(wait_until([&] { return holder().empty(); }, 20s)) << holder();
        Result back = run("echo \"back in ${0##*/}\"");
        EXPECT_EQ(back.code, 0) << back.err;
        EXPECT_EQ(back.out, "back in bash\n");
    }
}

// A full-screen program at the end of an ssh inside the session is typed
// nothing: what is typed would be its keys.
TEST_F(HookInstall, AFullScreenProgramOverSshIsTypedNothing) {
    if (!server_.running()) GTEST_SKIP() << server_.why_not();
    ASSERT_EQ(morv({"new", "-d", "s"}).code, 0);
    ASSERT_EQ(run("true").code, 0);
    // A stand-in for an editor: the alternate screen, then it reads keys.
    ASSERT_EQ(morv({"send", "s", "ssh -tt 127.0.0.1 \"printf '\\033[?1049hfull'; cat > " + home_.path() +
                                    "/keys\""}).code, 0);
    ASSERT_EQ(morv({"send", "s", "--keys", "Enter"}).code, 0);
    ASSERT_TRUE(wait_until([&] { return holder() == "ssh"; }, 20s)) << holder();
    ASSERT_TRUE(wait_until([&] { return log().find("\x1b[?1049hfull") != std::string::npos; }, 20s)) << log();
    Result r = run("echo no");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("full-screen program"), std::string::npos) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    ASSERT_EQ(morv({"send", "s", "--keys", "C-c"}).code, 0);
    ASSERT_TRUE(wait_until([&] { return holder().empty(); }, 20s)) << holder();
    EXPECT_EQ(read_file(home_ / "keys"), "");
}

INSTANTIATE_TEST_SUITE_P(Shells, HookInstall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Runs started together into a shell without hooks take it in turn: the
// first gives it the hooks, the others find them, and each gets its own
// output.
TEST_F(HookInstall, RunsStartedTogetherGiveTheHooksOnce) {
    for (const char* shell : {"bash", "zsh", "dash"}) {
        SCOPED_TRACE(shell);
        const std::string name = std::string("t") + shell;
        ASSERT_EQ(morv({"new", "-d", name, "--", shell, "-i"}).code, 0);
        std::vector<std::unique_ptr<Morv>> runs;
        for (int i = 0; i < 4; ++i)
            runs.push_back(std::make_unique<Morv>(
                std::vector<std::string>{"run", "--timeout", "30", name, "echo", "run" + std::to_string(i)}, env()));
        for (int i = 0; i < 4; ++i) {
            Result r = runs[static_cast<std::size_t>(i)]->wait();
            EXPECT_EQ(r.code, 0) << i << ": " << r.err;
            EXPECT_EQ(r.out, "run" + std::to_string(i) + "\n");
        }
        const std::string bytes = read_file(daemon_.sessions_dir() + "/" + name + ".log");
        // Each install ends by erasing its line, then its prompt mark.
        EXPECT_EQ(count(bytes, "\r\x1b[J\x1b]133;A\x07"), 1u) << bytes;
    }
}

// A shell that reads a line of its own (a read at its prompt's place) is
// not given the stages as that line: the run is refused and the read gets
// what the user types.
TEST_F(HookInstall, AShellThatReadsALineOfItsOwnIsTypedNothing) {
    for (const char* shell : {"bash", "zsh"}) {
        SCOPED_TRACE(shell);
        const std::string name = std::string("r") + shell;
        ASSERT_EQ(morv({"new", "-d", name, "--", shell, "-i"}).code, 0);
        ASSERT_EQ(morv({"send", name, "read x"}).code, 0);
        ASSERT_EQ(morv({"send", name, "--keys", "Enter"}).code, 0);
        Result r = morv({"run", "--timeout", "30", name, "echo", "no"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("not at its prompt"), std::string::npos) << r.err;
        ASSERT_EQ(morv({"send", name, "typed"}).code, 0);
        ASSERT_EQ(morv({"send", name, "--keys", "Enter"}).code, 0);
        Result x = morv({"run", "--timeout", "30", name, "--", "echo \"[$x]\""});
        EXPECT_EQ(x.code, 0) << x.err;
        EXPECT_EQ(x.out, "[typed]\n");
    }
}

// A shell that traces its commands traces none of the stages, which hold
// the key, and traces again once they are done.
TEST_F(HookInstall, AShellThatTracesItsCommandsShowsNoKey) {
    for (const char* shell : {"bash", "zsh", "dash"}) {
        SCOPED_TRACE(shell);
        const std::string name = std::string("x") + shell;
        ASSERT_EQ(morv({"new", "-d", name, "--", shell, "-i"}).code, 0);
        ASSERT_EQ(morv({"send", name, "set -x"}).code, 0);
        ASSERT_EQ(morv({"send", name, "--keys", "Enter"}).code, 0);
        Result r = morv({"run", "--timeout", "30", name, "--", "case $- in *x*) echo tracing;; esac"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find("tracing\n"), std::string::npos) << r.out;
        const std::string bytes = read_file(daemon_.sessions_dir() + "/" + name + ".log");
        EXPECT_EQ(bytes.find("morv="), std::string::npos) << bytes;
        EXPECT_EQ(bytes.find("__morv_k="), std::string::npos) << bytes;
    }
}

// A session whose own program is no shell, or a shell the hooks do not fit,
// is refused with one line naming it, here and over ssh; nothing is typed.
TEST(HookInstallRefusal, WhatCannotTakeTheHooksIsNamed) {
    AgentDaemon daemon;
    TempDir home, bin;
    SshServer server;
    const std::vector<std::string> env{"MORV_AGENT_DIR=" + daemon.state_dir(), "HOME=" + home.path(), "TERM=xterm"};
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + daemon.state_dir() + "' '" + agent_binary() + "' \"$@\"\n",
               0755);
    std::vector<std::string> over_ssh{"--ssh", "127.0.0.1", "--agent", bin / "agent"};
    for (const auto& o : server.client_options()) over_ssh.push_back("--ssh-option=" + o);
    struct Program {
        std::vector<std::string> argv;
        std::string named;  // in the refusal
    };
    for (const Program& p : {Program{{"/bin/cat"}, "cat has the terminal, not a shell"},
                             Program{{"/usr/bin/fish", "--no-config"}, "fish has the terminal"}}) {
        if (::access(p.argv[0].c_str(), X_OK) != 0) continue;
        const std::string name = p.argv[0].substr(p.argv[0].rfind('/') + 1);
        std::vector<std::string> args{"new", "-d", name, "--"};
        args.insert(args.end(), p.argv.begin(), p.argv.end());
        ASSERT_EQ(Morv(args, env).wait().code, 0);
        for (bool ssh : {false, true}) {
            if (ssh && !server.running()) continue;
            std::vector<std::string> run{"run", "--timeout", "30"};
            if (ssh) run.insert(run.end(), over_ssh.begin(), over_ssh.end());
            run.insert(run.end(), {name, "echo", "hi"});
            Result r = Morv(run, env).wait();
            EXPECT_EQ(r.code, 2) << name << (ssh ? " over ssh" : "") << ": " << r.err;
            EXPECT_NE(r.err.find(p.named), std::string::npos) << r.err;
            EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
        }
        EXPECT_EQ(read_file(daemon.sessions_dir() + "/" + name + ".log").find("echo"), std::string::npos) << name;
    }
}

}  // namespace
