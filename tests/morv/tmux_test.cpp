// `morv attach` inside a real terminal emulator: what tmux renders must be
// what the session shows, with no echo doubled and no line mangled.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "relay_path.h"
#include "support/agent_harness.h"
#include "support/pty_fixture.h"
#include "tmux_fixture.h"

using namespace morv::test;

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The session's output as rows of text, for output without control sequences.
std::vector<std::string> rows_of(const std::string& out) {
    std::vector<std::string> rows;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find("\r\n", at)) != std::string::npos; at = nl + 2) rows.push_back(out.substr(at, nl - at));
    rows.push_back(out.substr(at));
    for (auto& r : rows)
        while (!r.empty() && r.back() == ' ') r.pop_back();
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

}  // namespace

TEST(ClientTmux, PaneShowsExactlyWhatTheSessionShows) {
    AgentDaemon daemon;
    Tmux tmux;
    std::string cmd = "env MORV_AGENT_DIR=" + quoted(daemon.state_dir()) + " XDG_CACHE_HOME=" +
                      quoted(daemon.state_dir() + "/cache") + " " + quoted(path_with_client()) + " " +
                      quoted(client_binary()) +
                      " attach demo -- env PS1='$ ' /bin/sh";
    ASSERT_TRUE(tmux.run({"new-session", "-d", "-s", "main", "-x", "100", "-y", "30", cmd}));

    ASSERT_TRUE(wait_until([&] {
        auto s = tmux.screen();
        return !s.empty() && s.back() == "$";
    }, 10s)) << "no prompt: " << testing::PrintToString(tmux.screen());
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "main", "-l", "printf 'row-%s\\n' 1 2 3; stty size"}));
    ASSERT_TRUE(tmux.run({"send-keys", "-t", "main", "Enter"}));
    std::vector<std::string> expected{"$ printf 'row-%s\\n' 1 2 3; stty size", "row-1", "row-2", "row-3", "30 100", "$"};
    ASSERT_TRUE(wait_until([&] { return tmux.screen() == expected; }, 10s)) << testing::PrintToString(tmux.screen());

    // What the session itself holds, read by a watcher from its start.
    Connection watcher = daemon.greeted();
    ASSERT_EQ(watcher.attach({{"name", "demo"}, {"mode", "watch"}}).op(), "ok");
    ASSERT_TRUE(watcher.wait_output("30 100\r\n$ "));
    EXPECT_EQ(rows_of(watcher.output()), tmux.screen());

    ASSERT_TRUE(tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    expected.back() = "$ [detached from demo: morv attach demo]";
    // The pane closes with the client; with remain-on-exit it would stay.
    bool ended = wait_until([&] {
        auto s = tmux.screen();
        return s.empty() || s == expected;
    }, 10s);
    EXPECT_TRUE(ended) << testing::PrintToString(tmux.screen());
}

namespace {

// A shell in a tmux pane, from which morv is run as a user would run it.
struct Outer {
    AgentDaemon& daemon;
    Tmux tmux;
    std::string before;  // the terminal's modes before morv ran

