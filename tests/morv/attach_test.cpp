// `morv attach` driven the way a person uses it: on a real pseudo-terminal,
// against a private daemon, straight to its socket (or through the real
// relay where a relay is what is tested).
#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/base/paths.h"
#include "support/agent_harness.h"
#include "support/pty_fixture.h"
#include "support/ssh_fixture.h"
#include "relay_path.h"
#include "morv/tty/screen.h"

using namespace morv::test;

namespace {

constexpr char kDetach = '\x1c';  // Ctrl-\, the default detach key

std::vector<std::string> client_env(const AgentDaemon& d) {
    // The history cache too is private to the test.
    return {"MORV_AGENT_DIR=" + d.state_dir(), "XDG_CACHE_HOME=" + d.state_dir() + "/cache", "TERM=xterm", "PS1=$ ",
            path_with_client()};
}

PtyProcess attach(const AgentDaemon& d, const std::vector<std::string>& args, int rows = 24, int cols = 80) {
    std::vector<std::string> argv{client_binary(), "attach"};
    argv.insert(argv.end(), args.begin(), args.end());
    return PtyProcess::spawn(argv, client_env(d), rows, cols);
}

// What a screen shows of some output: escape sequences taken out.
std::string visible(const std::string& out) {
    std::string text;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '\x1b') {
            text += out[i];
            continue;
        }
        if (i + 1 < out.size() && out[i + 1] == '[') {
            i += 2;
            while (i < out.size() && (out[i] < 0x40 || out[i] > 0x7e)) ++i;
        } else {
            ++i;
        }
    }
    return text;
}

