// morv send, run and wait against real shells in real sessions of a real
// agent, here and through sshd on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <poll.h>
#include <regex>
#include <unistd.h>
#include <signal.h>

#include "relay_path.h"
#include "support/agent_harness.h"
#include "support/background_morv.h"
#include "support/pty_fixture.h"
#include "support/ssh_fixture.h"

using namespace morv::test;

namespace {

using Result = MorvResult;

// Also through a relay a test can kill.
class Morv : public BackgroundMorv {
public:
    using BackgroundMorv::BackgroundMorv;
    // On this host morv talks to the daemon's socket, so this goes through
    // ssh's way (relay_path.h).
    Morv(std::vector<std::string> args, std::vector<std::string> env, const LocalSsh& ssh)
        : BackgroundMorv(with_relay(std::move(args), ssh), with(std::move(env), ssh.env())) {}
    // The relay morv talks to the agent through, once it has started one.
    std::optional<pid_t> relay() const {
        std::vector<pid_t> kids = child_pids(pid());
        if (kids.empty()) return std::nullopt;
        return kids[0];
    }

private:
    static std::vector<std::string> with_relay(std::vector<std::string> args, const LocalSsh& ssh) {
        auto words = ssh.args();
        args.insert(args.begin() + 1, words.begin(), words.end());
        return args;
    }
    static std::vector<std::string> with(std::vector<std::string> env, std::string more) {
        env.push_back(std::move(more));
        return env;
    }
};

// The process sleeps waiting for input: whatever was there to read, it has read.
bool waiting_for_input(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string stat = read_file(proc + "/stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'S') return false;
    const std::string wchan = read_file(proc + "/wchan");
    return wchan.find("poll") != std::string::npos || wchan.find("select") != std::string::npos;
}

// Sessions of a private agent, each with its shell in a private home so
// that no start-up file of this machine's user plays a part.
class Sessions {
public:
    explicit Sessions(std::vector<std::string> agent_env = {}) : daemon_(std::move(agent_env)) {
        write_file(home_ / ".zshrc", "");
    }
    std::vector<std::string> env() const {
        return {"MORV_AGENT_DIR=" + daemon_.state_dir(), "HOME=" + home_.path(), "ZDOTDIR=" + home_.path(),
                "TERM=xterm", "PS1=$ ", "HISTFILE=/dev/null"};
    }
    Result morv(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 30s) const {
        return Morv(args, env()).wait(timeout);
    }
    // Starts NAME with program and waits for its shell to read its first line.
    void start(const std::string& name, const std::vector<std::string>& program) {
        std::vector<std::string> args{"new", "-d", name, "--"};
        args.insert(args.end(), program.begin(), program.end());
        Result r = morv(args);
        ASSERT_EQ(r.code, 0) << r.err;
        Result ready = morv({"run", "--timeout", "20", name, "true"});
        ASSERT_EQ(ready.code, 0) << ready.err;
    }
    const AgentDaemon& daemon() const { return daemon_; }
    // Whether the program holding NAME's terminal is exe (it has been
    // started, not only forked by the shell).
    bool holding(const std::string& name, const std::string& exe) const {
        Connection c = daemon_.greeted();
        Frame list = c.request({{"op", "list"}});
        for (const auto& entry : list.json.value("sessions", nlohmann::json::array())) {
            if (entry.value("name", "") != name) continue;
            const auto& program = entry.value("program", nlohmann::json::array());
            return entry.value("busy", false) && !program.empty() && program[0].value("exe", "") == exe;
        }
        return false;
    }
    // Whether a client (a watcher included) is attached to NAME.
    bool attached(const std::string& name) const {
        Connection c = daemon_.greeted();
        Frame list = c.request({{"op", "list"}});
        for (const auto& entry : list.json.value("sessions", nlohmann::json::array()))
            if (entry.value("name", "") == name) return entry.value("attached", false);
        return false;
    }

private:
    AgentDaemon daemon_;
    TempDir home_;
};

struct Shell {
    std::string name;
    std::vector<std::string> argv;
};

const Shell kShells[] = {
    {"bash", {"bash", "-i"}},
    {"zsh", {"zsh", "-i"}},
    {"dash", {"dash", "-i"}},
};

class Run : public ::testing::TestWithParam<Shell> {};

TEST_P(Run, PrintsTheOutputAndExitsWithTheStatus) {
    Sessions s;
    s.start("sh", GetParam().argv);
    // The end mark of another run, whose key this run cannot have.
    const std::string other_end = "\x1b]133;D;0;morv=0123456789abcdef0123456789abcdef\x07";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    // Every byte value, and line ends of every kind.
    TempDir scratch;
    std::string binary = "\r\n\n\r\r\n\n\r";
    for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
    write_file(scratch / "binary", binary + "\r");
    const std::vector<Case> cases = {
        {{"run", "--raw", "sh", "cat", scratch / "binary"}, binary + "\r", 0},
        {{"run", "sh", "echo", "hello"}, "hello\n", 0},
        {{"run", "sh", "--", "false"}, "", 1},
        {{"run", "sh", "--", "sh -c 'exit 3'"}, "", 3},
        {{"run", "sh", "printf", "no final newline"}, "no final newline", 0},
        // Tabs and the blanks a line ends with are the program's, kept.
        {{"run", "sh", "--", "printf 'a\\tb\\tc \\n1234567\\tx\\t\\nab\\rc\\t\\n'"}, "a\tb\tc \n1234567\tx\t\ncb\t\n", 0},
        {{"run", "--raw", "sh", "printf", "no final newline"}, "no final newline", 0},
        // Several WORDs are a program and its arguments, each as it is.
        {{"run", "sh", "echo", "a  b", "$HOME", "it's", "*"}, "a  b $HOME it's *\n", 0},
        {{"run", "sh", "--", "printf '\\033[1;31mred\\033[0m plain\\n'"}, "red plain\n", 0},
        {{"run", "--raw", "sh", "--", "printf '\\033[1;31mred\\033[0m plain\\n'"},
         "\x1b[1;31mred\x1b[0m plain\n", 0},
        {{"run", "sh", "--", "printf 'get 10%%\\rget 55%%\\rget 100%%\\n'"}, "get 100%\n", 0},
        {{"run", "--raw", "sh", "--", "printf 'get 10%%\\rget 100%%\\n'"}, "get 10%\rget 100%\n", 0},
        // The program's own bytes: its CR LF stays CR LF, a CR at the end stays.
        {{"run", "--raw", "sh", "--", "printf 'dos\\r\\nunix\\n\\r\\r\\nend\\r'"}, "dos\r\nunix\n\r\r\nend\r", 0},
        // Another run's end mark ends nothing: the output goes on behind it.
        {{"run", "--raw", "sh", "--",
          "printf '\\033" + other_end.substr(1, other_end.size() - 2) + "\\007'; echo after"},
         other_end + "after\n", 0},
        {{"run", "sh", "--", "cd /tmp && echo \"it's\""}, "it's\n", 0},
        {{"run", "sh", "pwd"}, "/tmp\n", 0},
    };
    for (const Case& c : cases) {
        Result r = s.morv(c.args);
        EXPECT_EQ(r.code, c.code) << GetParam().name << ": " << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << GetParam().name << ": " << c.args.back();
    }
}

// Interrupted by C-c typed with morv send: 130, and the shell goes on.
TEST_P(Run, AnInterruptedCommandEndsWith130) {
    Sessions s;
    s.start("sh", GetParam().argv);
    Morv run({"run", "sh", "--", "echo started; sleep 100"}, s.env());
    // A C-c that came before the shell has run the program would go to
    // the shell, not to it.
    ASSERT_TRUE(wait_until([&] { return s.holding("sh", "sleep"); }, 20s));
    Result sent = s.morv({"send", "sh", "--keys", "C-c"});
    ASSERT_EQ(sent.code, 0) << sent.err;
    Result r = run.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(r.out.substr(0, 8), "started\n");
    Result next = s.morv({"run", "sh", "echo", "next"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, "next\n");
    // Text left typed at the prompt does not run in front of the command.
    ASSERT_EQ(s.morv({"send", "sh", "left over"}).code, 0);
    Result clean = s.morv({"run", "sh", "echo", "clean"});
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.out, "clean\n");
}

// A program that asks and waits for the answer, its question already on
// the screen when the wait begins, and one that asks only after it began.
TEST_P(Run, WaitPromptFindsTheQuestionAtTheCursor) {
    Sessions s;
    s.start("ask", GetParam().argv);
    // The questions are put together by printf, so that the echo of the typed
    // line, with the cursor behind it, never reads as the question itself.
    ASSERT_EQ(s.morv({"send", "ask", "printf 'Your %s: ' name; read n; echo \"hello $n\""}).code, 0);
    ASSERT_EQ(s.morv({"send", "ask", "--keys", "Enter"}).code, 0);
    Result asked = s.morv({"wait", "ask", "--prompt", "name: $", "--timeout", "20"});
    EXPECT_EQ(asked.code, 0) << asked.err;
    EXPECT_EQ(asked.out, "Your name: \n");
    ASSERT_EQ(s.morv({"send", "ask", "bob"}).code, 0);
    ASSERT_EQ(s.morv({"send", "ask", "--keys", "Enter"}).code, 0);
    EXPECT_EQ(s.morv({"wait", "ask", "--match", "^hello bob$", "--since", "0", "--timeout", "20"}).code, 0);

    Morv later({"wait", "ask", "--prompt", "age\\? $", "--timeout", "20"}, s.env());
    ASSERT_TRUE(wait_until([&] { return s.attached("ask"); }, 10s));
    ASSERT_EQ(s.morv({"send", "ask", "sleep 1; printf '%s? ' age; read a"}).code, 0);
    ASSERT_EQ(s.morv({"send", "ask", "--keys", "Enter"}).code, 0);
    Result r = later.wait();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "age? \n");
}

INSTANTIATE_TEST_SUITE_P(Shells, Run, ::testing::ValuesIn(kShells), [](const auto& p) { return p.param.name; });

// Shells morv starts itself, with its hooks: what morv run types is only the
// command, and the agent's record of commands says where it ends.
struct HookedShell {
    std::string name;
    std::string path;
};
const HookedShell kHookedShells[] = {
    {"bash", "/usr/bin/bash"},
    {"zsh", "/usr/bin/zsh"},
    {"dash", "/usr/bin/dash"},
    {"fish", "/usr/bin/fish"},
};

class TypedRun : public ::testing::TestWithParam<HookedShell> {
protected:
    void SetUp() override {
        if (::access(GetParam().path.c_str(), X_OK) != 0) GTEST_SKIP() << GetParam().path << " is not installed";
        env_ = s_.env();
        env_.push_back("SHELL=" + GetParam().path);
        Result r = Morv({"new", "-d", "sh"}, env_).wait();
        ASSERT_EQ(r.code, 0) << r.err;
        Result ready = run({"--timeout", "20", "sh", "true"});
        ASSERT_EQ(ready.code, 0) << ready.err;
    }
    Result run(std::vector<std::string> args) {
        args.insert(args.begin(), "run");
        return Morv(args, env_).wait();
    }
    Result morv(const std::vector<std::string>& args) { return Morv(args, env_).wait(); }
    bool posix() const { return GetParam().name == "dash"; }