    // history: the pane's own scrollback, in lines.
    explicit Outer(AgentDaemon& d, const std::string& extra_env = {}, int history = 2000) : daemon(d) {
        std::string cmd = "env MORV_AGENT_DIR=" + quoted(d.state_dir()) + " XDG_CACHE_HOME=" +
                          quoted(d.state_dir() + "/cache") + " " + quoted(path_with_client()) + " " + extra_env + " PS1='outer$ ' /bin/sh";
        EXPECT_TRUE(tmux.run({"start-server", ";", "set-option", "-g", "history-limit", std::to_string(history), ";",
                              "new-session", "-d", "-s", "main", "-x", "100", "-y", "30", cmd}));
        EXPECT_TRUE(at_prompt()) << testing::PrintToString(tmux.screen());
        before = tmux.modes();
    }
    bool at_prompt() {
        return wait_until([&] {
            auto s = tmux.screen();
            return !s.empty() && s.back() == "outer$";
        }, 10s);
    }
    // Runs morv in the pane and waits for the session's prompt.
    void morv(const std::string& args) {
        tmux.line(quoted(client_binary()) + " " + args);
        ASSERT_TRUE(wait_until([&] {
            auto s = tmux.screen();
            return !s.empty() && s.back() == "$";
        }, 10s)) << testing::PrintToString(tmux.screen());
    }
    pid_t morv_pid() {
        auto kids = child_pids(tmux.pane_pid());
        return kids.size() == 1 ? kids[0] : -1;
    }
};

// An agent that can be switched off: while off the relay fails at once, as
// an unreachable host would.
class SwitchableAgent {
public:
    SwitchableAgent() {
        write_file(dir_ / "agent",
                   "#!/bin/sh\n[ -e '" + dir_ / "on" + "' ] || exit 1\nexec '" + agent_binary() + "' \"$@\"\n", 0755);
        on();
    }
    std::string path() const { return dir_ / "agent"; }
    void on() { write_file(dir_ / "on", ""); }
    void off() { ::unlink((dir_ / "on").c_str()); }

private:
    TempDir dir_;
};

// The relay dies and no new one can start: morv shows its notice and retries.
void lose_link_for_good(Outer& outer, SwitchableAgent& agent) {
    pid_t morv = outer.morv_pid();
    ASSERT_GT(morv, 0);
    auto relays = child_pids(morv);
    ASSERT_EQ(relays.size(), 1u);
    agent.off();
    ::kill(relays[0], SIGKILL);
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("[connection lost; reconnecting...]"); }, 10s));
}

}  // namespace

TEST(ClientTmux, EveryWayOutPutsTheTerminalBackAsItWas) {
    struct Case {
        const char* way;
        std::string closing;  // the line morv leaves
    };
    const std::vector<Case> cases{
        {"detach key", "[detached from modes: morv attach"},
        {"program end", "[modes exited with status 0]"},
        {"session ended elsewhere", "[modes was ended]"},
        {"signal", "[morv ended by a signal; modes still runs"},
        {"giving up a reconnect", "morv: gave up reconnecting; modes may still run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        AgentDaemon daemon;
        SwitchableAgent agent;
        LocalSsh ssh;
        Outer outer(daemon, ssh.env());
        ASSERT_EQ(outer.before, "0 0 1");
        outer.morv("attach " + ssh.words(agent.path()) + " modes -- env PS1='$ ' /bin/sh");
        // What vim and its kind turn on: the alternate screen, mouse reports,
        // a hidden cursor, bracketed paste, application keys.
        outer.tmux.line("printf '\\033[?1049h\\033[?1000h\\033[?25l\\033[?2004h\\033[?1h\\033='; echo in-alt");
        ASSERT_TRUE(wait_until([&] { return outer.tmux.modes() == "1 1 0"; }, 10s)) << outer.tmux.modes();

        std::string way = c.way;
        if (way == "detach key") {
            outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
        } else if (way == "program end") {
            outer.tmux.line("exit 0");
        } else if (way == "session ended elsewhere") {
            EXPECT_EQ(daemon.greeted().request({{"op", "kill"}, {"name", "modes"}}).op(), "ok");
        } else if (way == "signal") {
            ASSERT_GT(outer.morv_pid(), 0);
            ::kill(outer.morv_pid(), SIGTERM);
        } else {
            ASSERT_NO_FATAL_FAILURE(lose_link_for_good(outer, agent));
            outer.tmux.run({"send-keys", "-t", "main", "C-c"});
        }
        ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
        EXPECT_EQ(outer.tmux.modes(), outer.before);
        EXPECT_TRUE(outer.tmux.shows(c.closing)) << testing::PrintToString(outer.tmux.screen());
        // The shell behind morv takes typing as before.
        outer.tmux.line("echo back-$((20+1))");
        EXPECT_TRUE(wait_until([&] { return outer.tmux.shows("back-21"); }, 10s));
        EXPECT_EQ(outer.tmux.modes(), outer.before);
    }
}

TEST(ClientTmux, ReattachAfterTerminalQueriesTypesNothingIntoTheSession) {
    AgentDaemon daemon;
    Outer outer(daemon);
    outer.morv("attach asker -- env PS1='$ ' bash --norc --noprofile");
    // The cursor position and device attributes, asked and answered by tmux
    // as a program such as vim or htop asks them.
    outer.tmux.line("printf '\\033[6n'; read -rs -d R a; printf '\\033[c'; read -rs -d c b; echo answered-$((1+1))");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("answered-2"); }, 10s));
    outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
    ASSERT_TRUE(outer.at_prompt());

    Connection watcher = daemon.greeted();
    ASSERT_EQ(watcher.attach({{"name", "asker"}, {"mode", "watch"}, {"since", 1u << 30}}).op(), "ok");
    outer.morv("attach asker");
    EXPECT_TRUE(outer.tmux.shows("answered-2")) << "the screen is drawn again";
    outer.tmux.line("echo hi-$((2+2))");
    ASSERT_TRUE(watcher.wait_output("hi-4\r\n")) << watcher.output();
    // Only what was typed reached the program: its echo of the line is the
    // line, with nothing in front.
    auto echoed = watcher.output().find("echo hi-$((2+2))\r\n");
    ASSERT_NE(echoed, std::string::npos) << watcher.output();
    EXPECT_EQ(watcher.output().substr(0, echoed).find_first_of("0123456789;Rc"), std::string::npos) << watcher.output();
    EXPECT_EQ(watcher.output().find("R"), std::string::npos) << watcher.output();
    EXPECT_EQ(watcher.output().find("command not found"), std::string::npos) << watcher.output();
    outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
    EXPECT_TRUE(outer.at_prompt());
}

