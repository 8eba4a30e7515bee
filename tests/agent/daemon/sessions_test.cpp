// Sessions with real programs on real pseudo-terminals: starting them, their
// environment and directory, window sizes, signals, their end, and ending them.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

#include "session_support.h"

using namespace morv::test;
namespace fs = std::filesystem;

namespace {

// A program that reports its window size for every line typed.
const std::vector<std::string> kSizeReporter = {"sh", "-c", "stty -echo; echo ready; while read l; do stty size; done"};

// Signal 0 delivers nothing and only asks whether the pid exists. ESRCH is the error that means it
// does not; EPERM would come from a process that is still there, so it does not count as gone. An
// ended child that nobody has waited for still holds its pid, so a true answer also means it was
// reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

TEST(Sessions, ShellTypedIntoAndReadBack) {
    AgentDaemon d;
    Connection c = d.greeted();
    Frame r = c.attach(new_session("sh", {"/bin/sh"}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    EXPECT_GT(r.json["pid"].get<int>(), 0);
    EXPECT_FALSE(r.json["exited"].get<bool>());
    EXPECT_EQ(r.json["status"], -1);
    // The typed line holds x%sy and typed apart, so the terminal's echo of it cannot satisfy the
    // wait for xtypedy: only printf's own output can. The exit after it gives the status 5 checked
    // below.
    c.send_input("printf 'x%sy\\n' typed; exit 5\n");
    EXPECT_TRUE(c.wait_output("xtypedy"));
    Frame st = wait_exited(c);
    EXPECT_EQ(st.json["status"], 5);
}

// Each case reuses the name "ended", so the kill that closes a round is needed: with the session
// still there, the next attach would join the old one instead of starting its own program.
TEST(Sessions, ReportedExitStatus) {
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        int status;
        std::string output;
    } cases[] = {
        {"exit 0", {"sh", "-c", "exit 0"}, 0, ""},
        {"SIGKILL", {"sh", "-c", "kill -9 $$"}, 137, ""},
        {"missing program",
         {"morv-no-such-program"},
         127,
         "morv-agent: cannot run morv-no-such-program: No such file or directory\r\n"},
    };
    AgentDaemon d;
    // A program ended by a signal reports 128 plus the signal's number, so SIGKILL gives 128 + 9 =
    // 137. A program that cannot be started still gets an ok to its attach; the failure shows as
    // status 127 and a message on the terminal, where \n has become \r\n.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Connection c = d.greeted();
        Frame r = c.attach(new_session("ended", k.argv));
        ASSERT_EQ(r.op(), "ok") << r.text;
        Frame st = wait_exited(c);
        EXPECT_EQ(st.json["status"], k.status) << st.text;
        EXPECT_EQ(c.output(), k.output);
        // An ended session stays, with its status and output, until it is ended.
        Connection again = d.greeted();
        Frame later = again.attach({{"name", "ended"}});
        ASSERT_EQ(later.op(), "ok") << later.text;
        EXPECT_TRUE(later.json["exited"].get<bool>());
        EXPECT_EQ(later.json["status"], k.status);
        // Waiting for a byte count lets the replayed output arrive in several frames. Where the
        // expected output is empty, 0 bytes are reached at once and nothing is read.
        EXPECT_TRUE(read_output_size(again, k.output.size()));
        EXPECT_EQ(again.output(), k.output);
        // This client is attached to the session it ends, so the first frame back is its own
        // "detached"; the ok comes after it.
        EXPECT_EQ(again.request({{"op", "kill"}}).op(), "detached");
    }
}

TEST(Sessions, EnvironmentSetUnsetAndAgentPath) {
    AgentDaemon d({"MORV_GONE=present", "MORV_KEPT=kept"});
    Connection c = d.greeted();
    // Only the first = splits name from value, so MORV_SET becomes a=b. A bare name removes the
    // variable from what the daemon hands down, and ${MORV_GONE-unset}, without a colon, prints
    // unset only for a variable that is absent, not for an empty one. The MORV_AGENT given here is
    // overruled by the agent's own path.
    Frame r = c.attach(new_session(
        "env", {"sh", "-c", "echo \"<$MORV_SET|${MORV_GONE-unset}|$MORV_KEPT|$MORV_AGENT>\""},
        {{"env", {"MORV_SET=a=b", "MORV_GONE", "MORV_AGENT=/not/the/agent"}}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    std::string agent = fs::canonical(agent_binary()).string();
    EXPECT_TRUE(c.wait_output(">")) << c.output();
    EXPECT_EQ(c.output(), "<a=b|unset|kept|" + agent + ">\r\n");
}

// Whose environment a program gets: the daemon's with the creator's changes,
// or with "clearEnv" exactly the creator's; never one without a TERM.
TEST(Sessions, EnvironmentOfTheCreator) {
    AgentDaemon d({"MORV_DAEMON_ONLY=d", "MORV_BOTH=daemon", "TERM=daemon-term"});
    const std::string agent = fs::canonical(agent_binary()).string();
    struct Case {
        const char* label;
        nlohmann::json extra;
        std::string expect;
    } cases[] = {
        {"daemon's environment", nlohmann::json::object(), "<d|daemon|daemon-term|unset>"},
        {"changes over it", {{"env", {"MORV_MINE=m", "MORV_BOTH"}}}, "<d|unset|daemon-term|m>"},
        {"empty TERM", {{"env", {"TERM="}}}, "<d|daemon|xterm-256color|unset>"},
        {"whole environment", {{"clearEnv", true}, {"env", {"MORV_MINE=m", "TERM=vt100"}}}, "<unset|unset|vt100|m>"},
        {"whole environment without TERM", {{"clearEnv", true}, {"env", {"MORV_MINE=m"}}},
         "<unset|unset|xterm-256color|m>"},
        {"whole and empty", {{"clearEnv", true}}, "<unset|unset|xterm-256color|unset>"},
        {"clearEnv false", {{"clearEnv", false}, {"env", {"MORV_MINE=m"}}}, "<d|daemon|daemon-term|m>"},
    };
    // In "changes over it" the bare MORV_BOTH removes the daemon's value, which gives
    // <d|unset|daemon-term|m>. An empty TERM counts as none and is replaced by xterm-256color, as
    // is one missing after clearEnv.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        Connection c = d.greeted();
        // The full path to the shell does not depend on PATH, which clearEnv drops too. MORV_AGENT
        // is printed after the > and expected in every case: it is set even in a cleared
        // environment.
        Frame r = c.attach(new_session(
            "env", {"/bin/sh", "-c", "echo \"<${MORV_DAEMON_ONLY-unset}|${MORV_BOTH-unset}|${TERM-unset}|"
                                     "${MORV_MINE-unset}>$MORV_AGENT\""},
            k.extra));
        ASSERT_EQ(r.op(), "ok") << r.text;
        wait_exited(c);
        EXPECT_EQ(c.output(), k.expect + agent + "\r\n");
        c.request({{"op", "kill"}});
    }
}

TEST(Sessions, BadEnvItemsAreRefused) {
    const std::vector<std::string> items = {"", "=value", "TWO WORDS", "TAB\tNAME=1", "BELL\x07", "DEL\x7f=x"};
    AgentDaemon d;
    Connection c = d.greeted();
    for (const std::string& bad : items) {
        SCOPED_TRACE(nlohmann::json(bad).dump());
        // The bad item stands between two good ones: a single bad item refuses the whole request,
        // and no session is left under the name.
        Frame r = c.attach(new_session("env", {"cat"}, {{"env", {"GOOD=1", bad, "ALSO_GOOD"}}}));
        EXPECT_EQ(r.op(), "error");
        EXPECT_EQ(r.json.value("message", ""), "bad env item (neither NAME=value nor NAME): \"" + bad + "\"");
        EXPECT_EQ(c.attach({{"name", "env"}}).json["message"], "no such session");
    }
    EXPECT_EQ(dir_entries(d.sessions_dir()), std::vector<std::string>{});
    // Values may hold anything; names only have to be names.
    Frame ok = c.attach(new_session("env", {"true"}, {{"env", {"A=", "B==x y\t", "BASH_FUNC_f%%=() { :; }"}}}));
    EXPECT_EQ(ok.op(), "ok") << ok.text;
}

// Two windows of different sizes on one session: it has the size of the one
// that attached (or resized) last; when a client leaves, it takes the size of
// the remaining client that attached last. Watchers and clients that never
// gave a size do not count.
TEST(Sessions, LeavingClientHandsTheSizeToTheLatestRemaining) {
    AgentDaemon d;
    Connection a = d.greeted();
    ASSERT_EQ(a.attach(new_session("two", kSizeReporter, {{"cols", 100}, {"rows", 30}})).op(), "ok");
    // The wait for ready makes sure that stty -echo has taken effect before the first line is
    // typed. stty size prints rows first, so an attach with cols 80 and rows 24 reads back as 24
    // 80.
    ASSERT_TRUE(a.wait_output("ready\r\n"));
    auto size_now = [&] {
        // Clearing first makes the wait match only the answer to this newline. The newline itself
        // is not echoed, so the \r\n waited for ends the line that stty size printed.
        a.clear_output();
        a.send_input("\n");
        EXPECT_TRUE(a.wait_output("\r\n")) << a.output();
        return a.output();
    };
    // Output of the session comes in between: the reply is the next "ok".
    auto answer = [](Connection& c, const nlohmann::json& j) {
        c.send(j);
        return c.expect_op("ok").op();
    };
    Connection b = d.greeted();
    ASSERT_EQ(b.attach({{"name", "two"}, {"cols", 80}, {"rows", 24}}).op(), "ok");
    EXPECT_EQ(size_now(), "24 80\r\n");
    Connection watcher = d.greeted();
    ASSERT_EQ(watcher.attach({{"name", "two"}, {"mode", "watch"}, {"cols", 50}, {"rows", 10}}).op(), "ok");
    Connection sizeless = d.greeted();
    ASSERT_EQ(sizeless.attach({{"name", "two"}}).op(), "ok");
    EXPECT_EQ(size_now(), "24 80\r\n");

    EXPECT_EQ(answer(b, {{"op", "detach"}}), "ok");
    // Back to the 100 by 30 of a, although the watcher and the sizeless client attached later:
    // neither has a size that counts.
    EXPECT_EQ(size_now(), "30 100\r\n");

    // A resize is remembered as that client's size.
    ASSERT_EQ(b.attach({{"name", "two"}, {"cols", 90}, {"rows", 20}}).op(), "ok");
    EXPECT_EQ(answer(a, {{"op", "resize"}, {"cols", 120}, {"rows", 40}}), "ok");
    EXPECT_EQ(answer(b, {{"op", "resize"}, {"cols", 70}, {"rows", 15}}), "ok");
    EXPECT_EQ(size_now(), "15 70\r\n");
    b.close();
    // A closed connection gets no answer that could tell when the daemon has noticed it, so the
    // size is asked for again until it changes. What comes back is the last resize of a, 120 by
    // 40, not the 100 by 30 it attached with.
    EXPECT_TRUE(wait_until([&] { return size_now() == "40 120\r\n"; }));

    // Moving to another session is leaving this one.
    Connection mover = d.greeted();
    ASSERT_EQ(mover.attach({{"name", "two"}, {"cols", 60}, {"rows", 12}}).op(), "ok");
    EXPECT_EQ(size_now(), "12 60\r\n");
    ASSERT_EQ(mover.attach(new_session("elsewhere", {"cat"}, {{"cols", 61}, {"rows", 13}})).op(), "ok");
    EXPECT_EQ(size_now(), "40 120\r\n");
    a.send({{"op", "endAll"}});
    a.expect_op("detached");
}

// Whoever changes the session's size (an attach, a resize, a client leaving),
// every attached client hears of it in a state frame, with the terminal's
// size as its last members; a size that stays as it was is no news.
TEST(Sessions, EveryAttachedClientIsToldTheNewSize) {
    using Size = std::pair<int, int>;
    // The size in the next state frame.
    auto next_size = [](Connection& c) -> Size {
        Frame f = c.expect_op("state");
        EXPECT_TRUE(f.text.ends_with(",\"cols\":" + std::to_string(f.json.value("cols", -1)) +
                                     ",\"rows\":" + std::to_string(f.json.value("rows", -1)) + "}"))
            << f.text;
        return {f.json.value("cols", -1), f.json.value("rows", -1)};
    };
    // The state frames that came before a request's "ok".
    auto sizes_before_ok = [](Connection& c, const nlohmann::json& request) {
        c.skipped().clear();
        c.send(request);
        c.expect_op("ok");
        std::vector<Size> sizes;
        for (const Frame& f : c.skipped())
            if (f.op() == "state") sizes.emplace_back(f.json.value("cols", -1), f.json.value("rows", -1));
        return sizes;
    };
    AgentDaemon d;
    Connection a = d.greeted();
    Frame r = a.attach(new_session("told", {"cat"}, {{"cols", 100}, {"rows", 30}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    EXPECT_EQ(Size(r.json["cols"], r.json["rows"]), Size(100, 30));
    Connection watcher = d.greeted();
    ASSERT_EQ(watcher.attach({{"name", "told"}, {"mode", "watch"}, {"cols", 50}, {"rows", 10}}).op(), "ok");
    EXPECT_EQ(next_size(a), Size(100, 30));  // the watcher's attach, which leaves the size alone

    Connection b = d.greeted();
    ASSERT_EQ(b.attach({{"name", "told"}, {"cols", 80}, {"rows", 24}}).op(), "ok");
    EXPECT_EQ(next_size(a), Size(80, 24));
    EXPECT_EQ(next_size(watcher), Size(80, 24));

    EXPECT_EQ(sizes_before_ok(b, {{"op", "resize"}, {"cols", 70}, {"rows", 15}}), std::vector<Size>{Size(70, 15)});
    EXPECT_EQ(next_size(a), Size(70, 15));
    EXPECT_EQ(next_size(watcher), Size(70, 15));
    // No change, no frame: the same size again, a watcher's size, no size.
    EXPECT_EQ(sizes_before_ok(b, {{"op", "resize"}, {"cols", 70}, {"rows", 15}}), std::vector<Size>{});
    EXPECT_EQ(sizes_before_ok(watcher, {{"op", "resize"}, {"cols", 120}, {"rows", 40}}), std::vector<Size>{});
    EXPECT_EQ(sizes_before_ok(b, {{"op", "resize"}, {"cols", 0}, {"rows", 40}}), std::vector<Size>{});

    // The leave rule: b goes, the session takes a's size again, and the
    // clients still there hear it next (nothing came for the changes above
    // that were none).
    b.close();
    EXPECT_EQ(next_size(a), Size(100, 30));
    EXPECT_EQ(next_size(watcher), Size(100, 30));
    a.send({{"op", "endAll"}});
    a.expect_op("detached");
}

TEST(Sessions, WorkingDirectoryFallbacks) {
    TempDir home;
    TempDir there;
    struct Case {
        const char* label;
        std::vector<std::string> daemon_env;
        std::string dir;
        std::string expect;
    } cases[] = {
        {"existing dir", {"HOME=" + home.path()}, there.path(), fs::canonical(there.path()).string()},
        {"missing dir, HOME set", {"HOME=" + home.path()}, there / "missing", fs::canonical(home.path()).string()},
        {"missing dir, HOME unset", {"HOME"}, there / "missing", "/"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        // HOME is looked up in the daemon's environment, so each case needs a daemon of its own; a
        // bare HOME in the list removes the variable. A missing directory does not refuse the
        // session: it falls back to HOME, and without HOME to /.
        AgentDaemon d(k.daemon_env);
        Connection c = d.greeted();
        Frame r = c.attach(new_session("dir", {"sh", "-c", "pwd -P"}, {{"dir", k.dir}}));
        ASSERT_EQ(r.op(), "ok") << r.text;
        wait_exited(c);
        EXPECT_EQ(c.output(), k.expect + "\r\n");
    }
}

TEST(Sessions, WindowSizeAtStart) {
    struct Case {
        nlohmann::json size;
        std::string expect;
    } cases[] = {
        {nlohmann::json::object(), "24 80"},
        {{{"cols", 100}, {"rows", 30}}, "30 100"},
        {{{"cols", 0}, {"rows", -5}}, "24 80"},
        {{{"cols", 132}}, "24 132"},
        // 32-bit sizes: only the low 32 bits count.
        {{{"cols", 4294967296LL + 100}, {"rows", 4294967296LL}}, "24 100"},
    };
    AgentDaemon d;
    // Each dimension falls back by itself: cols 132 without rows gives 24 132. Of 4294967296 + 100
    // the low 32 bits are 100, and of 4294967296 they are 0, which counts as no size, so that case
    // gives 24 100.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size.dump());
        Connection c = d.greeted();
        Frame r = c.attach(new_session("win", {"stty", "size"}, k.size));
        ASSERT_EQ(r.op(), "ok") << r.text;
        wait_exited(c);
        EXPECT_EQ(c.output(), k.expect + "\r\n");
        c.request({{"op", "kill"}});
    }
}

TEST(Sessions, ResizeChangesTheWindow) {
    AgentDaemon d;
    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("rs", kSizeReporter)).op(), "ok");
    ASSERT_TRUE(c.wait_output("ready\r\n"));
    EXPECT_EQ(reply_to(c, {{"op", "resize"}, {"cols", 120}, {"rows", 40}}).text, R"({"op":"ok"})");
    // Sizes that are not both above 0 leave the window alone.
    EXPECT_EQ(reply_to(c, {{"op", "resize"}, {"cols", 0}, {"rows", 10}}).text, R"({"op":"ok"})");
    EXPECT_EQ(reply_to(c, {{"op", "resize"}}).text, R"({"op":"ok"})");
    // One line typed after all three requests: 40 120 shows that the two later ones changed
    // nothing, though they were answered with ok.
    c.send_input("\n");
    EXPECT_TRUE(c.wait_output("40 120\r\n")) << c.output();

    Connection lone = d.greeted();
    EXPECT_EQ(lone.request({{"op", "resize"}, {"cols", 1}, {"rows", 1}}).json["message"], "not attached");
    EXPECT_EQ(lone.request({{"op", "signal"}}).json["message"], "not attached");
}

TEST(Sessions, SignalToTheProgram) {
    struct Case {
        nlohmann::json request;
        int status;
    } cases[] = {
        {{{"op", "signal"}}, 128 + SIGHUP},
        {{{"op", "signal"}, {"sig", SIGTERM}}, 128 + SIGTERM},
        {{{"op", "signal"}, {"sig", SIGKILL}}, 128 + SIGKILL},
    };
    AgentDaemon d;
    // Without a sig the signal is SIGHUP, so cat ends with 128 + 1 = 129; SIGTERM gives 143 and
    // SIGKILL 137.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request.dump());
        Connection c = d.greeted();
        ASSERT_EQ(c.attach(new_session("sig", {"cat"})).op(), "ok");
        EXPECT_EQ(c.request(k.request).text, R"({"op":"ok"})");
        EXPECT_EQ(wait_exited(c).json["status"], k.status);
        // To an ended session: nothing to do, still ok.
        EXPECT_EQ(c.request({{"op", "signal"}, {"sig", SIGKILL}}).text, R"({"op":"ok"})");
        c.request({{"op", "kill"}});
    }
}

// A daemon started as a background job of a script ignores SIGINT and
// SIGQUIT; the programs of its sessions must not, or Ctrl-C typed there
// would interrupt nothing.
TEST(Sessions, ControlCReachesTheProgramWhatTheDaemonIgnores) {
    struct sigaction ignore {}, old_int{}, old_quit{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    AgentDaemon d;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    for (const char* key : {"\x03", "\x1c"}) {
        Connection c = d.greeted();
        ASSERT_EQ(c.attach(new_session("int", {"sh", "-c", "echo ready; sleep 100"})).op(), "ok");
        ASSERT_TRUE(c.wait_output("ready"));
        c.send_input(key);
        const int status = wait_exited(c).json["status"];
        EXPECT_EQ(status, 128 + (key[0] == '\x03' ? SIGINT : SIGQUIT));
        c.request({{"op", "kill"}});
    }
}

TEST(Sessions, KillEndsTheSessionAndForgetsItsFiles) {
    AgentDaemon d;
    Connection owner = d.greeted();
    Frame r = owner.attach(new_session("victim", {"cat"}, {{"pane", "p1"}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    pid_t pid = r.json["pid"].get<pid_t>();
    Connection watcher = d.greeted();
    ASSERT_EQ(watcher.attach({{"name", "victim"}, {"mode", "watch"}}).op(), "ok");
    ASSERT_TRUE(file_exists(log_path(d, "victim")));
    ASSERT_TRUE(file_exists(meta_path(d, "victim")));

    Connection killer = d.greeted();
    EXPECT_EQ(killer.request({{"op", "kill"}, {"name", "nobody"}}).json["message"], "no such session");
    // A kill without a name means the attached session, and this client has none.
    EXPECT_EQ(killer.request({{"op", "kill"}}).json["message"], "no such session");
    EXPECT_EQ(killer.request({{"op", "kill"}, {"name", "victim"}}).text, R"({"op":"ok"})");

    for (Connection* c : {&owner, &watcher}) {
        Frame f = c->expect_op("detached");
        EXPECT_EQ(f.text, R"({"op":"detached","reason":"session ended"})");
        // Detached: requests that need a session now fail.
        EXPECT_EQ(c->request({{"op", "resize"}, {"cols", 1}, {"rows", 1}}).json["message"], "not attached");
    }
    // The program may outlive the answer to the kill for a moment, so its pid is polled; the files
    // have to be gone by now and are looked at just once.
    EXPECT_TRUE(wait_until([&] { return process_gone(pid); })) << "the program did not get its hang-up";
    EXPECT_EQ(dir_entries(d.sessions_dir()), std::vector<std::string>{});
    EXPECT_EQ(killer.attach({{"name", "victim"}}).json["message"], "no such session");
}

TEST(Sessions, KillWithoutNameEndsTheAttachedSession) {
    AgentDaemon d;
    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("mine", {"cat"})).op(), "ok");
    // A name that is not a string means the attached session.
    c.send({{"op", "kill"}, {"name", 7}});
    EXPECT_EQ(c.expect_op("detached").text, R"({"op":"detached","reason":"session ended"})");
    // The order counts here: the detached frame comes first, then the ok. If no ok arrives, the
    // empty Frame makes the comparison fail instead of reading a value that is not there.
    Frame ok = c.read().value_or(Frame{});
    EXPECT_EQ(ok.text, R"({"op":"ok"})");
    EXPECT_EQ(dir_entries(d.sessions_dir()), std::vector<std::string>{});
}

TEST(Sessions, EndAll) {
    AgentDaemon d;
    Connection c = d.greeted();
    EXPECT_EQ(c.request({{"op", "endAll"}}).text, R"({"op":"ok"})");

    Connection a = d.greeted();
    Connection b = d.greeted();
    ASSERT_EQ(a.attach(new_session("one", {"cat"}, {{"pane", "a"}})).op(), "ok");
    ASSERT_EQ(b.attach(new_session("two", {"sh", "-c", "exit 3"})).op(), "ok");
    // Makes sure that "two" has already ended, so endAll meets one running program and one ended
    // session; the client of the ended one is detached just the same.
    wait_exited(b);
    EXPECT_EQ(c.request({{"op", "endAll"}}).text, R"({"op":"ok"})");
    EXPECT_EQ(a.expect_op("detached").text, R"({"op":"detached","reason":"session ended"})");
    EXPECT_EQ(b.expect_op("detached").text, R"({"op":"detached","reason":"session ended"})");
    EXPECT_EQ(dir_entries(d.sessions_dir()), std::vector<std::string>{});
    EXPECT_EQ(c.attach({{"name", "one"}}).json["message"], "no such session");
    EXPECT_EQ(c.attach({{"name", "two"}}).json["message"], "no such session");
}

TEST(Sessions, NameRule) {
    const std::string longest(63, 'n');
    struct Case {
        std::string json_name;  // the JSON text of the "name" member's value, or empty for none
        bool valid;
    } cases[] = {
        {R"("a")", true},
        {R"("Mixed.name_09-Z")", true},
        {"\"" + longest + "\"", true},
        {R"("")", false},
        {"\"" + longest + "n\"", false},
        {R"("two words")", false},
        {R"("a/b")", false},
        {"\"caf\xc3\xa9\"", false},
        {"\"\x80\"", false},
        {"12", false},
        {"true", false},
        {"[\"a\"]", false},
        {"", false},
    };
    AgentDaemon d;
    Connection c = d.greeted();
    // 63 bytes are the longest name allowed; one n more is refused. Letters, digits, dot,
    // underscore and hyphen pass, while a blank, a slash, non-ASCII bytes and values that are not
    // strings fail.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.json_name);
        // Put together as text, since the JSON library would throw on dumping the stray byte \x80,
        // and one case has no name member at all. The number 1 for "new" works like true.
        std::string req = R"({"op":"attach","new":1,"argv":["cat"])";
        if (!k.json_name.empty()) req += R"(,"name":)" + k.json_name;
        req += "}";
        c.send_text(req);
        Frame r = c.expect_op(k.valid ? "ok" : "error");
        if (k.valid) {
            EXPECT_EQ("\"" + r.json["name"].get<std::string>() + "\"", k.json_name);
            EXPECT_EQ(c.request({{"op", "kill"}}).op(), "detached");
            c.read();  // the kill's ok
        } else {
            EXPECT_EQ(r.text, R"({"op":"error","message":"bad session name"})");
        }
    }
    EXPECT_EQ(dir_entries(d.sessions_dir()), std::vector<std::string>{});
}

TEST(Sessions, SixtyFifthSessionIsRefused) {
    AgentDaemon d;
    Connection c = d.greeted();
    // Half of the table holds programs that have already ended: they still count.
    for (int i = 0; i < 64; ++i) {
        std::string name = "s" + std::to_string(i);
        bool ends = i % 2 == 0;
        // One client makes all 64: each attach moves it on, and the session it leaves stays in the
        // table.
        Frame r = c.attach(new_session(name, ends ? std::vector<std::string>{"true"} : std::vector<std::string>{"cat"}));
        ASSERT_EQ(r.op(), "ok") << name << ": " << r.text;
        if (ends) wait_exited(c);
    }
    EXPECT_EQ(c.attach(new_session("s64", {"true"})).text, R"({"op":"error","message":"too many sessions"})");
    // Joining an existing one still works; freeing a slot makes room.
    EXPECT_EQ(c.attach(new_session("s1", {"true"})).op(), "ok");
    // The client is attached to s1 by now, not to s0, so the kill is answered by the ok alone.
    EXPECT_EQ(c.request({{"op", "kill"}, {"name", "s0"}}).text, R"({"op":"ok"})");
    EXPECT_EQ(c.attach(new_session("s64", {"cat"})).op(), "ok");
    EXPECT_EQ(c.request({{"op", "endAll"}}).op(), "detached");
}
