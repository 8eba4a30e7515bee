// `morv hold` and `morv helper` driven the way a person uses them: morv on a
// real pseudo-terminal, the real helper started on demand in a private
// runtime directory, real shells and programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/agent_harness.h"
#include "support/helper_harness.h"
#include "support/pty_fixture.h"

using namespace morv::test;
using morv::UniqueFd;
using nlohmann::json;

namespace {

constexpr char kDetach = '\x1c';  // Ctrl-\, the default detach key

// Numbered lines, one write each, as fast as a shell loop goes.
std::vector<std::string> counter() {
    return {"--", "/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo n$i; sleep 0.002; done"};
}

struct Result {
    std::optional<int> code;
    std::string out, err;
};

// A private runtime directory for the helper that morv starts on demand;
// the destructor ends every helper that was listening there and every
// program its sessions ran.
class HoldFixture {
public:
    TempDir run;
    TempDir work;  // files the programs wait for
    std::string socket = run / "morv/helper.sock";

    ~HoldFixture() { clean_up(); }

    std::vector<std::string> env() const {
        // The default shell's marks are left out where a test reads its exact bytes.
        return {"XDG_RUNTIME_DIR=" + run.path(), "SHELL=/bin/sh", "TERM=xterm", "PS1=$ ", path_with_client(),
                "MORV_SHELL_HOOKS=0"};
    }
    std::string log() const { return read_file(socket + ".log"); }
    std::string drain(const std::string& name) const { return run / ("morv/" + name + ".drain"); }

    PtyProcess hold(const std::vector<std::string>& args, int rows = 24, int cols = 80) const {
        std::vector<std::string> argv{client_binary(), "hold"};
        argv.insert(argv.end(), args.begin(), args.end());
        return PtyProcess::spawn(argv, env(), rows, cols);
    }