bool cooked(const PtyProcess& p) {
    termios t = p.modes();
    return (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Attached for real: the client has put the terminal in raw mode, which it
// does only once the agent accepted the attach.
void expect_attached(PtyProcess& p) {
    ASSERT_TRUE(wait_until([&] {
        p.pump();
        return p.raw() || !p.running();
    }, 10s)) << p.screen();
    ASSERT_TRUE(p.raw()) << p.screen();
}

// morv attach of a new session name running script under sh, on a
// pseudo-terminal, through the relay of ssh: one the test can kill.
PtyProcess attach_through_relay(const AgentDaemon& daemon, const LocalSsh& ssh, const std::string& name,
                                const std::string& script) {
    std::vector<std::string> argv{client_binary(), "attach"};
    for (const auto& a : ssh.args()) argv.push_back(a);
    argv.insert(argv.end(), {name, "--", "/bin/sh", "-c", script});
    std::vector<std::string> env = client_env(daemon);
    env.push_back(ssh.env());
    return PtyProcess::spawn(argv, env);
}

// Kills the relay under a shown morv, and waits past the screen's first
// from bytes for the notice of the lost link and the repaint of the
// reconnect; mark is where the notice is.
void lose_the_relay(PtyProcess& p, std::size_t from, std::size_t& mark) {
    std::vector<pid_t> relays = child_pids(p.pid());
    ASSERT_EQ(relays.size(), 1u);
    ASSERT_EQ(::kill(relays[0], SIGKILL), 0);
    const std::string notice = "[connection lost; reconnecting...]";
    ASSERT_TRUE(p.wait_for(notice, 10s, from)) << p.screen().substr(from);
    mark = p.screen().rfind(notice);
    ASSERT_TRUE(p.wait_for("\x1b[?25h", 10s, mark)) << "no repaint";
}

}  // namespace

TEST(ClientAttach, TypesDetachesRestoresAndReattachesToWhatHappenedMeanwhile) {
    AgentDaemon daemon;
    {
        PtyProcess p = attach(daemon, {"demo", "--", "/bin/sh"});
        ASSERT_TRUE(cooked(p));
        expect_attached(p);
        p.type("echo $((6*7))x\r");
        ASSERT_TRUE(p.wait_for("42x")) << p.screen();
        EXPECT_TRUE(child_pids(p.pid()).empty()) << "on this host morv talks to the daemon itself, no relay between";

        p.type(std::string(1, kDetach));
        ASSERT_TRUE(p.wait_for("[detached from demo: morv attach demo]")) << p.screen();
        EXPECT_EQ(p.wait(), 0);
        EXPECT_TRUE(cooked(p)) << "the terminal is left raw";
        EXPECT_TRUE(p.modes().c_oflag & OPOST);
    }

    // Output made while nobody is attached.
    {
        Connection c = daemon.greeted();
        ASSERT_EQ(c.attach({{"name", "demo"}, {"since", 1u << 30}}).op(), "ok");
        c.send_input("echo away-$((1+2))\n");
        ASSERT_TRUE(c.wait_output("away-3"));
    }

    PtyProcess again = attach(daemon, {"demo"});
    expect_attached(again);
    ASSERT_TRUE(again.wait_for("away-3")) << again.screen();
    EXPECT_NE(again.screen().find("42x"), std::string::npos) << "the replay shows the session's earlier screen";
    again.type("exit 0\r");
    ASSERT_TRUE(again.wait_for("[demo exited with status 0]")) << again.screen();
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(cooked(again));
}

TEST(ClientAttach, WindowSizeFollowsTheTerminal) {
    AgentDaemon daemon;
    PtyProcess p = attach(daemon, {"sized", "--", "/bin/sh"}, 24, 80);
    expect_attached(p);
    p.type("stty size\r");
    ASSERT_TRUE(p.wait_for("24 80")) << p.screen();

    p.resize(33, 101);
    // The window change and the typed line race through different paths;
    // ask until the program sees the new size.
    bool seen = wait_until([&] {
        std::size_t mark = p.screen().size();
        p.type("stty size\r");
        return p.wait_for("33 101", 1s, mark);
    }, 10s);
    EXPECT_TRUE(seen) << p.screen();
    p.type(std::string(1, kDetach));
    EXPECT_EQ(p.wait(), 0);
}

TEST(ClientAttach, ProgramEndReportsItsStatusAndExitsWithIt) {
    struct Case {
        std::string script;
        std::string last_output;  // shown in full before the status line
        int status;
    };
    for (const Case& c : {Case{"echo bye; exit 3", "bye\r\n", 3}, Case{"echo bye; exit 0", "bye\r\n", 0},
                          Case{"echo bye; kill -9 $$", "bye\r\n", 137},
                          // More than the agent queues for a client at once.
                          Case{"seq 1 200000", "\r\n199999\r\n200000\r\n", 0}}) {
        SCOPED_TRACE(c.script);
        AgentDaemon daemon;
        PtyProcess p = attach(daemon, {"ending", "--", "/bin/sh", "-c", "read go; " + c.script});
        expect_attached(p);
        p.type("go\r");
        std::string line = "[ending exited with status " + std::to_string(c.status) + "]";
        ASSERT_TRUE(p.wait_for(line, 20s)) << p.screen().substr(p.screen().size() > 2000 ? p.screen().size() - 2000 : 0);
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_TRUE(cooked(p));
        auto out = p.screen().find(c.last_output);
        ASSERT_NE(out, std::string::npos);
        auto end = out + c.last_output.size();
        EXPECT_EQ(visible(p.screen().substr(end, p.screen().find(line) - end)), "") << "all output, then the status line";
    }
}

TEST(ClientAttach, SignalsThatEndTheClientPutTheTerminalBack) {
    struct Case {
        int sig;
        int status;
        bool line;  // a crash has no chance to say anything
    };
    for (const Case& c : {Case{SIGTERM, 143, true}, Case{SIGHUP, 129, true}, Case{SIGABRT, 134, false}}) {
        SCOPED_TRACE(c.sig);
        AgentDaemon daemon;
        PtyProcess p = attach(daemon, {"sig", "--", "/bin/sh"});
        expect_attached(p);
        p.type("printf '\\033[?1049h\\033[?1000h'; echo in-$((1+1))\r");
        ASSERT_TRUE(p.wait_for("in-2\r\n")) << p.screen();
        // A window change makes the client read the output it has queued,
        // and the session's answer to stty shows the change went through.
        p.resize(30, 90);
        std::size_t mark = 0;
        ASSERT_TRUE(wait_until([&] {
            mark = p.screen().size();
            p.type("stty size\r");
            return p.wait_for("30 90", 1s, mark);
        }, 10s)) << p.screen();
        p.kill(c.sig);
        EXPECT_EQ(p.wait(), c.status);
        EXPECT_TRUE(cooked(p));
        std::string after = p.screen().substr(p.screen().find("30 90", mark));
        EXPECT_NE(after.find("\x1b[?1049l"), std::string::npos) << "even a crash leaves the alternate screen";
        EXPECT_NE(after.find("\x1b[?1000l"), std::string::npos) << "and turns mouse reports off";
        if (c.line) {
            EXPECT_NE(p.screen().find("sig still runs: morv attach sig]"), std::string::npos) << p.screen();
        }
        EXPECT_EQ(daemon.greeted().request({{"op", "list"}}).json["sessions"].size(), 1u) << "the session lives on";
    }
}

TEST(ClientAttach, ASessionEndedByAnotherClientEndsTheAttach) {
    AgentDaemon daemon;
    PtyProcess p = attach(daemon, {"doomed", "--", "/bin/sh"});
    expect_attached(p);
    EXPECT_EQ(daemon.greeted().request({{"op", "kill"}, {"name", "doomed"}}).op(), "ok");
    ASSERT_TRUE(p.wait_for("[doomed was ended]")) << p.screen();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(cooked(p));
}

TEST(ClientAttach, ReconnectsAfterTheRelayDiesWithoutLosingOrRepeatingAByte) {
    AgentDaemon daemon;
    constexpr int kLines = 600;
    // Numbered lines with pauses, so the relay dies while output flows.
    std::string script = "read go; i=0; while [ $i -lt " + std::to_string(kLines) +
                         " ]; do i=$((i+1)); echo line$i; case $i in *0) sleep 0.02;; esac; done; exit 5";
    LocalSsh ssh;
    PtyProcess p = attach_through_relay(daemon, ssh, "seq", script);
    expect_attached(p);
    std::vector<pid_t> relays = child_pids(p.pid());
    ASSERT_EQ(relays.size(), 1u);
    p.type("go\r");
    ASSERT_TRUE(p.wait_for("line100\r\n")) << p.screen();
    ASSERT_EQ(::kill(relays[0], SIGKILL), 0);

    ASSERT_TRUE(p.wait_for("[connection lost; reconnecting...]")) << p.screen();
    ASSERT_TRUE(p.wait_for("[seq exited with status 5]", 20s)) << p.screen();
    EXPECT_EQ(p.wait(), 5);
    EXPECT_TRUE(cooked(p));
    ASSERT_TRUE(wait_until([&] { return child_pids(p.pid()).empty(); }));

    // The client adds one notice over the bottom row and, once back, a
    // repaint of the screen it had; around them, every number exactly once,
    // in order.
    std::string screen = p.screen();
    std::string notice = "[connection lost; reconnecting...]";
    auto at = screen.find(notice);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(screen.find(notice, at + 1), std::string::npos) << "one notice per outage";
    auto added = screen.rfind("\x1b" "7", at);
    auto repainted = screen.find("\x1b[?25h", at);
    ASSERT_NE(added, std::string::npos);
    ASSERT_NE(repainted, std::string::npos);
    screen.erase(added, repainted + 6 - added);
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += "line" + std::to_string(i) + "\r\n";
    auto first = screen.find("line1\r\n");
    ASSERT_NE(first, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(first, expected.size()), expected) << screen;
}

TEST(ClientAttach, ASlowTerminalIsJumpedToTheScreenAndTheStreamStaysExact) {
    AgentDaemon daemon;
    // Through a relay, so that the link can be dropped at the end: the
    // reconnect then asks for exactly what morv has not had.
    LocalSsh ssh;
    constexpr int kLines = 300000;  // 2.7 MB on the terminal
    std::string script = "read go; seq -f L%06g 1 " + std::to_string(kLines) + "; echo END; read again; echo AFTER; read x";
    PtyProcess p = attach_through_relay(daemon, ssh, "slow", script);
    expect_attached(p);
    p.type("go\r");
    // A terminal far slower than the program: 4 KiB every 20 ms.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // (The end comes as output, or drawn on the screen after a jump.)
    while (p.screen().find("END") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        p.pump_some(4096);
        std::this_thread::sleep_for(20ms);  // the terminal's pace, not a synchronisation
    }
    ASSERT_TRUE(p.wait_for("END")) << "the end never reached the terminal";
    ASSERT_TRUE(p.wait_for("\x1b[?25h", 10s, p.screen().rfind("[morv: "))) << "no screen drawn after the jump";

    // It was jumped to the screen, with a line naming what it missed.
    const std::uint64_t size = 4 + 9ull * kLines + 5;  // "go" echoed, the lines, END
    std::string screen = p.screen();
    auto jump = screen.find("[morv: ");
    ASSERT_NE(jump, std::string::npos) << "no jump line";
    std::uint64_t missed = std::stoull(screen.substr(jump + 7));
    auto since = screen.find(" --since ", jump);
    ASSERT_NE(since, std::string::npos) << screen.substr(jump, 200);
    EXPECT_EQ(screen.substr(jump, since - jump).find(" bytes not shown; morv log "), std::to_string(missed).size() + 7);
    std::uint64_t first = std::stoull(screen.substr(since + 9));
    EXPECT_GT(missed, 0u);
    EXPECT_LE(first + missed, size);
    // Up to the line, the terminal got the stream as it was, and no further
    // than where the missed bytes begin.
    std::string before = screen.substr(0, jump);
    // (The last line may be cut anywhere, right behind its L too.)
    auto last_line = before.rfind("\r\nL");
    while (last_line != std::string::npos && last_line > 0 &&
           (last_line + 3 >= before.size() || !std::isdigit(static_cast<unsigned char>(before[last_line + 3]))))
        last_line = before.rfind("\r\nL", last_line - 1);
    ASSERT_NE(last_line, std::string::npos);
    EXPECT_LE(4 + 9 * std::stoull(before.substr(last_line + 3)), first + 9);

    // The link drops; the reconnect asks for exactly what morv has not had:
    // nothing of the lines comes again, only the screen is drawn anew.
    std::size_t mark = 0;
    ASSERT_NO_FATAL_FAILURE(lose_the_relay(p, screen.size(), mark));
    p.type("\r");
    ASSERT_TRUE(p.wait_for("AFTER", 10s, mark)) << p.screen().substr(mark);
    std::string after = p.screen().substr(mark);
    EXPECT_EQ(after.find("0\r\nL"), std::string::npos) << "lines came again";
    EXPECT_EQ(after.find("END\r\n"), std::string::npos) << "the end came again";
    std::string drawn = visible(after);
    EXPECT_NE(drawn.find("L" + std::to_string(kLines)), std::string::npos) << "the screen drawn is not the last one";
    EXPECT_NE(drawn.find("END"), std::string::npos);
    p.type("\r");
    ASSERT_TRUE(p.wait_for("[slow exited with status 0]")) << p.screen().substr(mark);
    EXPECT_EQ(p.wait(), 0);
}

// Ctrl-C typed into a flood that the terminal is far behind: the terminal
// is drawn from the picture until the output stops (what was in flight
// behind the Ctrl-C never reaches it as raw output), then one line names
// exactly the bytes it was not given, up to the end of the stream.
TEST(ClientAttach, ACtrlCTypedIntoAFloodSettlesOnThePictureAndTheStreamStaysExact) {
    AgentDaemon daemon;
    LocalSsh ssh;  // through a relay, so that the link can be dropped at the end
    std::string script = "trap : INT; read go; yes $(printf %0150d 0); echo; echo DONE; read x; echo AFTER; read y";
    PtyProcess p = attach_through_relay(daemon, ssh, "flood", script);
    expect_attached(p);
    p.type("go\r");
    ASSERT_TRUE(p.wait_for("go\r\n")) << p.screen();
    const std::size_t go = p.screen().find("go\r\n");
    // A terminal far slower than the program (4 KiB every 20 ms), some way
    // into the flood, but not yet the second behind that jumps it anyway.
    auto slowly_until = [&](auto done) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            p.pump_some(4096);
            std::this_thread::sleep_for(20ms);  // the terminal's pace, not a synchronisation
        }
        return done();
    };
    ASSERT_TRUE(slowly_until([&] { return p.screen().size() > go + 32768; }));
    p.type("\x03");
    const std::size_t typed = p.screen().size();
    ASSERT_TRUE(slowly_until([&] { return p.screen().find("DONE", typed) != std::string::npos; }))
        << "the end of the flood never reached the terminal";
    ASSERT_TRUE(p.wait_for("[morv: ", 10s, typed)) << "no line naming what was not shown";
    const std::size_t jump = p.screen().find("[morv: ", typed);
    ASSERT_TRUE(p.wait_for("\x1b[?25h", 10s, jump)) << "no screen drawn behind the line";

    // The line names every byte the terminal was not given: from where the
    // raw output stopped, right before the hold began, to the end of the
    // stream.
    Connection watch = daemon.greeted();
    Frame reply = watch.attach({{"name", "flood"}, {"mode", "watch"}});
    ASSERT_EQ(reply.op(), "ok");
    const std::uint64_t size = reply.json["size"], base = reply.json["base"];
    std::string screen = p.screen();
    EXPECT_EQ(screen.find("[morv: "), jump) << "one line, after the Ctrl-C";
    std::uint64_t missed = std::stoull(screen.substr(jump + 7));
    auto since = screen.find(" --since ", jump);
    ASSERT_NE(since, std::string::npos) << screen.substr(jump, 200);
    std::uint64_t first = std::stoull(screen.substr(since + 9));
    EXPECT_EQ(first + missed, size);
    const std::size_t hold = screen.find('\x18', go);
    ASSERT_NE(hold, std::string::npos) << "the raw output was not cut off";
    EXPECT_EQ(hold - go, first) << "the terminal got the stream up to where the line says, and nothing more";

    // What the terminal shows is the picture of the whole stream.
    ASSERT_TRUE(wait_until([&] {
        watch.read(50ms);
        return watch.output().size() >= size - base;
    }));
    morv::tty::Screen shown(24, 80), session(24, 80);
    shown.feed(screen);
    session.feed(watch.output());
    EXPECT_EQ(shown.text(), session.text());
    EXPECT_NE(session.text().back().find("DONE"), std::string::npos) << session.text().back();

    // The link drops; the reconnect asks for exactly what morv has not had.
    std::size_t mark = 0;
    ASSERT_NO_FATAL_FAILURE(lose_the_relay(p, screen.size(), mark));
    p.type("\r");
    ASSERT_TRUE(p.wait_for("AFTER\r\n", 10s, mark)) << p.screen().substr(mark);
    EXPECT_EQ(p.screen().find("0\r\n0", mark), std::string::npos) << "the flood came again";
    p.type("\r");
    ASSERT_TRUE(p.wait_for("[flood exited with status 0]")) << p.screen().substr(mark);
    EXPECT_EQ(p.wait(), 0);
}