TEST(ClientTmux, TheReconnectNoticeGoesOnceTheLinkIsBack) {
    AgentDaemon daemon;
    LocalSsh ssh;
    Outer outer(daemon, ssh.env());
    outer.morv("attach " + ssh.words() + " back -- env PS1='$ ' /bin/sh");
    outer.tmux.line("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30 31 32; do echo row-$i; done");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("row-32"); }, 10s));
    ASSERT_TRUE(wait_until([&] { return outer.tmux.screen().back() == "$"; }, 10s));
    auto screen = outer.tmux.screen();

    auto relays = child_pids(outer.morv_pid());
    ASSERT_EQ(relays.size(), 1u);
    ::kill(relays[0], SIGKILL);
    // The notice may be up only briefly; afterwards the screen is exactly
    // the session's again.
    ASSERT_TRUE(wait_until([&] {
        auto now = outer.tmux.screen();
        return child_pids(outer.morv_pid()).size() == 1 && child_pids(outer.morv_pid())[0] != relays[0] && now == screen;
    }, 10s)) << testing::PrintToString(outer.tmux.screen());
    outer.tmux.line("echo still-$((3*3))");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("still-9"); }, 10s));
    EXPECT_FALSE(outer.tmux.shows("connection lost"));
    outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
    EXPECT_TRUE(outer.at_prompt());
}

namespace {

// The numbered lines N0001 to N<last> each exactly once among rows, in order
// with nothing between them, and then the line `then`.
void expect_numbered_once(const std::vector<std::string>& rows, int last, const std::string& then) {
    std::map<std::string, int> seen;
    for (const std::string& r : rows) ++seen[r];
    char name[16];
    for (int i = 1; i <= last; ++i) {
        std::snprintf(name, sizeof name, "N%04d", i);
        ASSERT_EQ(seen[name], 1) << name;
    }
    auto first = std::find(rows.begin(), rows.end(), "N0001");
    auto end = std::find(rows.begin(), rows.end(), name);
    ASSERT_LT(first, end);
    EXPECT_EQ(end - first, last - 1) << "in order, nothing between them";
    ASSERT_NE(end + 1, rows.end());
    EXPECT_EQ(*(end + 1), then);
}

}  // namespace

