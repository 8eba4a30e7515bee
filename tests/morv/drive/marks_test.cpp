// The marks written by real shells on a real terminal, read back as morv
// reads a session's stream: the wrapped line in shells that know nothing of
// morv, and the hooks of a shell morv starts.
#include "morv/drive/marks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "morv/drive/mark_reader.h"
#include "support/agent_harness.h"
#include "support/pty_fixture.h"

namespace morv::drive {
namespace {

using morv::test::PtyProcess;
using morv::test::TempDir;
using morv::test::wait_until;
using namespace std::chrono_literals;

struct Shell {
    std::string name;
    ShellKind kind;
};

// A shell on its own terminal with a private home, so that no start-up file
// of the machine's user plays a part.
class ShellOnPty {
public:
    explicit ShellOnPty(const Shell& shell, const std::string& hooks = "") : shell_(shell) {
        std::vector<std::string> argv = {shell.name, "-i"};
        std::vector<std::string> env = {"HOME=" + home_.path(), "TERM=xterm", "ZDOTDIR=" + home_.path(),
                                        "PS1=$ ", "HISTFILE=" + (home_ / "history")};
        std::string rc = home_ / (shell.kind == ShellKind::zsh ? ".zshrc" : "rc");
        std::ofstream(rc) << hooks;
        if (shell.kind == ShellKind::bash) argv = {"bash", "--rcfile", rc, "-i"};
        if (shell.kind == ShellKind::posix) env.push_back("ENV=" + rc);
        pty_.emplace(PtyProcess::spawn(argv, env));
        // Line editors read the first line in raw mode; dash reads it from
        // the terminal's own line, which keeps what is typed early.
        EXPECT_TRUE(wait_until([&] {
            pty_->pump();
            return !pty_->screen().empty() && (shell.kind == ShellKind::posix || pty_->raw());
        }, 10s)) << shell.name << " never showed its prompt";
    }

    PtyProcess& pty() { return *pty_; }

    struct Result {
        bool ended = false;
        int status = -1;
        std::string output;
    };

    // Reads the stream from where the last read stopped until the reader
    // has seen the end mark.
    Result read(MarkReader& reader, std::chrono::milliseconds timeout = 20s) {
        Result r;
        r.ended = wait_until([&] {
            pty_->pump();
            reader.feed(std::string_view(pty_->screen()).substr(seen_), r.output);
            seen_ = pty_->screen().size();
            return reader.ended();
        }, timeout);
        r.status = reader.status();
        return r;
    }