TEST(ClientAttach, FreshAttachShowsTheScreenAndAsksAFullScreenProgramToRedraw) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    ASSERT_EQ(c.attach({{"name", "tui"},
                        {"new", true},
                        {"cols", 80},
                        {"rows", 24},
                        {"argv", {"/bin/sh", "-c", "trap 'echo redraw-$(stty size)' WINCH; echo painted; while :; do sleep 0.05; done"}}})
                  .op(),
              "ok");
    ASSERT_TRUE(c.wait_output("painted"));
    c.request({{"op", "detach"}});

    PtyProcess p = attach(daemon, {"tui"}, 24, 80);
    expect_attached(p);
    ASSERT_TRUE(p.wait_for("painted")) << p.screen();
    ASSERT_TRUE(p.wait_for("redraw-24 80")) << p.screen();
    p.type(std::string(1, kDetach));
    EXPECT_EQ(p.wait(), 0);
}

TEST(ClientAttach, WatcherSeesOutputButCannotType) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    ASSERT_EQ(c.attach({{"name", "shown"}, {"new", true}, {"argv", {"/bin/sh"}}}).op(), "ok");

    PtyProcess w = attach(daemon, {"--watch", "--detach-key", "^a", "shown"});
    expect_attached(w);
    // Said once, on the bottom row, that typing goes nowhere.
    ASSERT_TRUE(w.wait_for("\x1b[24;1H\x1b[0;7m[watching shown: typing goes nowhere]")) << w.screen();
    w.type("echo typed-by-$((0+1))-watcher\r");
    c.send_input("echo from-$((2*2))-owner\n");
    ASSERT_TRUE(w.wait_for("from-4-owner")) << w.screen();
    w.type("\x01");
    ASSERT_TRUE(w.wait_for("[detached from shown (watching: typing went nowhere): morv attach --watch shown]"))
        << w.screen();
    std::string said = w.screen();
    EXPECT_EQ(said.find("[watching shown"), said.rfind("[watching shown")) << "once";
    EXPECT_EQ(w.wait(), 0);
    EXPECT_EQ(c.output().find("typed-by-1"), std::string::npos) << c.output();
}