TEST(ClientTmux, AReattachWritesWhatWasPrintedMeanwhileIntoTheTerminalsScrollbackOnce) {
    AgentDaemon daemon;
    Outer outer(daemon, "", 20000);
    outer.morv("attach hist -- env PS1='$ ' /bin/sh");
    // Printed while nobody watches: numbered lines, then a full-screen
    // program's screen, which is no history.
    outer.tmux.line("sleep 1; seq -f N%04g 1 5000; printf '\\033[?1049h'; i=0; while [ $i -lt 50 ]; do "
                    "i=$((i+1)); printf 'FULL''SCREEN %d\\r\\n' $i; done; printf '\\033[?1049l'; echo done-$((3+4))");
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
    ASSERT_TRUE(wait_until([&] {
        return read_file(daemon.sessions_dir() + "/hist.log").find("done-7") != std::string::npos;
    }, 20s));

    outer.morv("attach hist");
    ASSERT_TRUE(outer.tmux.shows("done-7"));
    const std::string all = outer.tmux.everything();
    const std::vector<std::string> rows = Tmux::rows_of_text(all);
    ASSERT_NO_FATAL_FAILURE(expect_numbered_once(rows, 5000, "done-7"));
    std::map<std::string, int> seen;
    for (const std::string& r : rows) ++seen[r];
    EXPECT_EQ(seen["done-7"], 1);
    EXPECT_EQ(all.find("FULLSCREEN"), std::string::npos) << "a full-screen program's screen is no history";
    std::vector<std::string> screen = outer.tmux.screen();
    EXPECT_EQ(screen.back(), "$");
    EXPECT_NE(std::find(screen.begin(), screen.end(), "N5000"), screen.end()) << "the screen shows the end";

    // The next fresh attach has nothing new to write.
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt());
    outer.morv("attach hist");
    const std::string again = outer.tmux.everything();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = again.find("\nN2500", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 1u) << "seen before, not written again";
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt());
}

// Lines printed while away that all fit on the screen, below what it showed
// before: the screen shows them, so none of them is written as history too.
TEST(ClientTmux, AReattachAfterAFewLinesWritesNoneOfThemTwice) {
    AgentDaemon daemon;
    Outer outer(daemon, "", 2000);
    outer.morv("attach few -- env PS1='$ ' /bin/sh");
    outer.tmux.line("echo one-$((0+1))");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("one-1"); }, 10s));
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
    Connection typer = daemon.greeted();
    typer.attach({{"name", "few"}});
    typer.send_input("echo two-$((1+1)); echo three-$((1+2))\r");
    ASSERT_TRUE(typer.wait_output("three-3\r\n$ "));
    typer.request({{"op", "detach"}});

    outer.morv("attach few");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("three-3"); }, 10s));
    std::string all = outer.tmux.everything();
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = all.find(needle, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("\ntwo-2"), 1u) << all;
    EXPECT_EQ(count("\nthree-3"), 1u) << all;
    // Typed after the prompt that the terminal already showed: one line.
    EXPECT_EQ(count("echo two-$((1+1))"), 1u) << all;
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt());
}

// `morv hold` leaves the outer terminal as it found it, like attach, and a
// hold of the same session again gives the program its modes back: mouse
// clicks reach it again.
TEST(ClientTmux, HoldPutsTheTerminalBackAndAReholdRestoresTheModes) {
    AgentDaemon daemon;
    TempDir run;  // the helper's socket, drains and pictures
    Outer outer(daemon, "XDG_RUNTIME_DIR=" + quoted(run.path()) + " SHELL=/bin/sh");
    ASSERT_EQ(outer.before, "0 0 1");
    outer.morv("hold modes -- env PS1='$ ' /bin/sh");
    outer.tmux.line("printf '\\033[?1049h\\033[?1000h\\033[?25l\\033[?2004h\\033[?1h\\033='; echo in-alt");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.modes() == "1 1 0"; }, 10s)) << outer.tmux.modes();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first hold" : "hold again");
        outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
        ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
        EXPECT_EQ(outer.tmux.modes(), outer.before);
        EXPECT_TRUE(outer.tmux.shows("[detached from modes:")) << testing::PrintToString(outer.tmux.screen());
        if (round == 1) break;
        outer.tmux.line(quoted(client_binary()) + " hold modes");
        ASSERT_TRUE(wait_until([&] { return outer.tmux.modes() == "1 1 0"; }, 10s)) << outer.tmux.modes();
        EXPECT_TRUE(wait_until([&] { return outer.tmux.shows("in-alt"); }, 10s))
            << "the program's screen: " << testing::PrintToString(outer.tmux.screen());
    }
    outer.tmux.line(quoted(client_binary()) + " helper end modes");
    ASSERT_TRUE(outer.at_prompt());
}