    Result run(const std::string& command, std::chrono::milliseconds timeout = 20s) {
        std::string key = random_key();
        MarkReader reader(key);
        pty_->type(wrapped_line(command, key) + "\r");
        return read(reader, timeout);
    }

private:
    Shell shell_;
    TempDir home_;
    std::optional<PtyProcess> pty_;
    std::size_t seen_ = 0;
};

class WrappedLine : public ::testing::TestWithParam<Shell> {};

// True once a child of the shell has become `sleep` and its process group
// is the terminal's foreground one. An interrupt that lands between the
// shell's fork and the child's exec hits dash while it is still setting up
// the job, where dash itself is not safe against it; one that lands before
// the terminal is given to the job reaches the shell instead, whose trap
// swallows it while sleep runs on.
bool runs_sleep(pid_t shell) {
    for (pid_t child : morv::test::child_pids(shell)) {
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid pgrp session tty_nr tpgid ...
        std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || line.substr(open + 1, close - open - 1) != "sleep")
            continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = -1;
        if (rest >> state >> ppid >> pgrp >> session >> tty >> tpgid && pgrp == tpgid) return true;
    }
    return false;
}

TEST_P(WrappedLine, OutputAndStatusOfCommandsOneAfterAnother) {
    ShellOnPty sh(GetParam());
    const std::string other_end = end_mark(0, random_key());
    struct Case {
        std::string command;
        std::string output;  // as the terminal passes it on: LF becomes CR LF
        int status;
    };
    const std::vector<Case> cases = {
        {"echo hello", "hello\r\n", 0},
        {"true", "", 0},
        {"false", "", 1},
        {"(exit 3)", "", 3},
        {"printf 'no final newline'", "no final newline", 0},
        {"printf '\\033[31mred\\033[0m plain\\n'", "\x1b[31mred\x1b[0m plain\r\n", 0},
        {"printf '10%%\\r55%%\\r100%%\\n'", "10%\r55%\r100%\r\n", 0},
        {"echo \"it's\" 'quoted'; echo two | tr t T", "it's quoted\r\nTwo\r\n", 0},
        {"echo a && false || echo b", "a\r\nb\r\n", 0},
        {"printf 'x\\n' >&2; exit_status_of_a_missing_program_is 2>/dev/null", "x\r\n", 127},
        {"cd /tmp", "", 0},
        {"pwd", "/tmp\r\n", 0},  // the command ran in the shell itself
        {"f() { echo in f; return 4; }; f", "in f\r\n", 4},
        // Another run's end mark in the output ends nothing.
        {"printf '" + std::string("\\033") + other_end.substr(1, other_end.size() - 2) + "\\007'; echo after",
         other_end + "after\r\n", 0},
        {"printf '\\033]133;C;morv=x\\007\\033]133;D;0\\007'", "\x1b]133;C;morv=x\x07\x1b]133;D;0\x07", 0},
    };
    for (const Case& c : cases) {
        ShellOnPty::Result r = sh.run(c.command);
        ASSERT_TRUE(r.ended) << GetParam().name << ": " << c.command << " never ended; screen:\n"
                             << sh.pty().screen();
        EXPECT_EQ(r.output, c.output) << GetParam().name << ": " << c.command;
        EXPECT_EQ(r.status, c.status) << GetParam().name << ": " << c.command;
    }
}

TEST_P(WrappedLine, HundredThousandLinesWhole) {
    ShellOnPty sh(GetParam());
    std::string want;
    for (int i = 1; i <= 100000; ++i) want += std::to_string(i) + "\r\n";
    ShellOnPty::Result r = sh.run("seq 100000", 60s);
    ASSERT_TRUE(r.ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == want) << r.output.size() << " bytes instead of " << want.size();
}

TEST_P(WrappedLine, AnInterruptedCommandEndsWith130AndTheShellGoesOn) {
    ShellOnPty sh(GetParam());
    std::string key = random_key();
    MarkReader reader(key);
    sh.pty().type(wrapped_line("sleep 100", key) + "\r");
    ASSERT_TRUE(wait_until([&] {
        std::string ignored;
        sh.pty().pump();
        return sh.pty().screen().find(start_mark(key)) != std::string::npos;
    }, 10s));
    // The sleep has the terminal once the shell has given it away.
    ASSERT_TRUE(wait_until([&] { return runs_sleep(sh.pty().pid()); }, 10s));
    sh.pty().type("\x03");
    ShellOnPty::Result r = sh.read(reader);
    ASSERT_TRUE(r.ended) << sh.pty().screen();
    EXPECT_EQ(r.status, 130);

    // The shell's own interrupt handling is back: no trap is left set.
    std::size_t at = sh.pty().screen().size();
    sh.pty().type("trap; echo EN\"\"D\r");
    ASSERT_TRUE(sh.pty().wait_for("END", 10s, at)) << sh.pty().screen();
    EXPECT_EQ(sh.pty().screen().find("INT", at), std::string::npos) << sh.pty().screen().substr(at);
}

INSTANTIATE_TEST_SUITE_P(Shells, WrappedLine,
                         ::testing::Values(Shell{"bash", ShellKind::bash}, Shell{"zsh", ShellKind::zsh},
                                           Shell{"dash", ShellKind::posix}),
                         [](const auto& p) { return p.param.name; });

class Hooks : public ::testing::TestWithParam<Shell> {};

// A person types at the prompt of a shell morv started; the hooks mark each
// command with the shell's key.
TEST_P(Hooks, EveryTypedCommandIsMarkedWithItsStatus) {
    const Shell& shell = GetParam();
    std::string key = random_key();
    ShellOnPty sh(shell, shell_hooks(shell.kind, key));
    auto begin = shell.kind == ShellKind::posix ? MarkReader::Begin::at_once : MarkReader::Begin::at_start_mark;
    struct Case {
        std::string typed;
        std::string output;
        int status;
    };
    const std::vector<Case> cases = {
        {"echo typed", "typed\r\n", 0},
        {"false", "", 1},
        {"printf 'a\\nb'", "a\r\nb", 0},
    };
    // The prompt the hooks have shown so far is behind us.
    {
        MarkReader first(key, MarkReader::Begin::at_once);
        if (shell.kind == ShellKind::posix) sh.read(first, 10s);
    }
    for (const Case& c : cases) {
        MarkReader reader(key, begin);
        sh.pty().type(c.typed + "\r");
        ShellOnPty::Result r = sh.read(reader);
        ASSERT_TRUE(r.ended) << shell.name << ": " << c.typed << "; screen:\n" << sh.pty().screen();
        EXPECT_EQ(r.status, c.status) << shell.name << ": " << c.typed;
        if (shell.kind == ShellKind::posix) {
            // Without a hook before the command, the echo comes first.
            EXPECT_EQ(r.output, c.typed + "\r\n" + c.output) << c.typed;
        } else {
            EXPECT_EQ(r.output, c.output) << shell.name << ": " << c.typed;
        }
    }
    MarkReader reader(key, begin);
    sh.pty().type("sleep 100\r");
    ASSERT_TRUE(wait_until([&] { return runs_sleep(sh.pty().pid()); }, 10s));
    sh.pty().type("\x03");
    ShellOnPty::Result r = sh.read(reader);
    ASSERT_TRUE(r.ended) << sh.pty().screen();
    EXPECT_EQ(r.status, 130);

    // A run of its own still ends only at its own marks.
    ShellOnPty::Result run = sh.run("echo run");
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.output, "run\r\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, Hooks,
                         ::testing::Values(Shell{"bash", ShellKind::bash}, Shell{"zsh", ShellKind::zsh},
                                           Shell{"dash", ShellKind::posix}),
                         [](const auto& p) { return p.param.name; });

TEST(ShellKind, ByTheProgramsName) {
    EXPECT_EQ(shell_kind("bash"), ShellKind::bash);
    EXPECT_EQ(shell_kind("/usr/bin/bash"), ShellKind::bash);
    EXPECT_EQ(shell_kind("-bash"), ShellKind::bash);
    EXPECT_EQ(shell_kind("/bin/zsh"), ShellKind::zsh);
    EXPECT_EQ(shell_kind("/bin/sh"), ShellKind::posix);
    EXPECT_EQ(shell_kind("dash"), ShellKind::posix);
}

TEST(RandomKey, FreshEachTime) {
    std::string a = random_key(), b = random_key();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace morv::drive