    Sessions s_;
    std::vector<std::string> env_;
};

TEST_P(TypedRun, TypesOnlyTheCommandAndEndsWithItsStatus) {
    const bool fish = GetParam().name == "fish";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string out;
        int code;
    };
    std::vector<Case> cases = {
        {"plain", {"sh", "echo", "hello"}, "hello\n", 0},
        {"status", {"sh", "--", fish ? "false; or exit_status_3_please; false" : "(exit 3)"}, "", fish ? 1 : 3},
        {"a mark a command prints ends nothing", {"sh", "--", "printf '\\033]133;D;0\\007'; echo after"}, "after\n", 0},
        {"several WORDs", {"sh", "printf", "%s|", "a b", "$HOME"}, "a b|$HOME|", 0},
    };
    cases.push_back({"a tab is data, not completion", {"sh", "--", "echo 'x\ty'"}, "x\ty\n", 0});
    // Nothing of the shell's own: fish's title and colours for the command
    // included.
    cases.push_back({"the program's own bytes", {"--raw", "sh", "--", "printf '\\033]133;D;0\\007'; echo after"},
                     "\x1b]133;D;0\x07" "after\n", 0});
    cases.push_back({"the program's own colours", {"--raw", "sh", "--", "printf '\\033[30m\\033[mx\\n'"},
                     "\x1b[30m\x1b[mx\n", 0});
    if (fish) cases[1] = {"status", {"sh", "--", "sh -c 'exit 3'"}, "", 3};
    // Several lines: only what the commands print, never the lines typed
    // or the continuation prompts, whether one command or several.
    cases.push_back({"several commands on several lines", {"sh", "--", "echo a\nfalse\necho b"}, "a\nb\n", 0});
    if (!fish) {
        cases.push_back({"a heredoc keeps its tabs and lines", {"sh", "--", "cat <<EOF\na\tb\nline 2\nEOF"},
                         "a\tb\nline 2\n", 0});
        cases.push_back({"a loop over several lines", {"sh", "--", "for i in 1 2; do\n  echo $i\ndone; (exit 4)"},
                         "1\n2\n", 4});
    }
    for (const Case& c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
    // What was left typed at the prompt does not run in front of it.
    ASSERT_EQ(morv({"send", "sh", "echo partial"}).code, 0);
    Result clean = run({"sh", "echo", "clean"});
    EXPECT_EQ(clean.code, 0) << clean.err;
    EXPECT_EQ(clean.out, "clean\n");
    // Nothing of morv's own reached the shell: the log holds the commands as typed.
    Result log = morv({"log", "sh"});
    EXPECT_EQ(log.out.find("trap"), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("morv="), std::string::npos) << log.out;
    EXPECT_NE(log.out.find("echo clean"), std::string::npos) << log.out;
    EXPECT_EQ(log.out.find("partial"), std::string::npos) << log.out;
}

// Whatever is left at the prompt, in the emacs keymap or vi's (insert mode,
// command mode, an empty line in command mode), is gone before the command
// is typed: it does not run in front of it, the paste is not taken for vi
// commands, and no bell rings.
TEST_P(TypedRun, WhatIsLeftOnTheLineNeverRunsInAnyKeymap) {
    if (posix()) GTEST_SKIP() << "dash reads lines without a line editor";
    struct Keymap {
        std::string name, on;
    };
    const std::string shell = GetParam().name;
    const std::vector<Keymap> keymaps = {
        {"emacs", shell == "zsh" ? "bindkey -e" : shell == "fish" ? "set -g fish_key_bindings fish_default_key_bindings" : "set -o emacs"},
        {"vi", shell == "zsh" ? "bindkey -v" : shell == "fish" ? "set -g fish_key_bindings fish_vi_key_bindings" : "set -o vi"},
    };
    struct Left {
        const char* what;
        std::string typed;
        std::vector<std::string> keys;
    };
    const std::vector<Left> lefts = {
        {"text, the cursor behind it", "echo partial", {}},
        {"text, the cursor in it", "echo partial", {"Left", "Left", "Left"}},
        {"text, then Escape", "echo partial", {"Escape"}},
        {"an empty line, then Escape", "", {"Escape"}},
    };
    for (const Keymap& k : keymaps) {
        ASSERT_EQ(run({"sh", "--", k.on}).code, 0) << k.name;
        for (const Left& l : lefts) {
            if (!l.typed.empty()) {
                ASSERT_EQ(morv({"send", "sh", l.typed}).code, 0);
            }
            if (!l.keys.empty()) {
                std::vector<std::string> args{"send", "sh", "--keys"};
                args.insert(args.end(), l.keys.begin(), l.keys.end());
                ASSERT_EQ(morv(args).code, 0);
            }
            Result r = run({"--timeout", "20", "sh", "echo", "clean"});
            EXPECT_EQ(r.code, 0) << k.name << ", " << l.what << "\n" << r.err;
            EXPECT_EQ(r.out, "clean\n") << k.name << ", " << l.what;
        }
    }
    Result log = morv({"log", "sh"});
    EXPECT_EQ(log.out.find("partial"), std::string::npos) << log.out;
    // A bell is a BEL that ends no OSC sequence.
    std::string raw = morv({"log", "--raw", "sh"}).out;
    for (std::size_t at; (at = raw.find("\x1b]")) != std::string::npos;) {
        std::size_t end = raw.find('\a', at);
        raw.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
    EXPECT_EQ(raw.find('\a'), std::string::npos);
}

// Ctrl-C does what it does at the prompt: the rest of the line is
// abandoned, the run ends 130, and the user's own trap stays.
TEST_P(TypedRun, ControlCInterruptsAsAtThePromptAndLeavesTheUsersTrap) {
    Morv interrupted({"run", "sh", "--", "echo started; sleep 100; echo after"}, env_);
    ASSERT_TRUE(wait_until([&] { return s_.holding("sh", "sleep"); }, 20s));
    ASSERT_EQ(morv({"send", "sh", "--keys", "C-c"}).code, 0);
    Result r = interrupted.wait();
    EXPECT_EQ(r.code, 130) << r.err;
    EXPECT_EQ(r.out.find("after"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("started\n", 0), 0u) << r.out;
    // The next run is the next command, not the interrupted one's input.
    Result next = run({"sh", "echo", "next"});
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, "next\n");
    ASSERT_EQ(run({"sh", "--", "trap 'echo mine' INT"}).code, 0);
    ASSERT_EQ(run({"sh", "true"}).code, 0);
    Result trap = run({"sh", "--", "trap"});
    EXPECT_EQ(trap.code, 0) << trap.err;
    EXPECT_NE(trap.out.find("echo mine"), std::string::npos) << trap.out;
}

// Refused with one line (exit 2), nothing typed: at a continuation prompt,
// while another program has the terminal, for a line the terminal cannot take.
TEST_P(TypedRun, RefusesWhereItCannotTypeTheLine) {
    if (GetParam().name == "fish") GTEST_SKIP() << "fish shows no continuation prompt of its own";
    ASSERT_EQ(morv({"send", "sh", "echo 'open"}).code, 0);
    ASSERT_EQ(morv({"send", "sh", "--keys", "Enter"}).code, 0);
    Result r;
    ASSERT_TRUE(wait_until([&] {
        r = run({"--timeout", "20", "sh", "echo", "no"});
        return r.code == 2;
    }, 20s)) << r.err;
    EXPECT_NE(r.err.find("continuation prompt"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    ASSERT_EQ(morv({"send", "sh", "--keys", "C-c"}).code, 0);
    Result back = run({"--timeout", "20", "sh", "echo", "back"});
    EXPECT_EQ(back.code, 0) << back.err;
    EXPECT_EQ(back.out, "back\n");
    // A command line that turns out not to be complete is abandoned.
    Result open = run({"--timeout", "20", "sh", "--", "echo 'open\nstill open"});
    EXPECT_EQ(open.code, 2) << open.err;
    EXPECT_NE(open.err.find("not complete"), std::string::npos) << open.err;
    Result after = run({"--timeout", "20", "sh", "echo", "after"});
    EXPECT_EQ(after.code, 0) << after.err;
    EXPECT_EQ(after.out, "after\n");
    if (posix()) {
        Result longest = run({"sh", "--", "echo " + std::string(5000, 'x')});
        EXPECT_EQ(longest.code, 2);
        EXPECT_NE(longest.err.find("more than the terminal takes in one line"), std::string::npos) << longest.err;
    }
}

// Runs started together are taken one at a time: each gets its own output.
TEST_P(TypedRun, RunsStartedTogetherTakeTheShellInTurn) {
    constexpr int kRuns = 6;
    std::vector<std::unique_ptr<Morv>> runs;
    for (int i = 0; i < kRuns; ++i)
        runs.push_back(std::make_unique<Morv>(std::vector<std::string>{"run", "sh", "echo", "run" + std::to_string(i)}, env_));
    for (int i = 0; i < kRuns; ++i) {
        Result r = runs[static_cast<std::size_t>(i)]->wait(60s);
        EXPECT_EQ(r.code, 0) << i << ": " << r.err;
        EXPECT_EQ(r.out, "run" + std::to_string(i) + "\n");
    }
    // With --now, one that finds the shell taken is refused.
    Morv holder({"run", "sh", "--", "sleep 3"}, env_);
    ASSERT_TRUE(wait_until([&] { return s_.holding("sh", "sleep"); }, 20s));
    Result now = run({"--now", "sh", "echo", "no"});
    EXPECT_EQ(now.code, 2);
    EXPECT_NE(now.err.find("another morv run has the shell"), std::string::npos) << now.err;
    EXPECT_EQ(holder.wait().code, 0);
}

// A run whose link breaks keeps its turn: no other run types into the
// prompt it waits for, or its command, until it is back and done; and what
// its command did while it was away reaches it whole.
TEST_P(TypedRun, ARunWhoseLinkBreaksKeepsItsTurnAndItsOutput) {
    LocalSsh ssh;
    auto relay_waits = [](const Morv& m, pid_t not_this) {
        std::optional<pid_t> relay = m.relay();
        return relay && *relay != not_this && waiting_for_input(*relay) && waiting_for_input(m.pid());
    };
    auto commands = [&] { return json_lines(morv({"commands", "sh", "--json"}).out); };
    auto running = [&](const std::string& line) {
        for (const auto& c : commands())
            if (c.value("line", "") == line) return c.value("running", false);
        return false;
    };
    auto ended = [&](const std::string& line) {
        for (const auto& c : commands())
            if (c.value("line", "") == line) return !c.value("running", true);
        return false;
    };

    // Cut while it waits for the prompt, the claim already its own: it comes
    // back before the prompt does, and a run started meanwhile waits.
    ASSERT_EQ(morv({"send", "sh", "read x"}).code, 0);
    ASSERT_EQ(morv({"send", "sh", "--keys", "Enter"}).code, 0);
    ASSERT_TRUE(wait_until([&] { return running("read x"); }, 20s));
    Morv first({"run", "sh", "echo", "one"}, env_, ssh);
    ASSERT_TRUE(wait_until([&] { return relay_waits(first, 0); }, 20s));
    const pid_t cut = *first.relay();
    ASSERT_EQ(::kill(cut, SIGKILL), 0);
    Morv second({"run", "sh", "echo", "two"}, env_);
    ASSERT_TRUE(wait_until([&] { return relay_waits(first, cut); }, 20s));
    ASSERT_EQ(morv({"send", "sh", "x"}).code, 0);
    ASSERT_EQ(morv({"send", "sh", "--keys", "Enter"}).code, 0);
    Result one = first.wait(60s), two = second.wait(60s);
    EXPECT_EQ(one.code, 0) << one.err;
    EXPECT_EQ(one.out, "one\n");
    EXPECT_EQ(two.code, 0) << two.err;
    EXPECT_EQ(two.out, "two\n");

    // Cut while its command runs, and kept away until the command has
    // ended: the end it did not hear of is in the record.
    const std::string line = "echo three; sleep 1; echo four";
    Morv third({"run", "sh", "--", line}, env_, ssh);
    ASSERT_TRUE(wait_until([&] { return s_.holding("sh", "sleep"); }, 20s));
    ssh.cut(true);
    ASSERT_EQ(::kill(*third.relay(), SIGKILL), 0);
    Morv fourth({"run", "sh", "echo", "five"}, env_);
    ASSERT_TRUE(wait_until([&] { return ended(line); }, 20s));
    ssh.cut(false);
    Result three = third.wait(60s), five = fourth.wait(60s);
    EXPECT_EQ(three.code, 0) << three.err;
    EXPECT_EQ(three.out, "three\nfour\n");
    EXPECT_EQ(five.code, 0) << five.err;
    EXPECT_EQ(five.out, "five\n");

    // Each command line was typed at a prompt of its own.
    std::vector<std::string> lines;
    for (const auto& c : commands()) lines.push_back(c.value("line", ""));
    for (const std::string& want : {std::string("echo one"), std::string("echo two"), line, std::string("echo five")})
        EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
}

// A person's command, waited for: the record says where it ends, so an end
// mark the command prints itself ends nothing.
TEST_P(TypedRun, WaitCommandTakesTheRecordNotMarksInTheOutput) {
    Morv w({"wait", "sh", "--command", "--timeout", "30"}, env_);
    ASSERT_TRUE(wait_until([&] { return s_.attached("sh"); }, 10s));
    ASSERT_EQ(morv({"send", "sh", "printf '\\033]133;D;0\\007'; sleep 0.3; echo real; sh -c 'exit 4'"}).code, 0);
    ASSERT_EQ(morv({"send", "sh", "--keys", "Enter"}).code, 0);
    Result r = w.wait();
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_EQ(r.out, "real\n");
}

// The echo of a typed line is no output, whether it was typed before the
// wait began or after.
TEST_P(TypedRun, WaitMatchNeverTakesTheEchoOfATypedLine) {
    for (bool typed_first : {false, true}) {
        const std::string n = typed_first ? "3" : "2";
        if (typed_first) {
            ASSERT_EQ(morv({"send", "sh", "sleep 0.3; echo DONE-" + n}).code, 0);
        }
        Morv w({"wait", "sh", "--match", "DONE-[0-9]", "--timeout", "30"}, env_);
        ASSERT_TRUE(wait_until([&] { return s_.attached("sh"); }, 10s));
        if (!typed_first) {
            ASSERT_EQ(morv({"send", "sh", "sleep 0.3; echo DONE-" + n}).code, 0);
        }
        ASSERT_EQ(morv({"send", "sh", "--keys", "Enter"}).code, 0);
        Result r = w.wait();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "DONE-" + n + "\n") << (typed_first ? "typed before" : "typed after");
        ASSERT_EQ(morv({"wait", "sh", "--idle", "--timeout", "20"}).code, 0);
        ASSERT_TRUE(wait_until([&] { return !s_.attached("sh"); }, 10s));
    }
}

// The shell's own trace (set -x) shows the user's commands only: not the
// hooks that write the marks, in the output or anywhere in the log, and so
// never the key.
TEST_P(TypedRun, TheShellsTraceShowsOnlyTheUsersCommands) {
    const bool fish = GetParam().name == "fish";
    ASSERT_EQ(run({"--timeout", "20", "sh", "--", fish ? "set -g fish_trace 1" : "set -x"}).code, 0);
    Result r = run({"--timeout", "20", "sh", "--", "echo hi; false"});
    EXPECT_EQ(r.code, 1) << r.err;
    // echo's trace, its output, false's trace.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3) << r.out;
    EXPECT_NE(r.out.find("\nhi\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("morv"), std::string::npos) << r.out;
    Result next = run({"--timeout", "20", "sh", "true"});
    EXPECT_EQ(next.code, 0) << next.err;
    const std::string log = morv({"log", "--raw", "sh"}).out;
    EXPECT_FALSE(std::regex_search(log, std::regex("[0-9a-f]{32}"))) << log;
    EXPECT_EQ(log.find("__morv"), std::string::npos) << log;
}

// A terminal that turns its output upper-case (stty olcuc) turns the
// shell's marks too: each run still ends with its command, and the next
// finds the shell.
TEST_P(TypedRun, AnUpperCaseTerminalStillEndsEachRun) {
    struct Step {
        std::vector<std::string> words;
        std::string out;
    };
    const Step steps[] = {
        {{"stty", "olcuc"}, ""},
        {{"echo", "hi"}, "HI\n"},
        {{"stty", "-olcuc"}, ""},
        {{"echo", "back"}, "back\n"},
    };
    for (const Step& step : steps) {
        std::vector<std::string> args{"--timeout", "20", "sh"};
        args.insert(args.end(), step.words.begin(), step.words.end());
        Result r = run(args);
        EXPECT_EQ(r.code, 0) << step.words[0] << " " << step.words[1] << ": " << r.err;
        EXPECT_EQ(r.out, step.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Shells, TypedRun, ::testing::ValuesIn(kHookedShells),
                         [](const auto& p) { return p.param.name; });

TEST(Run, OutputBeyondTheLogCapIsPrintedWhole) {
    // 100,000 lines are 588,895 bytes: several times the log.
    Sessions s({"MORV_AGENT_LOG_CAP=65536"});
    s.start("big", {"bash", "-i"});
    std::string want;
    for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\n";
    Result r = s.morv({"run", "big", "seq", "100000"}, 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out == want) << r.out.size() << " bytes instead of " << want.size();
    Result raw = s.morv({"run", "--raw", "big", "seq", "3"});
    EXPECT_EQ(raw.out, "1\n2\n3\n");
}

// Reads fd to its end, or as much as comes before the deadline.
std::string read_to_end(int fd, std::chrono::milliseconds timeout = 60s) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A standard output that takes nothing until the command has ended in the
// session, and one that goes away after the first bytes: every byte arrives
// once and in order, up to the spool's bound, or the run ends as it says.
TEST(Run, AReaderOfAnyPaceGetsEveryByteOnceOrIsToldWhy) {
    // 200,000 lines are 1,288,895 bytes: twenty logs' worth.
    Sessions s({"MORV_AGENT_LOG_CAP=65536"});
    s.start("flood", {"bash", "-i"});
    TempDir scratch;
    std::string want;
    for (int i = 1; i <= 200000; ++i) want += std::to_string(i) + "\n";
    enum class Reader { after_the_end, goes_away };
    struct Case {
        const char* label;
        Reader reader;
        std::vector<std::string> env;
        int code;
        std::string err;  // what standard error starts with
    } cases[] = {
        // Most of it waits in the spool's file.
        {"slow", Reader::after_the_end, {"MORV_SPOOL_LIMIT=4000000"}, 0, ""},
        {"gone", Reader::goes_away, {}, 141, ""},
        // What fitted comes first, then where the rest is.
        {"beyond the spool", Reader::after_the_end, {"MORV_SPOOL_LIMIT=100000"}, 1,
         "morv: more than 100000 bytes of output waited for standard output; the rest is in the session's log, "
         "from stream offset "},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string done = scratch / ("done" + std::to_string(n++));
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        int err = ::open((scratch / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> env = s.env();
        env.insert(env.end(), c.env.begin(), c.env.end());
        // The lines come in 100 bursts of 13 KB, a fifth of the log each, so
        // that the run (slower under the sanitizers than seq) is never a whole
        // log behind the program; what it must not be is paced by its reader.
        const std::string flood =
            "for i in $(seq 0 99); do seq $((i * 2000 + 1)) $((i * 2000 + 2000)); sleep 0.01; done; : > " + done;
        Process run = Process::spawn({client_binary(), "run", "flood", "--", flood}, env, false, -1, out[1], err);
        ::close(out[1]);
        ::close(err);
        std::string got;
        switch (c.reader) {
            case Reader::after_the_end:
                ASSERT_TRUE(wait_until([&] { return file_exists(done); }, 60s));
                got = read_to_end(out[0]);
                if (c.code == 0) {
                    EXPECT_TRUE(got == want) << got.size() << " bytes instead of " << want.size();
                } else {
                    EXPECT_GT(got.size(), 100000u);
                    EXPECT_LT(got.size(), want.size());
                    EXPECT_EQ(want.compare(0, got.size(), got), 0) << "not the output's first bytes";
                }
                break;
            case Reader::goes_away: {
                char first[2];
                ASSERT_EQ(::read(out[0], first, 2), 2);
                break;
            }
        }
        if (c.reader == Reader::goes_away) ::close(out[0]);
        EXPECT_EQ(run.wait(60s), c.code);
        if (c.reader != Reader::goes_away) ::close(out[0]);
        std::string said = read_file(scratch / "err");
        if (c.err.empty()) {
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(said.rfind(c.err, 0), 0u) << said;
        }
        ASSERT_TRUE(wait_until([&] { return file_exists(done); }, 60s));
        ASSERT_EQ(s.morv({"wait", "flood", "--idle", "--timeout", "20"}).code, 0);
    }
}

TEST(Run, ACommandOutlivesAKilledRelayAndItsOutputArrivesWhole) {
    Sessions s;
    s.start("far", {"bash", "-i"});
    LocalSsh ssh;
    Morv run({"run", "far", "--", "seq 1 3; sleep 1; seq 4 6; (exit 6)"}, s.env(), ssh);
    ASSERT_TRUE(wait_until([&] { return s.holding("far", "sleep"); }, 20s));
    std::optional<pid_t> relay = run.relay();
    ASSERT_TRUE(relay);
    ASSERT_EQ(::kill(*relay, SIGKILL), 0);
    Result r = run.wait();
    EXPECT_EQ(r.code, 6) << r.err;
    EXPECT_EQ(r.out, "1\n2\n3\n4\n5\n6\n");
}

// The session's own program is no shell: nothing is typed into it.
TEST(Run, ASessionWithoutAShellSaysSoInsteadOfWaitingForever) {
    Sessions s;
    struct Program {
        std::string name;
        std::vector<std::string> argv;
        std::string ready;  // its prompt, once it reads
    };
    for (const Program& p : {Program{"cat", {"/bin/cat"}, ""}, Program{"python", {"/usr/bin/python3", "-i", "-q"}, ">>> $"}}) {
        if (::access(p.argv[0].c_str(), X_OK) != 0) continue;
        const std::vector<std::string> program{p.name};
        std::vector<std::string> args{"new", "-d", p.name, "--"};
        args.insert(args.end(), p.argv.begin(), p.argv.end());
        ASSERT_EQ(s.morv(args).code, 0);
        if (!p.ready.empty()) {
            ASSERT_EQ(s.morv({"wait", p.name, "--prompt", p.ready, "--timeout", "20"}).code, 0);
        }
        Result r = s.morv({"run", program[0], "echo", "hi"});
        EXPECT_EQ(r.code, 2) << program[0];
        EXPECT_NE(r.err.find("has the terminal, not a shell"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        Result log = s.morv({"log", program[0]});
        EXPECT_EQ(log.out.find("echo"), std::string::npos) << "typed into " << program[0] << ": " << log.out;
    }
}

TEST(Run, TimeoutSaysTheCommandIsStillRunning) {
    Sessions s;
    s.start("slow", {"dash", "-i"});
    Result r = s.morv({"run", "--timeout", "0.5", "slow", "--", "echo begun; sleep 100"});
    EXPECT_EQ(r.code, 124);
    EXPECT_EQ(r.out, "begun\n");
    EXPECT_NE(r.err.find("still running"), std::string::npos) << r.err;
}

TEST(Run, RefusesWhileAProgramHasTheTerminalOrAtAPasswordPrompt) {
    Sessions s;
    s.start("held", {"bash", "-i"});
    ASSERT_EQ(s.morv({"send", "held", "sleep", "100"}).code, 0);
    ASSERT_EQ(s.morv({"send", "held", "--keys", "Enter"}).code, 0);
    ASSERT_EQ(s.morv({"wait", "held", "--busy", "--timeout", "20"}).code, 0);
    Result r = s.morv({"run", "held", "echo", "no"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("sleep 100 has the terminal"), std::string::npos) << r.err;
    ASSERT_EQ(s.morv({"send", "held", "--keys", "C-c"}).code, 0);
    ASSERT_EQ(s.morv({"wait", "held", "--idle", "--timeout", "20"}).code, 0);

    // The shell itself asks for a password.
    Connection watcher = s.daemon().greeted();
    ASSERT_EQ(watcher.attach({{"name", "held"}, {"mode", "watch"}, {"since", 1LL << 62}}).op(), "ok");
    ASSERT_EQ(s.morv({"send", "held", "read -s secret; echo got $secret"}).code, 0);
    ASSERT_EQ(s.morv({"send", "held", "--keys", "Enter"}).code, 0);
    bool asking = wait_until([&] {
        auto f = watcher.read(100ms);
        return f && f->op() == "state" && f->json.value("password", false);
    }, 20s);
    ASSERT_TRUE(asking);
    Result at_prompt = s.morv({"run", "held", "echo", "no"});
    EXPECT_EQ(at_prompt.code, 2);
    EXPECT_NE(at_prompt.err.find("password prompt"), std::string::npos) << at_prompt.err;
    Result typed = s.morv({"send", "held", "hunter2"});
    EXPECT_EQ(typed.code, 2);
    EXPECT_NE(typed.err.find("--secret"), std::string::npos) << typed.err;
    ASSERT_EQ(s.morv({"send", "--secret", "held", "hunter2"}).code, 0);
    ASSERT_EQ(s.morv({"send", "--secret", "held", "--keys", "Enter"}).code, 0);
    ASSERT_EQ(s.morv({"wait", "held", "--idle", "--timeout", "20"}).code, 0);
    Result run = s.morv({"run", "held", "echo '$secret' $secret"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "$secret hunter2\n");
}

TEST(Run, InSessionsStartedByAttachAndWithSh) {
    Sessions s;
    PtyProcess attached = PtyProcess::spawn({client_binary(), "attach", "byattach", "--", "bash", "-i"}, s.env());
    ASSERT_TRUE(wait_until([&] {
        attached.pump();
        return attached.raw();
    }, 20s)) << attached.screen();
    attached.type("\x1c");  // detach
    ASSERT_EQ(attached.wait(20s), 0) << attached.screen();
    s.start("plainsh", {"sh"});
    for (std::string name : {"byattach", "plainsh"}) {
        Result r = s.morv({"run", name, "--", "echo $((6 * 7))"});
        EXPECT_EQ(r.code, 0) << name << ": " << r.err;
        EXPECT_EQ(r.out, "42\n") << name;
    }
}

std::vector<std::string> with(std::vector<std::string> args, std::initializer_list<std::string> more) {
    args.insert(args.end(), more);
    return args;
}

TEST(Run, OverSsh) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    Sessions s;
    s.start("far", {"bash", "-i"});
    TempDir bin;
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + s.daemon().state_dir() + "' '" + agent_binary() + "' \"$@\"\n",
               0755);
    std::vector<std::string> args{"run", "--ssh", "127.0.0.1", "--agent", bin / "agent"};
    for (const auto& o : server.client_options()) args.push_back("--ssh-option=" + o);
    Result r = s.morv(with(args, {"far", "--", "echo over ssh; (exit 5)"}));
    EXPECT_EQ(r.code, 5) << r.err;
    EXPECT_EQ(r.out, "over ssh\n");
    // Each over an ssh of its own: the last one's detach, left to its ssh to
    // deliver, has given the shell back to the next (refused were it taken).
    std::vector<std::string> env = s.env();
    env.push_back("MORV_SSH_PERSIST=0");
    Result next = Morv(with(args, {"--now", "far", "--", "echo next"}), env).wait();
    EXPECT_EQ(next.code, 0) << next.err;
    EXPECT_EQ(next.out, "next\n");
}

// Processes of this machine whose command line holds the text.
std::size_t processes_naming(const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(e.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) ++n;
    }
    return n;
}

// Commands to one host share one ssh connection, which stays after the last.
// A run leaves without waiting for the agent's answer to its detach: its
// ssh client delivers it and ends by itself. The next run, with --now
// refused while another has the shell, finds it free all the same.
TEST(Run, CommandsOverSshShareOneConnection) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    Sessions s;
    s.start("far", {"bash", "-i"});
    TempDir bin, runtime;
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + s.daemon().state_dir() + "' '" + agent_binary() + "' \"$@\"\n",
               0755);
    std::vector<std::string> env = s.env();
    env.insert(env.end(), {"XDG_RUNTIME_DIR=" + runtime.path(), "MORV_SSH_PERSIST=30"});
    std::vector<std::string> where{"--ssh", "127.0.0.1", "--agent", bin / "agent"};
    for (const auto& o : server.client_options()) where.push_back("--ssh-option=" + o);
    for (int i = 0; i < 3; ++i) {
        std::vector<std::string> args{"run"};
        args.insert(args.end(), where.begin(), where.end());
        if (i > 0) args.push_back("--now");
        args.insert(args.end(), {"far", "echo", std::to_string(i)});
        Result r = Morv(args, env).wait();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(i) + "\n");
    }
    // The shared connection renames itself; the runs' clients and the
    // relays they started are gone.
    EXPECT_TRUE(wait_until([&] { return processes_naming(bin / "agent") == 0; }, 20s));
    std::vector<std::string> ls{"ls"};
    ls.insert(ls.end(), where.begin(), where.end());
    Result listed = Morv(ls, env).wait();
    EXPECT_EQ(listed.code, 0) << listed.err;
    std::string log = server.log();
    std::size_t accepted = 0;
    for (std::size_t at = 0; (at = log.find("Accepted ", at)) != std::string::npos; ++at) ++accepted;
    EXPECT_EQ(accepted, 1u) << log;
    // The shared connection's socket, private to this user; asked to leave.
    std::string socket;
    for (const auto& e : std::filesystem::directory_iterator(runtime / "morv"))
        if (e.path().filename().string().rfind("ssh-", 0) == 0) socket = e.path();
    ASSERT_FALSE(socket.empty());
    EXPECT_EQ(std::filesystem::status(runtime / "morv").permissions() & std::filesystem::perms::group_all,
              std::filesystem::perms::none);
    std::vector<std::string> exit_argv{"ssh", "-O", "exit", "-oControlPath=" + socket};
    for (const auto& o : server.client_options()) exit_argv.push_back(o);
    exit_argv.push_back("127.0.0.1");
    EXPECT_EQ(Process::spawn(exit_argv, {}, false, -1, -1, -1).wait(10s), 0);
}

TEST(Send, KeysFollowTheProgramsCursorKeyMode) {
    Sessions s;
    // Prints the bytes of each key it reads, in hex; "app" first turns on
    // application cursor keys.
    const std::string reader =
        "stty raw -echo; [ \"$1\" = app ] && printf '\\033[?1h'; echo ready; "
        "while :; do dd bs=3 count=1 2>/dev/null | od -An -tx1; done";
    for (std::string mode : {"app", "plain"}) {
        ASSERT_EQ(s.morv({"new", "-d", mode, "--", "sh", "-c", reader, "sh", mode}).code, 0);
        ASSERT_EQ(s.morv({"wait", mode, "--match", "ready", "--since", "0", "--timeout", "20"}).code, 0);
        Morv seen({"wait", mode, "--match", "1b", "--timeout", "20"}, s.env());
        ASSERT_TRUE(wait_until([&] { return s.attached(mode); }, 10s));
        Result sent = s.morv({"send", mode, "--keys", "Up"});
        ASSERT_EQ(sent.code, 0) << sent.err;
        Result r = seen.wait();
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, mode == "app" ? " 1b 4f 41\n" : " 1b 5b 41\n") << mode;
    }
}

TEST(Send, TextKeysAndPastesReachTheProgram) {
    Sessions s;
    ASSERT_EQ(s.morv({"new", "-d", "cat", "--", "sh", "-c",
                      "stty raw -echo; printf '\\033[?2004h'; echo ready; od -An -v -tx1 -w1"})
                  .code,
              0);
    ASSERT_EQ(s.morv({"wait", "cat", "--match", "ready", "--since", "0", "--timeout", "20"}).code, 0);
    Result bad = s.morv({"send", "cat", "--keys", "a", "Nope", "b"});
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("no key called Nope"), std::string::npos) << bad.err;
    ASSERT_EQ(s.morv({"send", "cat", "x", "y"}).code, 0);
    ASSERT_EQ(s.morv({"send", "cat", "--keys", "C-a", "Tab"}).code, 0);
    ASSERT_EQ(s.morv({"send", "cat", "--paste", "--", "p"}).code, 0);
    ASSERT_EQ(s.morv({"send", "cat", "--keys", "Z"}).code, 0);
    Result r = s.morv({"wait", "cat", "--match", "5a", "--since", "0", "--timeout", "20"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Everything od printed, one character a line, from the start.
    Connection c = s.daemon().greeted();
    ASSERT_EQ(c.attach({{"name", "cat"}, {"mode", "watch"}}).op(), "ok");
    ASSERT_TRUE(c.wait_output("5a"));
    std::string seen;
    for (char ch : c.output().substr(c.output().find("ready") + 5))
        if (ch != '\r' && ch != '\n') seen += ch;
    // "Nope" sent nothing at all, not even the a before it.
    EXPECT_EQ(seen, " 78 20 79 01 09 1b 5b 32 30 30 7e 70 1b 5b 32 30 31 7e 5a");
}

TEST(Send, RefusalsAndUnreachableAgents) {
    Sessions s;
    Result none = s.morv({"send", "nosuch", "x"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "morv: no such session: nosuch\n");
    Result nowhere = s.morv({"run", "--agent", "/nonexistent/morv-agent", "x", "true"});
    EXPECT_EQ(nowhere.code, 1);
    EXPECT_EQ(std::count(nowhere.err.begin(), nowhere.err.end(), '\n'), 1) << nowhere.err;
    Result usage = s.morv({"wait", "x", "--idle", "--busy"});
    EXPECT_EQ(usage.code, 2);
    Result regex = s.morv({"wait", "x", "--match", "("});
    EXPECT_EQ(regex.code, 2);
    for (const std::vector<std::string>& zero : {std::vector<std::string>{"run", "--timeout", "0", "x", "true"},
                                                  {"wait", "--timeout", "0", "x", "--idle"}}) {
        Result r = s.morv(zero);
        EXPECT_EQ(r.code, 2) << zero[0];
        EXPECT_NE(r.err.find("--timeout takes a number of seconds above 0"), std::string::npos) << r.err;
    }
}

// Each condition, met after the wait began, with the relay under the
// waiting morv killed while it waits.
TEST(Wait, EachConditionAcrossAKilledRelay) {
    Sessions s;
    s.start("w", {"bash", "-i"});
    struct Case {
        std::vector<std::string> wait;
        std::vector<std::string> then;  // typed into the session, then Enter
        std::string out;                // what the wait prints; "*" for anything
        int code;
    };
    const std::vector<Case> cases = {
        {{"--busy"}, {"sleep 3"}, "*", 0},
        {{"--idle"}, {}, "*", 0},
        {{"--match", "^m[a-z]+ [0-9]+$"}, {"sleep 1; echo mark $((40 + 2))"}, "mark 42\n", 0},
        {{"--quiet", "1"}, {"for i in 1 2 3; do echo $i; sleep 0.2; done"}, "", 0},
        {{"--exit"}, {"exit 9"}, "*", 9},
    };
    for (const Case& c : cases) {
        LocalSsh ssh;
        std::vector<std::string> args{"wait", "w", "--timeout", "30"};
        args.insert(args.end(), c.wait.begin(), c.wait.end());
        Morv w(args, s.env(), ssh);
        // Once the wait has attached, a relay killed is one it must replace.
        ASSERT_TRUE(wait_until([&] { return s.attached("w"); }, 10s));
        std::optional<pid_t> relay = w.relay();
        ASSERT_TRUE(relay);
        // And once the agent's answers have reached morv, which only then
        // knows it got through: the relay and morv both wait for more. A
        // relay killed before that is an agent that could not be reached.
        ASSERT_TRUE(wait_until([&] { return waiting_for_input(*relay) && waiting_for_input(w.pid()); }, 10s));
        ASSERT_EQ(::kill(*relay, SIGKILL), 0);
        if (!c.then.empty()) {
            ASSERT_EQ(s.morv({"send", "w", c.then[0]}).code, 0);
            ASSERT_EQ(s.morv({"send", "w", "--keys", "Enter"}).code, 0);
        }
        Result r = w.wait();
        EXPECT_EQ(r.code, c.code) << c.wait[0] << ": " << r.err;
        if (c.out != "*") {
            EXPECT_EQ(r.out, c.out) << c.wait[0];
        }
        if (c.wait[0] == "--busy") {
            EXPECT_NE(r.out.find("\"event\":\"busy\""), std::string::npos) << r.out;
        }
        if (c.wait[0] == "--exit") {
            EXPECT_NE(r.out.find("\"status\":9"), std::string::npos) << r.out;
        }
    }
}

TEST(Wait, MatchNeverTakesTheEchoOfInputSentBeforeIt) {
    Sessions s;
    s.start("echo", {"bash", "-i"});
    ASSERT_EQ(s.morv({"send", "echo", "sleep 1; echo DONE-$((1))"}).code, 0);
    ASSERT_EQ(s.morv({"send", "echo", "--keys", "Enter"}).code, 0);
    // The echo of the line holds "DONE-", and so would match a pattern
    // that a careless wait reads from the echo on.
    Result r = s.morv({"wait", "echo", "--match", "DONE-", "--timeout", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "DONE-1\n");
    Result idle = s.morv({"wait", "echo", "--idle"});
    EXPECT_EQ(idle.code, 0);
    Result t = s.morv({"wait", "echo", "--busy", "--timeout", "0.3"});
    EXPECT_EQ(t.code, 124);
}

// A person's command at a shell that writes the marks of shell integration
// (as a terminal application's integration script sets them up).
TEST(Wait, CommandPrintsTheNextCommandsOutputAndExitsWithItsStatus) {
    Sessions s;
    TempDir rc;
    write_file(rc / "rc", "PS0=$'\\e]133;C\\a'\nPROMPT_COMMAND='printf \"\\033]133;D;%s\\007\" $?'\n");
    s.start("typed", {"bash", "--rcfile", rc / "rc", "-i"});
    for (bool kill_relay : {false, true}) {
        LocalSsh ssh;
        const std::vector<std::string> args{"wait", "typed", "--command", "--timeout", "30"};
        Morv w = kill_relay ? Morv(args, s.env(), ssh) : Morv(args, s.env());
        ASSERT_TRUE(wait_until([&] { return s.attached("typed"); }, 10s));
        if (kill_relay) {
            std::optional<pid_t> relay = w.relay();
            ASSERT_TRUE(relay);
            ASSERT_EQ(::kill(*relay, SIGKILL), 0);
        }
        ASSERT_EQ(s.morv({"send", "typed", "sleep 0.5; printf '\\033[32mtyped\\033[0m\\n'; (exit 4)"}).code, 0);
        ASSERT_EQ(s.morv({"send", "typed", "--keys", "Enter"}).code, 0);
        Result r = w.wait();
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_EQ(r.out, "typed\n");
    }
    // Already running when the wait begins: that command is the next to end.
    ASSERT_EQ(s.morv({"send", "typed", "sleep 1; echo late"}).code, 0);
    ASSERT_EQ(s.morv({"send", "typed", "--keys", "Enter"}).code, 0);
    ASSERT_EQ(s.morv({"wait", "typed", "--busy", "--timeout", "20"}).code, 0);
    Result r = s.morv({"wait", "typed", "--command", "--raw", "--timeout", "20"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "late\n");
}

}  // namespace