// A hold of a session again writes what its program printed while the helper
// drained it into the terminal's scrollback, each line once and in order,
// above the screen, as a fresh attach does; a full-screen program's screen
// is no history.
TEST(ClientTmux, AReholdWritesWhatWasDrainedIntoTheScrollbackOnce) {
    AgentDaemon daemon;
    TempDir run;  // the helper's socket, drains and pictures
    TempDir work;
    Outer outer(daemon, "XDG_RUNTIME_DIR=" + quoted(run.path()) + " SHELL=/bin/sh", 20000);
    outer.morv("hold drained -- env PS1='$ ' /bin/sh");
    outer.tmux.line("echo before-$((1+1)); while [ ! -e " + quoted(work / "go") + " ]; do sleep 0.01; done; "
                    "seq -f N%04g 1 5000; printf '\\033[?1049h'; i=0; while [ $i -lt 50 ]; do "
                    "i=$((i+1)); printf 'FULL''SCREEN %d\\r\\n' $i; done; printf '\\033[?1049l'; echo done-$((3+4))");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("before-2"); }, 10s));
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
    write_file(work / "go", "");
    ASSERT_TRUE(wait_until([&] { return read_file(run / "morv/drained.drain").find("done-7") != std::string::npos; }, 20s));

    outer.tmux.line(quoted(client_binary()) + " hold drained");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("done-7"); }, 10s)) << testing::PrintToString(outer.tmux.screen());
    const std::string all = outer.tmux.everything();
    const std::vector<std::string> rows = Tmux::rows_of_text(all);
    ASSERT_NO_FATAL_FAILURE(expect_numbered_once(rows, 5000, "done-7"));
    std::map<std::string, int> seen;
    for (const std::string& r : rows) ++seen[r];
    EXPECT_EQ(seen["before-2"], 1) << "shown before the detach, not written again";
    EXPECT_EQ(seen["done-7"], 1);
    EXPECT_EQ(all.find("FULLSCREEN"), std::string::npos) << "a full-screen program's screen is no history";
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt());
    outer.tmux.line(quoted(client_binary()) + " helper end drained");
    ASSERT_TRUE(outer.at_prompt());
}

// Giving up a reconnect leaves the session's screen as it was, without the
// notice on its bottom row, and the closing line below it.
TEST(ClientTmux, GivingUpAReconnectTakesTheNoticeAway) {
    AgentDaemon daemon;
    SwitchableAgent agent;
    LocalSsh ssh;
    Outer outer(daemon, ssh.env());
    outer.morv("attach " + ssh.words(agent.path()) + " lost -- env PS1='$ ' /bin/sh");
    outer.tmux.line("echo shown-$((1+1))");
    ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("shown-2"); }, 10s));
    ASSERT_NO_FATAL_FAILURE(lose_link_for_good(outer, agent));
    outer.tmux.run({"send-keys", "-t", "main", "C-c"});
    ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
    EXPECT_TRUE(outer.tmux.shows("gave up reconnecting; lost may still run")) << testing::PrintToString(outer.tmux.screen());
    EXPECT_FALSE(outer.tmux.shows("[connection lost")) << testing::PrintToString(outer.tmux.screen());
    EXPECT_TRUE(outer.tmux.shows("shown-2")) << "the session's screen stays";
}