// An agent that can be switched off: while the flag file is missing the
// "relay" fails at once, as an unreachable host would.
class SwitchableAgent {
public:
    SwitchableAgent() {
        write_file(dir_ / "agent",
                   "#!/bin/sh\necho try >> '" + dir_ / "tries" + "'\n[ -e '" + dir_ / "on" + "' ] || exit 1\nexec '" +
                       agent_binary() + "' \"$@\"\n",
                   0755);
        on();
    }
    std::string path() const { return dir_ / "agent"; }
    void on() { write_file(dir_ / "on", ""); }
    void off() { ::unlink((dir_ / "on").c_str()); }
    std::size_t tries() const {
        std::string t = read_file(dir_ / "tries");
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
    }

private:
    TempDir dir_;
};

TEST(ClientAttach, RetriesUntilTheAgentIsBackAndCtrlCGivesUp) {
    AgentDaemon daemon;
    SwitchableAgent agent;
    LocalSsh ssh;
    std::vector<std::string> argv{client_binary(), "attach"};
    for (const auto& a : ssh.args(agent.path())) argv.push_back(a);
    argv.insert(argv.end(), {"flaky", "--", "/bin/sh"});
    std::vector<std::string> env = client_env(daemon);
    env.push_back(ssh.env());
    PtyProcess p = PtyProcess::spawn(argv, env);
    expect_attached(p);

    auto drop = [&] {
        std::vector<pid_t> relays = child_pids(p.pid());
        ASSERT_EQ(relays.size(), 1u);
        std::size_t mark = p.screen().size();
        agent.off();
        ::kill(relays[0], SIGKILL);
        ASSERT_TRUE(p.wait_for("[connection lost; reconnecting...]", 10s, mark)) << p.screen();
    };

    drop();
    std::size_t before = agent.tries();
    ASSERT_TRUE(wait_until([&] { return agent.tries() >= before + 3; }, 10s)) << "keeps trying";
    agent.on();
    ASSERT_TRUE(wait_until([&] {
        std::size_t mark = p.screen().size();
        p.type("echo back-$((5*5))\r");
        return p.wait_for("back-25", 1s, mark);
    }, 15s)) << p.screen();

    drop();
    p.type("\x03");
    ASSERT_TRUE(p.wait_for("morv: gave up reconnecting; flaky may still run")) << p.screen();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(cooked(p));
}