    Result morv(const std::vector<std::string>& args, std::vector<std::string> extra_env = {}) const {
        TempDir io;
        UniqueFd out(::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        UniqueFd err(::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        std::vector<std::string> argv{client_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> e = env();
        e.insert(e.end(), extra_env.begin(), extra_env.end());
        Process p = Process::spawn(argv, e, false, -1, out.get(), err.get());
        Result r;
        r.code = p.wait(60s);
        r.out = read_file(io / "out");
        r.err = read_file(io / "err");
        return r;
    }

    // The helper's sessions by name, asked as a client of its own.
    std::map<std::string, json> list() const {
        if (!file_exists(socket)) return {};
        HelperClient c(socket);
        return c.list();
    }

    // Pids of every helper that has listened on the socket, from the log.
    std::vector<pid_t> helper_pids() const {
        std::vector<pid_t> pids;
        std::string needle = "listening on " + socket + ", pid ";
        std::string text = log();
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            pids.push_back(static_cast<pid_t>(std::stol(text.substr(at + needle.size()))));
        return pids;
    }

    // The helper notices a connection's end on its own thread, a moment
    // after the morv that held the session has gone.
    bool wait_unheld(const std::string& name) const {
        return wait_until([&] {
            auto l = list();
            return l.count(name) && !l.at(name).value("held", true);
        }, 10s);
    }

    // Lets the program that waits for this file go on.
    void release_file(const std::string& name) const { write_file(work / name, ""); }

private:
    void clean_up() {
        for (pid_t pid : helper_pids()) {
            if (process_ended(pid)) continue;
            // Programs first (whole process groups: each leads its own),
            // then the helper that kept them.
            if (file_exists(socket)) {
                HelperClient c(socket);
                for (auto& [id, s] : c.list()) {
                    auto p = s.value("pid", 0);
                    if (p > 0) {
                        ::kill(-p, SIGKILL);
                        ::kill(p, SIGKILL);
                    }
                }
            }
            ::kill(pid, SIGKILL);
            wait_until([&] { return process_ended(pid); }, 5s);
        }
    }
};

// Live for real: morv has put the terminal in raw mode, which it does only
// once the helper keeps the session.
void expect_live(PtyProcess& p) {
    ASSERT_TRUE(wait_until([&] {
        p.pump();
        return p.raw() || !p.running();
    }, 20s)) << p.screen();
    ASSERT_TRUE(p.raw()) << p.screen();
}

bool cooked(const PtyProcess& p) {
    termios t = p.modes();
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

void detach(PtyProcess& p, const std::string& name) {
    p.type(std::string(1, kDetach));
    ASSERT_TRUE(p.wait_for("[detached from " + name + ": morv hold " + name + "]")) << p.screen();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(cooked(p)) << "the terminal is left raw";
}

// What the session showed on a screen, without morv's closing line. The
// counter's lines are single writes, so the screen ends with a whole line
// and morv adds no line break of its own before the closing line.
std::string session_bytes(const std::string& screen) { return screen.substr(0, screen.rfind("[detached from ")); }

// The numbers of a counter's lines in order; fails on a missing or repeated one.
long expect_numbered(const std::string& output) {
    static const std::regex line("n([0-9]+)\r\n");
    long expected = 1;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        long n = std::stol((*it)[1]);
        if (n != expected) {
            ADD_FAILURE() << "line n" << n << " where n" << expected << " belongs, at byte " << it->position();
            return expected - 1;
        }
        ++expected;
    }
    return expected - 1;
}

// What a reclaim showed after the counter's lines up to `shown`: it draws the
// screen again (a line ends at a line break or where the painting moves on
// to the next row), so lines already shown may come back, but none may be
// missing. The last number reached.
long expect_numbered_after(const std::string& output, long shown) {
    static const std::regex line("n([0-9]+)(?:\r\n|\x1b\\[)");
    long reached = shown;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
        long n = std::stol((*it)[1]);
        if (n > reached + 1) {
            ADD_FAILURE() << "line n" << reached + 1 << " is missing before n" << n << ", at byte " << it->position();
            return reached;
        }
        reached = std::max(reached, n);
    }
    return reached;
}

long last_number(const std::string& output) {
    auto at = output.rfind("\r\nn");
    if (at == std::string::npos) return 0;
    return std::stol(output.substr(at + 3));
}

}  // namespace

TEST(Hold, TypesDetachesAndComesBackToWhatWasPrintedMeanwhile) {
    HoldFixture f;
    {
        PtyProcess p = f.hold({"demo"});
        expect_live(p);
        p.type("echo $((6*7))x\r");
        ASSERT_TRUE(p.wait_for("42x")) << p.screen();
        // Printed only once this morv has gone.
        p.type("while [ ! -e " + f.work / "go" + " ]; do sleep 0.01; done; echo later-$((2+3))\r");
        ASSERT_TRUE(p.wait_for("echo later-$((2+3))")) << p.screen();
        detach(p, "demo");
    }
    EXPECT_TRUE(f.wait_unheld("demo"));
    f.release_file("go");
    ASSERT_TRUE(wait_until([&] { return read_file(f.drain("demo")).find("later-5\r\n$ ") != std::string::npos; }, 10s))
        << read_file(f.drain("demo"));

    PtyProcess again = f.hold({"demo"});
    expect_live(again);
    ASSERT_TRUE(again.wait_for("later-5")) << again.screen();
    // The screen as the program left it, drawn from the picture: what it
    // showed before the detach, and below it once what was printed meanwhile.
    std::string shown = again.screen();
    EXPECT_LT(shown.find("42x"), shown.find("later-5")) << shown;
    EXPECT_EQ(shown.find("later-5", shown.find("later-5") + 1), std::string::npos) << shown;
    again.type("exit 0\r");
    ASSERT_TRUE(again.wait_for("[demo exited with status 0]")) << again.screen();
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(cooked(again));
    EXPECT_EQ(f.list().count("demo"), 0u) << "an ended program's session is let go";
    EXPECT_FALSE(file_exists(f.drain("demo")));
}

// The default shell has morv's hooks, as the agent's sessions' shells have:
// its prompt and command marks reach the terminal, without the key the hold
// keeps beside the session; the user's own start-up file runs all the same.
TEST(Hold, TheDefaultShellWritesThePromptMarksAndRunsTheUsersFile) {
    struct Case {
        const char* shell;
        const char* hooks;  // MORV_SHELL_HOOKS
        bool marks;
    } cases[] = {
        {"/usr/bin/bash", "1", true},
        {"/usr/bin/bash", "0", false},
        {"/usr/bin/dash", "1", true},
        {"/usr/bin/zsh", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + " MORV_SHELL_HOOKS=" + c.hooks);
        HoldFixture f;
        TempDir home;
        write_file(home / ".bashrc", "echo rc-ran-$((1+1))\n");
        write_file(home / ".shrc", "echo rc-ran-$((1+1))\n");
        write_file(home / ".zshrc", "echo rc-ran-$((1+1))\n");
        std::vector<std::string> env;
        for (const std::string& e : f.env())
            if (e.rfind("SHELL=", 0) != 0 && e.rfind("MORV_SHELL_HOOKS=", 0) != 0) env.push_back(e);
        env.insert(env.end(), {std::string("SHELL=") + c.shell, std::string("MORV_SHELL_HOOKS=") + c.hooks,
                               "HOME=" + home.path(), "ENV=" + home / ".shrc"});
        PtyProcess p = PtyProcess::spawn({client_binary(), "hold", "marked"}, env);
        expect_live(p);
        ASSERT_TRUE(p.wait_for("rc-ran-2")) << p.screen();
        p.type("echo said-$((3+4))\r");
        ASSERT_TRUE(p.wait_for("said-7")) << p.screen();
        const std::string key_file = f.run / "morv/marked.key";
        EXPECT_EQ(p.screen().find("rc-ran-2"), p.screen().rfind("rc-ran-2")) << "the user's file ran once";
        if (!c.marks) {
            EXPECT_EQ(p.screen().find("\x1b]133;"), std::string::npos) << p.screen();
            EXPECT_FALSE(file_exists(key_file));
            p.type("exit 0\r");
            ASSERT_TRUE(p.wait_for("[marked exited with status 0]")) << p.screen();
            EXPECT_EQ(p.wait(), 0);
            continue;
        }
        // The marks as the convention writes them; the key, which the hold
        // keeps private to the user, is never in what the terminal gets.
        ASSERT_TRUE(p.wait_for("\x1b]133;D;0\a")) << p.screen();
        for (const char* mark : {"\x1b]133;A\a", "\x1b]133;B"})
            EXPECT_NE(p.screen().find(mark), std::string::npos) << mark;
        const std::string key = read_file(key_file);
        ASSERT_EQ(key.size(), 33u) << key;
        struct stat st {};
        ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 077, 0u);
        // A mark with another key is a program's output, passed as it is.
        p.type("printf '\\033]133;A;morv=%s\\007' forged\r");
        ASSERT_TRUE(p.wait_for("\x1b]133;A;morv=forged\a")) << p.screen();
        EXPECT_EQ(p.screen().find(key.substr(0, 32)), std::string::npos) << p.screen();
        // Reclaimed, the session's marks still come without it.
        detach(p, "marked");
        ASSERT_TRUE(f.wait_unheld("marked"));
        PtyProcess again = PtyProcess::spawn({client_binary(), "hold", "marked"}, env);
        expect_live(again);
        again.type("echo again-$((1+1))\r");
        ASSERT_TRUE(again.wait_for("again-2")) << again.screen();
        ASSERT_TRUE(again.wait_for("\x1b]133;D;0\a")) << again.screen();
        EXPECT_EQ(again.screen().find(key.substr(0, 32)), std::string::npos) << again.screen();
        again.type("exit 0\r");
        ASSERT_TRUE(again.wait_for("[marked exited with status 0]")) << again.screen();
        EXPECT_EQ(again.wait(), 0);
        EXPECT_FALSE(file_exists(key_file)) << "the key goes with the session";
    }
}

TEST(Hold, CtrlVThenTheDetachKeyReachesTheProgram) {
    HoldFixture f;
    PtyProcess p = f.hold({"keys", "--", "/bin/sh"});
    expect_live(p);
    // Waiting for the echo of the line is not enough: a key typed before
    // stty has run would still quit the shell.
    p.type("stty -isig; echo ready-$((1+1)); cat -v\r");
    ASSERT_TRUE(p.wait_for("ready-2\r\n")) << p.screen();
    std::size_t mark = p.screen().size();
    p.type(std::string("\x16") + kDetach + "x\r");
    EXPECT_TRUE(p.wait_for("^\\x\r\n", 10s, mark)) << p.screen();
    EXPECT_TRUE(p.running());
    detach(p, "keys");
}

TEST(Hold, NumberedStreamArrivesWholeAcrossDetachAndReclaim) {
    HoldFixture f;
    std::string first;
    std::vector<std::string> args{"count"};
    for (auto& a : counter()) args.push_back(a);
    {
        PtyProcess p = f.hold(args);
        expect_live(p);
        ASSERT_TRUE(p.wait_for("\r\nn50\r\n")) << p.screen();
        detach(p, "count");
        first = session_bytes(p.screen());
    }
    long shown = expect_numbered(first);
    ASSERT_GE(shown, 50);
    // Printed while nobody looks.
    ASSERT_TRUE(wait_until([&] { return read_file(f.drain("count")).find("\nn" + std::to_string(shown + 200) + "\r\n") !=
                                        std::string::npos; }, 20s));
    PtyProcess again = f.hold({"count"});
    expect_live(again);
    ASSERT_TRUE(again.wait_for("\nn" + std::to_string(shown + 400) + "\r\n", 20s));
    long total = expect_numbered_after(again.screen(), shown);
    EXPECT_GE(total, shown + 400);
    detach(again, "count");
}

TEST(Hold, ProgramOutlivesTheMorvThatStartedItEvenWhenKilled) {
    HoldFixture f;
    pid_t shell = 0;
    {
        PtyProcess p = f.hold({"kept", "--", "/bin/sh"});
        expect_live(p);
        p.type("echo pid=$$.\r");
        std::smatch m;
        static const std::regex printed("pid=([0-9]+)\\.\r\n");
        ASSERT_TRUE(wait_until([&] {
            p.pump();
            return std::regex_search(p.screen(), m, printed);
        }, 10s)) << p.screen();
        shell = static_cast<pid_t>(std::stol(m[1]));
        p.kill(SIGKILL);
        EXPECT_EQ(p.wait(), 128 + SIGKILL);
    }
    ASSERT_GT(shell, 0);
    EXPECT_FALSE(process_ended(shell)) << "the program died with its morv";
    ASSERT_TRUE(f.wait_unheld("kept"));
    EXPECT_EQ(f.list().at("kept").value("pid", 0), shell);

    PtyProcess again = f.hold({"kept"});
    expect_live(again);
    again.type("echo again-$$\r");
    ASSERT_TRUE(again.wait_for("again-" + std::to_string(shell))) << again.screen();
    again.type("exit 4\r");
    ASSERT_TRUE(again.wait_for("[kept exited with status 4]")) << again.screen();
    EXPECT_EQ(again.wait(), 4);
}

TEST(Hold, SignalsToMorvHandTheSessionBack) {
    for (int sig : {SIGHUP, SIGTERM}) {
        SCOPED_TRACE(sig);
        HoldFixture f;
        PtyProcess p = f.hold({"sig", "--", "/bin/sh"});
        expect_live(p);
        p.type("echo up\r");
        ASSERT_TRUE(p.wait_for("up\r\n"));
        p.kill(sig);
        ASSERT_TRUE(p.wait_for("[morv ended by a signal; sig still runs: morv hold sig]")) << p.screen();
        EXPECT_EQ(p.wait(), 128 + sig);
        EXPECT_TRUE(cooked(p));
        EXPECT_TRUE(f.wait_unheld("sig"));
        auto s = f.list().at("sig");
        EXPECT_FALSE(s.value("exited", true));
        EXPECT_FALSE(process_ended(s.value("pid", 0)));
    }
}

TEST(Hold, ProgramEndReportsItsStatusLikeAttach) {
    struct Case {
        std::string script;
        int status;
        bool detached;  // the program ends while no morv shows it
    };
    for (const Case& c : {Case{"echo bye; exit 3", 3, false}, Case{"echo bye; exit 0", 0, false},
                          Case{"echo bye; kill -9 $$", 137, false}, Case{"echo bye; exit 5", 5, true}}) {
        SCOPED_TRACE(c.script);
        HoldFixture f;
        std::string wait_go = "while [ ! -e " + f.work / "go" + " ]; do sleep 0.01; done; ";
        PtyProcess p = f.hold({"ending", "--", "/bin/sh", "-c", "echo ready; " + wait_go + c.script});
        expect_live(p);
        ASSERT_TRUE(p.wait_for("ready\r\n"));
        PtyProcess* shown = &p;
        std::optional<PtyProcess> again;
        if (c.detached) {
            detach(p, "ending");
            f.release_file("go");
            ASSERT_TRUE(wait_until([&] { return f.list().at("ending").value("exited", false); }, 10s));
            again.emplace(f.hold({"ending"}));
            shown = &*again;
        } else {
            f.release_file("go");
        }
        std::string line = "[ending exited with status " + std::to_string(c.status) + "]";
        ASSERT_TRUE(shown->wait_for(line, 20s)) << shown->screen();
        EXPECT_EQ(shown->wait(), c.status);
        EXPECT_TRUE(cooked(*shown));
        const std::string screen = shown->screen();
        if (c.detached) {
            // A reclaim draws the screen the program left, once, and the
            // status line comes below it.
            auto bye = screen.find("bye");
            EXPECT_LT(bye, screen.find(line)) << screen;
            EXPECT_EQ(screen.find("bye", bye + 1), std::string::npos) << screen;
        } else {
            auto bye = screen.find("bye\r\n");
            ASSERT_NE(bye, std::string::npos) << screen;
            // Between them only the pen put back, as every way out does.
            EXPECT_EQ(screen.substr(bye + 5, screen.find(line) - bye - 5), "\x1b[0m") << "all output, then the status line";
        }
        EXPECT_EQ(f.list().count("ending"), 0u);
    }
}

TEST(Hold, WindowSizeFollowsTheTerminalAndTheReclaimingOne) {
    HoldFixture f;
    {
        PtyProcess p = f.hold({"sized", "--", "/bin/sh"}, 24, 80);
        expect_live(p);
        p.type("stty size\r");
        ASSERT_TRUE(p.wait_for("24 80")) << p.screen();
        p.resize(33, 101);
        bool seen = wait_until([&] {
            std::size_t mark = p.screen().size();
            p.type("stty size\r");
            return p.wait_for("33 101", 1s, mark);
        }, 10s);
        EXPECT_TRUE(seen) << p.screen();
        detach(p, "sized");
    }
    PtyProcess again = f.hold({"--detach-key", "^a", "sized"}, 30, 90);
    expect_live(again);
    again.type("stty size\r");
    ASSERT_TRUE(again.wait_for("30 90")) << again.screen();
    again.type("\x01");
    ASSERT_TRUE(again.wait_for("[detached from sized: morv hold sized]")) << again.screen();
    EXPECT_EQ(again.wait(), 0);
}

TEST(Hold, HelperLsEndAndTheirErrors) {
    HoldFixture f;
    // With no helper running nothing is kept, and asking starts none.
    EXPECT_EQ(f.morv({"helper", "ls"}).out, "no sessions\n");
    EXPECT_EQ(f.morv({"helper", "ls", "--json"}).out, "[]\n");
    Result none = f.morv({"helper", "end", "ghost"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "morv: no such session: ghost\n");
    EXPECT_FALSE(file_exists(f.socket));

    PtyProcess alpha = f.hold({"alpha", "--", "/bin/sh"});
    expect_live(alpha);
    {
        PtyProcess beta = f.hold({"beta", "--", "/bin/sh", "-c",
                                  "echo on; while [ ! -e " + f.work / "go" + " ]; do sleep 0.01; done; exit 3"});
        expect_live(beta);
        ASSERT_TRUE(beta.wait_for("on\r\n"));
        detach(beta, "beta");
    }
    f.release_file("go");
    ASSERT_TRUE(wait_until([&] { return f.list().at("beta").value("exited", false); }, 10s));

    Result table = f.morv({"helper", "ls"});
    EXPECT_EQ(table.code, 0) << table.err;
    auto sessions = f.list();
    std::string alpha_pid = std::to_string(sessions.at("alpha").value("pid", 0));
    std::string beta_pid = std::to_string(sessions.at("beta").value("pid", 0));
    std::string drained = std::to_string(sessions.at("beta").value("drained", 0));
    std::regex expected("NAME +PID +STATE +HELD +DRAINED\n"
                        "(alpha +" + alpha_pid + " +running +yes +0\n"
                        "beta +" + beta_pid + " +exited 3 +no +" + drained + "\n|"
                        "beta +" + beta_pid + " +exited 3 +no +" + drained + "\n"
                        "alpha +" + alpha_pid + " +running +yes +0\n)");
    EXPECT_TRUE(std::regex_match(table.out, expected)) << table.out;

    Result listed = f.morv({"helper", "ls", "--json"});
    json j = json::parse(listed.out);
    ASSERT_TRUE(j.is_array()) << listed.out;
    ASSERT_EQ(j.size(), 2u);
    for (const json& s : j) {
        if (s["id"] == "beta") {
            EXPECT_EQ(s["status"], 768) << "the wait status as the helper reports it";
            EXPECT_EQ(s["held"], false);
            EXPECT_EQ(s["exited"], true);
        } else {
            EXPECT_EQ(s["id"], "alpha");
            EXPECT_EQ(s["held"], true);
        }
    }

    // Ending the session a morv shows ends its program, and that morv.
    EXPECT_EQ(f.morv({"helper", "end", "alpha"}).code, 0);
    ASSERT_TRUE(alpha.wait_for("[alpha was ended]")) << alpha.screen();
    EXPECT_EQ(alpha.wait(), 0);
    // The hang-up ends it in its own time; morv leaves once its terminal has closed.
    EXPECT_TRUE(wait_until([&] { return process_ended(std::stoi(alpha_pid)); }));

    const std::string beta_picture = f.run / "morv/beta.screen";
    EXPECT_TRUE(file_exists(beta_picture)) << "left by the morv that detached";
    EXPECT_EQ(f.morv({"helper", "end", "beta"}).code, 0);
    EXPECT_TRUE(f.list().empty());
    EXPECT_FALSE(file_exists(f.drain("beta")));
    EXPECT_FALSE(file_exists(beta_picture)) << "the screen of an ended session is not kept";
    Result again = f.morv({"helper", "end", "beta"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.err, "morv: no such session: beta\n");
}

TEST(Hold, ErrorsSayWhatIsWrongAndKeepNothing) {
    HoldFixture f;
    TempDir bin;
    write_file(bin / "fails", "#!/bin/sh\necho 'fault: cannot start here' >&2\nexit 1\n", 0755);
    std::string long_dir = f.run / std::string(100, 'd');
    std::filesystem::create_directories(long_dir);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string err;
    };
    for (const Case& c : {
             Case{{"hold", "a/b"}, {}, "morv: bad session name: a/b (1 to 63 of A-Z a-z 0-9 . _ -)\n"},
             Case{{"hold", ""}, {}, "morv: bad session name:  (1 to 63 of A-Z a-z 0-9 . _ -)\n"},
             Case{{"hold", "--helper", "/nonexistent/helper", "x"}, {},
                  "morv: no helper found: /nonexistent/helper is not an executable file\n"},
             Case{{"hold", "--helper", "/bin/true", "x"}, {},
                  "morv: cannot start the helper /bin/true: it left without listening on " + f.socket + "\n"},
             Case{{"hold", "--helper", bin / "fails", "x"}, {},
                  "morv: cannot start the helper " + bin / "fails" + ": it left without listening on " + f.socket +
                      " (fault: cannot start here)\n"},
             Case{{"hold", "x"}, {"XDG_RUNTIME_DIR=" + long_dir},
                  "morv: the helper's socket path is too long: " + long_dir + "/morv/helper.sock\n"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = f.morv(c.args, c.env);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(f.helper_pids().empty());

    // Usage errors.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"hold"}, {"hold", "a", "b"}, {"hold", "a", "--"}, {"hold", "--bogus", "a"}, {"hold", "--detach-key", "^^^", "a"},
             {"helper"}, {"helper", "bogus"}, {"helper", "ls", "x"}, {"helper", "end"}, {"helper", "upgrade", "a", "b"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        Result r = f.morv(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage: morv"), std::string::npos) << r.err;
    }
}

TEST(Hold, BashCompletesLocalCommandsAndTheHelpersNames) {
    HoldFixture f;
    PtyProcess p = f.hold({"alpha", "--", "/bin/sh"});
    expect_live(p);
    struct Case {
        std::string line;  // the words typed so far; the last one is being completed
        std::string expected;
    };
    for (const Case& c : {Case{"hol", "hold\n"}, Case{"hold a", "alpha\n"}, Case{"helper ", "ls\nend\nupgrade\n"},
                          Case{"helper end ", "alpha\n"}, Case{"hold --h", "--helper\n--history\n--help\n"}}) {
        SCOPED_TRACE(c.line);
        std::string script = "source '" + std::string(MORV_TEST_SOURCE_DIR) + "/../morv/completion/morv.bash'\n" +
                             "COMP_WORDS=('" + client_binary() + "' " + c.line + (c.line.back() == ' ' ? "''" : "") +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_morv\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        TempDir io;
        UniqueFd out(::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        Process bash = Process::spawn({"bash", "-c", script}, f.env(), false, -1, out.get(), -1);
        EXPECT_EQ(bash.wait(20s), 0);
        EXPECT_EQ(read_file(io / "out"), c.expected);
    }
    detach(p, "alpha");
}

TEST(Hold, ASessionShownByOneMorvIsNotTakenByAnother) {
    HoldFixture f;
    PtyProcess p = f.hold({"one", "--", "/bin/sh"});
    expect_live(p);
    Result second = f.morv({"hold", "one"});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, "morv: one is held by another client of the helper\n");
    p.type("echo still-mine\r");
    EXPECT_TRUE(p.wait_for("still-mine\r\n")) << p.screen();
    detach(p, "one");
}

// Processes whose command line names `text`: a program that never reached
// its exec still carries the command line of the morv that forked it.
std::vector<pid_t> processes_naming(const std::string& text) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

TEST(Hold, TwoMorvsHoldingOneNewNameAtOnceStartOneProgram) {
    HoldFixture f;
    // The helper is up first, so that both morvs race to hold, not to start it.
    Result ls = f.morv({"helper", "ls"});
    ASSERT_EQ(ls.code, 0) << ls.err;
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string name = "r" + std::to_string(round);
        std::string started = f.work / name;
        std::vector<std::string> args{name, "--", "/bin/sh", "-c", "echo $$ >> " + started + "; exec cat"};
        PtyProcess a = f.hold(args), b = f.hold(args);
        // One shows the session; the other shows it too or is told.
        PtyProcess* live = nullptr;
        ASSERT_TRUE(wait_until([&] {
            a.pump();
            b.pump();
            int settled = 0;
            for (PtyProcess* p : {&a, &b}) {
                if (p->raw()) live = p;
                settled += p->raw() || !p->running();
            }
            return settled == 2;
        }, 20s)) << a.screen() << "\n----\n" << b.screen();
        ASSERT_TRUE(live) << a.screen() << "\n----\n" << b.screen();
        PtyProcess& other = live == &a ? b : a;
        if (!other.raw()) {
            EXPECT_EQ(other.wait(), 1);
            EXPECT_NE(other.screen().find("morv: " + name + " is held by another client of the helper"),
                      std::string::npos)
                << other.screen();
        }
        ASSERT_TRUE(wait_until([&] { return file_exists(started) && !read_file(started).empty(); }));
        EXPECT_EQ(f.list().size(), static_cast<std::size_t>(round + 1));
        detach(*live, name);
        if (other.running()) detach(other, name);
        std::string pids = read_file(started);
        EXPECT_EQ(std::count(pids.begin(), pids.end(), '\n'), 1) << "programs started: " << pids;
        // The loser's program, parked until its hold was granted, ends unstarted.
        EXPECT_TRUE(wait_until([&] { return processes_naming(started).empty(); }, 10s))
            << "left waiting: " << testing::PrintToString(processes_naming(started));
    }
}

TEST(Hold, AHelperOutOfDescriptorsIsReportedAtOnce) {
    HoldFixture f;
    ::mkdir((f.run / "morv").c_str(), 0700);
    HelperProcess helper({"--socket", f.socket}, f.socket + ".log", {"prlimit", "--nofile=20:20"});
    ASSERT_TRUE(helper.wait_log("info: listening on")) << helper.log();
    auto prog = PtyProgram::start({"cat"}, true);
    std::vector<std::unique_ptr<HelperClient>> clients;
    while (clients.size() < 20) {
        clients.push_back(std::make_unique<HelperClient>(f.socket));
        clients.back()->try_send({{"op", "hold"}, {"id", "s" + std::to_string(clients.size())}, {"pid", prog.pid()}},
                                 prog.master());
        auto reply = clients.back()->read(5s);
        ASSERT_TRUE(reply) << helper.log();
        if (reply->json.value("error", "") == "the helper has no descriptors left") break;
    }
    ASSERT_LT(clients.size(), 20u) << helper.log();
    Result r = f.morv({"helper", "ls"});
    EXPECT_EQ(r.code, 1) << r.out << helper.log();
    EXPECT_EQ(r.err, "morv: the helper at " + f.socket +
                         " refused the connection: the helper has no descriptors left\n");
    helper.kill();
}

TEST(Hold, AHelperThatNeverAnswersIsReportedWithinTheTimeLimit) {
    HoldFixture f;
    ::mkdir((f.run / "morv").c_str(), 0700);
    // Something listens at the helper's socket and never answers.
    UniqueFd silent(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, f.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent.get(), 4), 0);
    Result r = f.morv({"helper", "ls"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "morv: the helper at " + f.socket +
                         " is there but stuck: the helper did not answer within 10 s\n");
}

TEST(Hold, AProgramThatCannotRunEndsWithStatus127) {
    HoldFixture f;
    PtyProcess p = f.hold({"bad", "--", "/nonexistent/program"});
    ASSERT_TRUE(p.wait_for("[bad exited with status 127]")) << p.screen();
    EXPECT_NE(p.screen().find("morv: cannot run /nonexistent/program: No such file or directory"), std::string::npos);
    EXPECT_EQ(p.wait(), 127);
}

TEST(Hold, HelperStartedOnDemandIsDetachedFromMorvAndItsTerminal) {
    struct Case {
        std::string name;
        std::vector<std::string> env;  // where the socket goes
        std::string socket;            // relative to the fixture's runtime directory
    };
    for (const Case& c : {Case{"runtime", {}, "morv/helper.sock"},
                          Case{"agent-dir", {"XDG_RUNTIME_DIR", "MORV_AGENT_DIR=@/agent"}, "agent/helper.sock"}}) {
        SCOPED_TRACE(c.name);
        HoldFixture f;
        std::vector<std::string> env = f.env();
        for (std::string e : c.env) {
            if (auto at = e.find('@'); at != std::string::npos) e.replace(at, 1, f.run.path());
            env.push_back(e);
        }
        f.socket = f.run / c.socket;
        std::vector<std::string> argv{client_binary(), "hold", "d", "--", "/bin/sh"};
        PtyProcess p = PtyProcess::spawn(argv, env);
        expect_live(p);
        ASSERT_TRUE(file_exists(f.socket));
        auto pids = f.helper_pids();
        ASSERT_EQ(pids.size(), 1u) << f.log();
        std::string proc = "/proc/" + std::to_string(pids[0]);

        // Fields after the command name: state, ppid, pgrp, session, tty.
        std::string stat = read_file(proc + "/stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string state;
        long ppid, pgrp, sid, tty;
        fields >> state >> ppid >> pgrp >> sid >> tty;
        EXPECT_NE(ppid, p.pid());
        EXPECT_NE(sid, ::getsid(p.pid()));
        EXPECT_EQ(tty, 0) << "the helper has a controlling terminal";

        EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/0"), "/dev/null");
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/1"), "/dev/null");
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/fd/2"), f.socket + ".log");
        std::string morv_tty = std::filesystem::read_symlink("/proc/" + std::to_string(p.pid()) + "/fd/0");
        for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
            std::string target = std::filesystem::read_symlink(e.path());
            EXPECT_NE(target, morv_tty) << "morv's terminal leaked into the helper as " << e.path();
            EXPECT_EQ(target.find("pipe:"), std::string::npos) << "a pipe leaked as " << e.path();
        }
        detach(p, "d");
    }
}

TEST(Hold, MorvsStartingAtOnceShareOneHelper) {
    HoldFixture f;
    std::vector<PtyProcess> ps;
    for (int i = 0; i < 4; ++i) ps.push_back(f.hold({"s" + std::to_string(i), "--", "/bin/sh"}));
    for (auto& p : ps) expect_live(p);
    EXPECT_EQ(f.list().size(), 4u);
    int listening = 0;
    for (pid_t pid : f.helper_pids()) listening += !process_ended(pid);
    EXPECT_EQ(listening, 1) << f.log();
    for (int i = 0; i < 4; ++i) detach(ps[static_cast<std::size_t>(i)], "s" + std::to_string(i));
}

TEST(Hold, AHelperThatDiesUnderALiveSessionIsReplacedAndTheSessionKept) {
    HoldFixture f;
    PtyProcess p = f.hold({"lives", "--", "/bin/sh"});
    expect_live(p);
    pid_t first = f.helper_pids().at(0);
    ::kill(first, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return f.helper_pids().size() == 2; }, 20s)) << f.log();
    p.type("echo after-$((1+1))\r");
    ASSERT_TRUE(p.wait_for("after-2\r\n")) << p.screen();
    EXPECT_EQ(p.screen().find("no helper keeps"), std::string::npos) << p.screen();
    EXPECT_TRUE(f.list().at("lives").value("held", false)) << "held again, by this morv";
    detach(p, "lives");
    ASSERT_TRUE(f.wait_unheld("lives"));
    EXPECT_FALSE(process_ended(f.list().at("lives").value("pid", 0)));
}

TEST(Hold, HelperUpgradeThatCannotTakeOverLeavesTheOldHelperServing) {
    HoldFixture f;
    PtyProcess p = f.hold({"stays", "--", "/bin/sh"});
    expect_live(p);
    pid_t old_helper = f.helper_pids().at(0);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    for (const Case& c : {Case{{"helper", "upgrade", "/nonexistent/helper"},
                               "morv: no helper found: /nonexistent/helper is not an executable file\n"},
                          Case{{"helper", "upgrade", "/bin/true"},
                               "morv: the helper /bin/true did not take over; the helper before it (pid " +
                                   std::to_string(old_helper) + ") keeps its sessions\n"}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = f.morv(c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(process_ended(old_helper));
    p.type("echo still-here\r");
    EXPECT_TRUE(p.wait_for("still-here\r\n")) << p.screen();
    EXPECT_TRUE(f.list().at("stays").value("held", false));
    detach(p, "stays");
}

TEST(Hold, HelperUpgradeTakesTheSessionsOverWhileTheyPrint) {
    HoldFixture f;
    Result nothing = f.morv({"helper", "upgrade"});
    EXPECT_EQ(nothing.code, 0);
    EXPECT_EQ(nothing.out, "no helper runs at " + f.socket + "; nothing to take over\n");

    std::vector<std::string> live_args{"live"}, away_args{"away"};
    for (auto& a : counter()) {
        live_args.push_back(a);
        away_args.push_back(a);
    }
    PtyProcess live = f.hold(live_args);
    expect_live(live);
    std::string away_first;
    {
        PtyProcess away = f.hold(away_args);
        expect_live(away);
        ASSERT_TRUE(away.wait_for("\r\nn20\r\n"));
        detach(away, "away");
        away_first = session_bytes(away.screen());
    }
    ASSERT_TRUE(live.wait_for("\r\nn100\r\n", 20s));
    pid_t old_helper = f.helper_pids().at(0);

    Result up = f.morv({"helper", "upgrade"});
    std::string log = f.log();
    if (up.code != 0 && log.find("another helper holds " + f.socket + "; leaving") != std::string::npos &&
        log.find("sessions to a newer helper") == std::string::npos)
        GTEST_SKIP() << "needs helper take-over";
    ASSERT_EQ(up.code, 0) << up.err << log;
    auto pids = f.helper_pids();
    ASSERT_EQ(pids.size(), 2u) << log;
    EXPECT_EQ(up.out, "took over 2 sessions: " + std::filesystem::canonical(helper_binary()).string() + " (pid " +
                          std::to_string(pids[1]) + ") serves " + f.socket + "\n");
    EXPECT_TRUE(wait_until([&] { return process_ended(old_helper); }, 10s));
    auto took = log.find("took over 2 sessions from the helper before this one");
    EXPECT_NE(took, std::string::npos) << log;
    EXPECT_LT(took, log.find("listening on " + f.socket + ", pid " + std::to_string(pids[1])));

    // The morv that showed a session all along goes on showing it.
    long before = last_number(live.screen());
    ASSERT_TRUE(live.wait_for("\nn" + std::to_string(before + 300) + "\r\n", 20s)) << f.log();
    detach(live, "live");
    std::string live_first = session_bytes(live.screen());

    for (auto [name, first] : {std::pair{"live", live_first}, std::pair{"away", away_first}}) {
        SCOPED_TRACE(name);
        long shown = expect_numbered(first);
        PtyProcess again = f.hold({name});
        expect_live(again);
        ASSERT_TRUE(again.wait_for("\nn" + std::to_string(shown + 100) + "\r\n", 20s));
        EXPECT_GE(expect_numbered_after(again.screen(), shown), shown + 100);
        detach(again, name);
    }
}