// A fresh attach reads only the end of a long log: a full-screen program
// that turned on its modes megabytes before that end still gets its
// alternate screen and its modes on the outer terminal, and its last screen.
TEST(ClientTmux, AFreshAttachToALongLogGetsTheModesSetLongBeforeItsEnd) {
    AgentDaemon daemon;
    // About 6 MiB of positioned redraws, each frame every row, behind the
    // sequences that start it; then the program waits.
    const std::string program =
        "stty raw -echo; printf '\\033[?1049h\\033[?1000h\\033[?2004h\\033='; awk 'BEGIN { for (f = 1; f <= 2500; f++) "
        "for (r = 1; r <= 29; r++) printf \"\\033[%d;1H\\033[3%dmframe %d row %d ..........................................."
        "...........\\033[m\", r, r % 8, f, r; printf \"\\033[30;1Hall-drawn\" }'; exec sleep 600";
    Connection owner = daemon.greeted();
    ASSERT_EQ(owner.attach({{"name", "full"}, {"new", true}, {"cols", 100}, {"rows", 30}, {"argv", {"sh", "-c", program}}})
                  .op(),
              "ok");
    ASSERT_TRUE(wait_until([&] {
        return read_file(daemon.sessions_dir() + "/full.log").find("all-drawn") != std::string::npos;
    }, 30s));
    for (const char* history : {"--history 0", ""}) {
        SCOPED_TRACE(history);
        Outer outer(daemon);
        outer.tmux.line(quoted(client_binary()) + " attach " + history + " full");
        ASSERT_TRUE(wait_until([&] { return outer.tmux.shows("all-drawn"); }, 10s))
            << testing::PrintToString(outer.tmux.screen());
        EXPECT_EQ(outer.tmux.modes(), "1 1 1");
        EXPECT_EQ(outer.tmux.run({"display", "-p", "-t", "main", "#{keypad_flag}"}).value_or(""), "1\n");
        std::vector<std::string> screen = outer.tmux.screen();
        ASSERT_EQ(screen.size(), 30u);
        for (int r = 1; r <= 29; ++r)
            EXPECT_EQ(screen[r - 1].substr(0, 20).find("frame 2500 row " + std::to_string(r)), 0u) << screen[r - 1];
        // Nothing of it is history: the outer terminal's scrollback is empty.
        std::string all = outer.tmux.everything();
        EXPECT_EQ(all.find("frame 1 "), std::string::npos);
        ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
        ASSERT_TRUE(outer.at_prompt()) << testing::PrintToString(outer.tmux.screen());
        EXPECT_EQ(outer.tmux.modes(), outer.before);
    }
}

// History from a log far longer than what a fresh attach reads of it: the
// last lines asked for, each once, straight above the screen.
TEST(ClientTmux, HistoryFromTheEndOfALongLogHasEachLineOnce) {
    AgentDaemon daemon;
    Outer outer(daemon, "", 5000);
    outer.morv("attach long -- env PS1='$ ' /bin/sh");
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt());
    // About 3.6 MB of numbered lines printed while nobody watches.
    Connection typist = daemon.greeted();
    ASSERT_EQ(typist.attach({{"name", "long"}}).op(), "ok");
    typist.send_input("seq -f N%06g 1 400000; echo done-$((3+4))\n");
    ASSERT_TRUE(wait_until([&] {
        std::string log = read_file(daemon.sessions_dir() + "/long.log");
        return log.find("done-7\r\n") != std::string::npos;
    }, 30s));
    typist.send({{"op", "detach"}});

    outer.morv("attach --history 3000 long");
    std::string all = outer.tmux.everything();
    std::map<int, int> seen;
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string row = all.substr(at, nl - at);
        if (row.size() == 7 && row[0] == 'N') ++seen[std::stoi(row.substr(1))];
    }
    ASSERT_FALSE(seen.empty()) << all.substr(all.size() > 3000 ? all.size() - 3000 : 0);
    EXPECT_EQ(seen.rbegin()->first, 400000);
    const int first = seen.begin()->first;
    EXPECT_EQ(static_cast<int>(seen.size()), 400000 - first + 1) << "lines missing between " << first << " and the end";
    for (auto [n, count] : seen) EXPECT_EQ(count, 1) << "N" << n;
    // The history asked for, and the lines on the screen.
    EXPECT_GE(seen.size(), 3000u);
    EXPECT_LE(seen.size(), 3000u + 30u);
    ASSERT_TRUE(outer.tmux.run({"send-keys", "-t", "main", "-H", "1c"}));
    ASSERT_TRUE(outer.at_prompt());
}