// Over ssh, an agent that does not name the datagram link (one built where
// there was no libsodium for its processor) keeps the session on ssh, and
// morv says so once; one that names it says nothing here, as it cannot say
// where it is without an ssh server in between.
TEST(ClientAttach, AnAgentWithoutTheDatagramLinkKeepsSshAndSaysSoOnce) {
    if (!listed(MORV_DATAGRAM_PLATFORMS, morv::platform_text()))
        GTEST_SKIP() << "this morv is built without the datagram link, so it never asks for one";
    const std::string notice = "[the agent on here has no datagram link; staying on ssh]";
    struct Case {
        const char* what;
        std::string agent;
        bool said;
    } cases[] = {{"without the link", agent_without_datagrams_binary(), true}, {"with it", agent_binary(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentDaemon daemon({}, true, c.agent);
        LocalSsh ssh;
        std::vector<std::string> argv{client_binary(), "attach"};
        for (const auto& a : ssh.args(c.agent)) argv.push_back(a);
        argv.insert(argv.end(), {"plain", "--", "/bin/sh"});
        std::vector<std::string> env = client_env(daemon);
        env.push_back(ssh.env());
        PtyProcess p = PtyProcess::spawn(argv, env);
        expect_attached(p);
        if (c.said) {
            ASSERT_TRUE(p.wait_for(notice)) << p.screen();
        }
        std::size_t mark = p.screen().size();
        p.type("echo over-$((6*7))\r");
        ASSERT_TRUE(p.wait_for("over-42", 10s, mark)) << p.screen();
        const std::string screen = p.screen();
        EXPECT_EQ(screen.find(notice), c.said ? screen.rfind(notice) : std::string::npos) << screen;
        p.type("exit\r");
        EXPECT_EQ(p.wait(), 0) << p.screen();
    }
}

TEST(ClientAttach, ASessionGoneWhileDisconnectedIsAClearError) {
    AgentDaemon daemon;
    // The relay of the reconnect starts a daemon of its own, which finds no
    // session and leaves as soon as its last client has gone.
    std::vector<std::string> env = client_env(daemon);
    env.push_back("MORV_AGENT_IDLE=0");
    PtyProcess p = PtyProcess::spawn({client_binary(), "attach", "lost", "--", "/bin/sh"}, env);
    expect_attached(p);
    daemon.stop();
    ASSERT_TRUE(p.wait_for("[connection lost; reconnecting...]")) << p.screen();
    ASSERT_TRUE(p.wait_for("morv: session lost is gone")) << p.screen();
    EXPECT_EQ(p.wait(), 1);
    EXPECT_TRUE(cooked(p));
    EXPECT_TRUE(wait_until([&] { return !file_exists(daemon.socket_path()); }, 10s));
}

TEST(ClientAttach, PaneCallsAreAnsweredSoTheCallerIsNotLeftWaiting) {
    AgentDaemon daemon;
    PtyProcess p = attach(daemon, {"paned", "--", "/bin/sh"});
    expect_attached(p);
    // The terminal application's pane id, given by a watcher of the session.
    Connection app = daemon.greeted();
    ASSERT_EQ(app.attach({{"name", "paned"}, {"mode", "watch"}, {"pane", "p1"}}).op(), "ok");

    Connection caller = daemon.greeted();
    caller.send({{"op", "api"}, {"pane", "p1"}, {"method", "notify"}, {"args", "{}"}});
    Frame answer = caller.expect_op("error");
    EXPECT_EQ(answer.json.value("code", ""), "unsupported") << answer.text;
    p.type("\x1c");
    EXPECT_EQ(p.wait(), 0);
}

TEST(ClientAttach, ANewSessionStartsWhereMorvRuns) {
    AgentDaemon daemon;
    TempDir here;
    std::string real = std::filesystem::canonical(here.path());
    // Started elsewhere by the first attach: the daemon's own directory is not
    // the user's.
    PtyProcess p = PtyProcess::spawn({"env", "-C", here.path(), client_binary(), "attach", "placed", "--", "/bin/sh"},
                                     client_env(daemon));
    expect_attached(p);
    p.type("pwd -P\r");
    ASSERT_TRUE(p.wait_for(real + "\r\n")) << p.screen();
    p.type(std::string(1, kDetach));
    EXPECT_EQ(p.wait(), 0);
}

TEST(ClientAttach, AnEndedSessionIsShownAsItLeftAndKeptUntilANewOneIsAsked) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    ASSERT_EQ(c.attach({{"name", "ended"}, {"new", true}, {"argv", {"/bin/sh", "-c", "echo last-words-$((6*7)); exit 3"}}})
                  .op(),
              "ok");
    auto list = [&] { return daemon.greeted().request({{"op", "list"}}).json["sessions"]; };
    ASSERT_TRUE(wait_until([&] { return list()[0].value("exited", false); }));
    auto size = list()[0].value("size", 0);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PtyProcess p = attach(daemon, {"ended"});
        ASSERT_TRUE(p.wait_for("[ended exited with status 3; start it again: morv new ended]")) << p.screen();
        EXPECT_EQ(p.wait(), 3);
        EXPECT_TRUE(cooked(p));
        EXPECT_NE(visible(p.screen()).find("last-words-42"), std::string::npos) << p.screen();
        auto after = list();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_TRUE(after[0].value("exited", false)) << "kept, not replaced";
        EXPECT_EQ(after[0].value("size", -1), size) << "its output is all there";
    }

    // Asked for: a new one replaces it.
    PtyProcess p = PtyProcess::spawn({client_binary(), "new", "-d", "ended", "--", "/bin/sh", "-c", "exec sleep 100"},
                                     client_env(daemon));
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(cooked(p));
    EXPECT_EQ(p.screen(), "") << "-d says nothing";
    auto after = list();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_FALSE(after[0].value("exited", true));
    EXPECT_FALSE(after[0].value("attached", true)) << "-d leaves nobody attached";
}

// The detach key detaches at once; Ctrl-V before it types it instead, alone.
// A Ctrl-V followed by another key, or by nothing, reaches the program too.
TEST(ClientAttach, CtrlVThenTheDetachKeyReachesTheProgram) {
    struct Case {
        const char* what;
        std::vector<std::string> env;
        std::string key;
        std::string shown;  // how cat -v shows the key
    };
    for (const Case& c : {Case{"default", {}, "\x1c", "^\\"}, Case{"from the environment", {"MORV_DETACH_KEY=^a"}, "\x01", "^A"}}) {
        SCOPED_TRACE(c.what);
        AgentDaemon daemon;
        std::vector<std::string> env = client_env(daemon);
        env.insert(env.end(), c.env.begin(), c.env.end());
        PtyProcess p = PtyProcess::spawn(
            {client_binary(), "attach", "keys", "--", "/bin/sh", "-c", "stty -isig -iexten -icanon -echo; echo ready-$((1+1)); exec cat -v"},
            env);
        expect_attached(p);
        // Keys typed before stty has run would be echoed, and ^\ would quit.
        ASSERT_TRUE(p.wait_for("ready-2")) << p.screen();
        p.type("\x16" + c.key + "x\r");
        ASSERT_TRUE(p.wait_for(c.shown + "x\r\n")) << p.screen();
        EXPECT_EQ(p.screen().find("^V"), std::string::npos) << "the key alone, without the Ctrl-V";
        p.type("\x16y\r");
        ASSERT_TRUE(p.wait_for("^Vy\r\n")) << p.screen();
        std::size_t mark = p.screen().size();
        p.type("\x16");
        ASSERT_TRUE(p.wait_for("^V", 10s, mark)) << "a Ctrl-V left alone goes through: " << p.screen();
        p.type("\r" + c.key);
        ASSERT_TRUE(p.wait_for("[detached from keys: morv attach keys]")) << p.screen();
        EXPECT_EQ(p.wait(), 0);
    }
}

// The network path to the sshd, as a process: ssh reaches the server through
// it (ProxyCommand), and stopping it freezes the connection without closing
// anything, as a dead route or a sleeping router does.
class FrozenablePath {
public:
    FrozenablePath() {
        write_file(dir_ / "proxy.py",
                   "import os, select, socket, sys\n"
                   "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                   "with open(sys.argv[2], 'a') as f: f.write('%d\\n' % os.getpid())\n"
                   "src = [0, s.fileno()]\n"
                   "while src:\n"
                   "    for fd in select.select(src, [], [])[0]:\n"
                   "        data = os.read(fd, 65536)\n"
                   "        if not data: sys.exit(0)\n"
                   "        if fd == 0: s.sendall(data)\n"
                   "        else: os.write(1, data)\n");
    }
    ~FrozenablePath() {
        for (pid_t p : pids()) ::kill(p, SIGKILL);
    }
    std::string option(int port) const {
        return "-oProxyCommand=python3 " + dir_ / "proxy.py" + " " + std::to_string(port) + " " + dir_ / "pids";
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        std::istringstream in(read_file(dir_ / "pids"));
        for (pid_t p; in >> p;) out.push_back(p);
        return out;
    }

private:
    TempDir dir_;
};

TEST(ClientAttach, AFrozenConnectionIsNoticedAndReplacedWithoutLosingAByte) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    AgentDaemon daemon;
    FrozenablePath path;
    // The far side's agent, with this test's state directory.
    TempDir bin;
    write_file(bin / "agent", "#!/bin/sh\nexec env MORV_AGENT_DIR='" + daemon.state_dir() + "' '" + agent_binary() + "' \"$@\"\n",
               0755);
    std::vector<std::string> argv{client_binary(), "attach", "--ssh", "127.0.0.1", "--agent", bin / "agent",
                                  "--ssh-option", path.option(server.port())};
    for (const auto& o : server.client_options()) argv.push_back("--ssh-option=" + o);
    constexpr int kLines = 300;
    std::string script = "read go; i=0; while [ $i -lt " + std::to_string(kLines) +
                         " ]; do i=$((i+1)); echo n$i; sleep 0.05; done; exit 4";
    argv.insert(argv.end(), {"frozen", "--", "/bin/sh", "-c", script});
    // The ssh link itself freezes: datagrams would go round it.
    std::vector<std::string> env = client_env(daemon);
    env.push_back("MORV_LINK=ssh");
    PtyProcess p = PtyProcess::spawn(argv, env);
    ASSERT_TRUE(wait_until([&] {
        p.pump();
        return p.raw() || !p.running();
    }, 30s)) << p.screen();
    ASSERT_EQ(path.pids().size(), 1u);
    p.type("go\r");
    ASSERT_TRUE(p.wait_for("n20\r\n")) << p.screen();
    // The path stops carrying anything; nothing closes.
    ASSERT_EQ(::kill(path.pids()[0], SIGSTOP), 0);
    ASSERT_TRUE(p.wait_for("[connection lost; reconnecting...]", 15s)) << p.screen();
    ASSERT_TRUE(p.wait_for("[frozen exited with status 4]", 60s)) << p.screen();
    EXPECT_EQ(p.wait(), 4);
    EXPECT_EQ(path.pids().size(), 2u) << "one new connection";

    std::string screen = p.screen();
    auto at = screen.find("[connection lost; reconnecting...]");
    auto added = screen.rfind("\x1b" "7", at);
    auto repainted = screen.find("\x1b[?25h", at);
    ASSERT_NE(added, std::string::npos);
    ASSERT_NE(repainted, std::string::npos);
    screen.erase(added, repainted + 6 - added);
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += "n" + std::to_string(i) + "\r\n";
    auto first = screen.find("n1\r\n");
    ASSERT_NE(first, std::string::npos) << screen;
    EXPECT_EQ(screen.substr(first, expected.size()), expected) << screen;
}

TEST(ClientAttach, ADetachKeepsTheWholeLogForTheNextReader) {
    AgentDaemon daemon;
    {
        PtyProcess p = attach(daemon, {"big", "--", "env", "PS1=$ ", "/bin/sh"});
        expect_attached(p);
        p.type("seq 1 300000; echo done-$((2+3))\r");
        ASSERT_TRUE(p.wait_for("done-5\r\n$ ", 30s)) << p.screen().substr(p.screen().size() - 200);
        p.type(std::string(1, kDetach));
        ASSERT_TRUE(p.wait_for("[detached from big: morv attach big]")) << p.screen();
        EXPECT_EQ(p.wait(), 0);
    }
    Connection look = daemon.greeted();
    Frame reply = look.attach({{"name", "big"}, {"mode", "watch"}});
    ASSERT_EQ(reply.op(), "ok") << reply.text;
    EXPECT_EQ(reply.json["ckLen"].get<std::uint64_t>(), 0u) << "no picture stands for the history";
    EXPECT_EQ(reply.json["base"].get<std::uint64_t>(), 0u) << "every byte is still there";

    // A smaller terminal than the one the output was printed at.
    PtyProcess again = attach(daemon, {"big"}, 20, 60);
    expect_attached(again);
    ASSERT_TRUE(again.wait_for("done-5")) << again.screen();
    EXPECT_NE(visible(again.screen()).find("300000"), std::string::npos) << again.screen();
    again.type(std::string(1, kDetach));
    EXPECT_EQ(again.wait(), 0);
}

TEST(ClientAttach, HistoryAboveTheScreenTakesItsLengthFromTheOptionOrTheEnvironment) {
    struct Case {
        std::vector<std::string> args, env;
        int first, last;  // the numbered lines written above the screen; 0 for none
    };
    // 50 lines on a 24-row screen: the screen shows 28 to 50, the rest is history.
    const std::vector<Case> cases{
        {{}, {}, 1, 27},
        {{"--history", "3"}, {}, 25, 27},
        {{}, {"MORV_HISTORY=5"}, 23, 27},
        {{"--history", "2"}, {"MORV_HISTORY=5"}, 26, 27},
        {{"--history", "0"}, {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + testing::PrintToString(c.env));
        AgentDaemon daemon;
        Connection owner = daemon.greeted();
        ASSERT_EQ(owner.attach({{"name", "h"}, {"new", true}, {"cols", 80}, {"rows", 24},
                                {"argv", {"/bin/sh", "-c", "seq -f L%g 1 50; exec sleep 30"}}})
                      .op(),
                  "ok");
        ASSERT_TRUE(owner.wait_output("L50\r\n"));
        std::vector<std::string> argv{client_binary(), "attach"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("h");
        std::vector<std::string> env = client_env(daemon);
        env.insert(env.end(), c.env.begin(), c.env.end());
        PtyProcess p = PtyProcess::spawn(argv, env, 24, 80);
        ASSERT_TRUE(p.wait_for("L50")) << p.screen();
        std::string expected;
        for (int i = c.first; c.first > 0 && i <= c.last; ++i) expected += "L" + std::to_string(i) + "\r\n";
        std::string before = c.first > 1 ? "L" + std::to_string(c.first - 1) + "\r\n" : std::string("none");
        if (c.first > 0) {
            EXPECT_NE(p.screen().find(expected + "\n"), std::string::npos) << p.screen();
        }
        EXPECT_EQ(p.screen().find(before), std::string::npos) << p.screen();
        EXPECT_EQ(p.screen().find("L28\r\n"), std::string::npos) << "the screen's lines are not history";
        p.type(std::string(1, kDetach));
        EXPECT_EQ(p.wait(), 0);
    }
    AgentDaemon daemon;
    std::vector<std::string> env = client_env(daemon);
    env.push_back("MORV_HISTORY=lots");
    Outcome bad = run_to_end({client_binary(), "attach", "h"}, env, false);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("MORV_HISTORY takes a number of lines"), std::string::npos) << bad.err;
}
