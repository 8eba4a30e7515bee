// morv log, capture and events against real sessions of a private daemon,
// through the real relay: what they print against what the program wrote
// and the log holds, and that a killed relay loses and repeats nothing.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <thread>

#include "relay_path.h"
#include "support/agent_harness.h"
#include "support/pty_fixture.h"
#include "support/ssh_fixture.h"

using namespace morv::test;
using nlohmann::json;

namespace {

// Starts a session running script under sh at 80 x 24, and leaves it.
void start(const AgentDaemon& d, const std::string& name, const std::string& script, int cols = 80, int rows = 24,
           const std::string& shell = "/bin/sh") {
    Connection c = d.greeted();
    ASSERT_EQ(c.attach({{"name", name}, {"new", true}, {"cols", cols}, {"rows", rows}, {"argv", {shell, "-c", script}}})
                  .op(),
              "ok");
    c.request({{"op", "detach"}});
}

std::string log_of(const AgentDaemon& d, const std::string& name) {
    return read_file(d.sessions_dir() + "/" + name + ".log");
}

// Waits until the session's log holds needle.
bool logged(const AgentDaemon& d, const std::string& name, const std::string& needle, std::chrono::milliseconds t = 10s) {
    return wait_until([&] { return log_of(d, name).find(needle) != std::string::npos; }, t);
}

// A morv command left running, its standard output in a file.
struct Running {
    TempDir io;
    Process p;
    // With ssh, through a relay (one that can be killed); else to the socket.
    Running(const AgentDaemon& d, std::vector<std::string> args, const LocalSsh* ssh = nullptr) {
        std::vector<std::string> env = d.client_env();
        if (ssh) {
            auto words = ssh->args();
            args.insert(args.begin() + 1, words.begin(), words.end());
            env.push_back(ssh->env());
        }
        args.insert(args.begin(), client_binary());
        int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        p = Process::spawn(args, env, false, -1, out, err);
        ::close(out);
        ::close(err);
    }
    std::string out() const { return read_file(io / "out"); }
    std::string err() const { return read_file(io / "err"); }
    // Kills the relay it talks through, once it has one.
    void kill_relay() {
        std::vector<pid_t> relays;
        ASSERT_TRUE(wait_until([&] { return (relays = child_pids(p.pid())).size() == 1; }));
        ASSERT_EQ(::kill(relays[0], SIGKILL), 0);
    }
};

const std::string kWide(300, 'w');

}  // namespace

TEST(ReadCommands, LogPrintsWhatATerminalShowsAndRawPrintsTheStream) {
    AgentDaemon daemon;
    start(daemon, "out",
          "printf '\\033[1;31mred\\033[0m plain\\n'; printf '10%%\\r50%%\\r100%%\\n'; printf '" + kWide +
              "\\n'; printf 'wide \\346\\274\\242\\n'; printf 'tail'; echo; echo done; sleep 30");
    ASSERT_TRUE(logged(daemon, "out", "done"));

    Outcome text = run_morv(daemon, {"log", "out"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "red plain\n100%\n" + kWide + "\nwide \xe6\xbc\xa2\ntail\ndone\n");

    Outcome raw = run_morv(daemon, {"log", "--raw", "out"});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(raw.out, log_of(daemon, "out")) << "the exact bytes of the stream";

    // Each line's offset is where its first byte is in the stream.
    Outcome js = run_morv(daemon, {"log", "--json", "out"});
    ASSERT_EQ(js.status, 0) << js.err;
    auto lines = json_lines(js.out);
    ASSERT_EQ(lines.size(), 6u) << js.out;
    EXPECT_EQ(lines[2]["text"], kWide);
    for (const json& l : lines) {
        auto off = l["offset"].get<std::size_t>();
        EXPECT_TRUE(off == 0 || raw.out[off - 1] == '\n') << l;
    }
    EXPECT_EQ(lines[1]["offset"].get<std::size_t>(), raw.out.find("10%"));
}

TEST(ReadCommands, SinceStartsInsideTheLogAndIsClampedToItsOldestByte) {
    AgentDaemon daemon({"MORV_AGENT_LOG_CAP=2000"});
    // Far more than the cap, so the log keeps only its newest part.
    // In bursts, so that the log is written, and cut, more than once.
    start(daemon, "big",
          "i=0; while [ $i -lt 500 ]; do i=$((i+1)); echo line$i; case $i in *00) sleep 0.1;; esac; done; echo end; "
          "sleep 30");
    ASSERT_TRUE(logged(daemon, "big", "end"));
    json reply = daemon.greeted().attach({{"name", "big"}, {"mode", "watch"}, {"since", 1 << 30}}).json;
    auto base = reply["base"].get<std::uint64_t>(), size = reply["size"].get<std::uint64_t>();
    ASSERT_GT(base, 0u);
    std::string log = log_of(daemon, "big");
    ASSERT_EQ(log.size(), size - base);

    Outcome old = run_morv(daemon, {"log", "--raw", "--since", "0", "big"});
    ASSERT_EQ(old.status, 0) << old.err;
    EXPECT_EQ(old.out, log) << "before the oldest byte: from the oldest byte";
    Outcome inside = run_morv(daemon, {"log", "--json", "--since", std::to_string(base + 100), "big"});
    ASSERT_EQ(inside.status, 0) << inside.err;
    auto lines = json_lines(inside.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["offset"], base + 100);
    EXPECT_EQ(lines.back()["text"], "end");
    Outcome at_end = run_morv(daemon, {"log", "--since", std::to_string(size), "big"});
    EXPECT_EQ(at_end.status, 0);
    EXPECT_EQ(at_end.out, "");

    struct Bad {
        std::string since, says;
    };
    for (const Bad& b : {Bad{std::to_string(size + 1), "ends at " + std::to_string(size)}, Bad{"12x", "bad offset 12x"},
                         Bad{"-1", "bad offset -1"}}) {
        Outcome r = run_morv(daemon, {"log", "--since", b.since, "big"});
        EXPECT_EQ(r.status, 1) << b.since;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
}

// A log whose start was trimmed begins inside a line: the text starts at the
// first whole line, and standard error says so; so does a --since before it.
TEST(ReadCommands, ATrimmedLogStartsAtItsFirstWholeLineAndSaysWhere) {
    AgentDaemon daemon({"MORV_AGENT_LOG_CAP=2000"});
    // In bursts, so that the log is written, and cut, more than once.
    start(daemon, "cut",
          "i=0; while [ $i -lt 400 ]; do i=$((i+1)); echo line-$i-end; case $i in *00) sleep 0.1;; esac; done; "
          "sleep 30");
    ASSERT_TRUE(logged(daemon, "cut", "line-400-end"));
    json reply = daemon.greeted().attach({{"name", "cut"}, {"mode", "watch"}, {"since", 1 << 30}}).json;
    const auto base = reply["base"].get<std::uint64_t>();
    ASSERT_GT(base, 0u);
    const std::string log = log_of(daemon, "cut");
    // The first line the log holds whole.
    const std::string first = log.substr(log.find('\n') + 1, log.find('\n', log.find('\n') + 1) - log.find('\n') - 1);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"log", "cut"}, "starts at offset " + std::to_string(base) + ", in the middle of a line"},
        {{"log", "--since", "0", "cut"}, "before offset " + std::to_string(base) + " is no longer in its log"},
        {{"log", "--json", "cut"}, "starts at offset " + std::to_string(base)},
    };
    for (const Case& c : cases) {
        Outcome r = run_morv(daemon, c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::string line0 = r.out.substr(0, r.out.find('\n'));
        if (c.args[1] == "--json") line0 = json::parse(line0)["text"].get<std::string>();
        EXPECT_EQ(line0 + "\r", first) << c.args[1];
    }
}

TEST(ReadCommands, FollowGoesOnAcrossAKilledRelayWithNothingLostOrTwice) {
    AgentDaemon daemon;
    constexpr int kLines = 3000;
    start(daemon, "seq",
          "read go; i=0; while [ $i -lt " + std::to_string(kLines) +
              " ]; do i=$((i+1)); echo line$i; case $i in *00) sleep 0.1;; esac; done; exit 4");
    for (const char* mode : {"--raw", "--json"}) {
        SCOPED_TRACE(mode);
        LocalSsh ssh;
        Running log(daemon, {"log", "--follow", mode, "seq"}, &ssh);
        if (std::string_view(mode) == "--raw") {
            Connection typer = daemon.greeted();
            typer.attach({{"name", "seq"}});
            ASSERT_TRUE(wait_until([&] { return child_pids(log.p.pid()).size() == 1; }));
            typer.send_input("go\n");
            ASSERT_TRUE(logged(daemon, "seq", "line500\r\n"));
            log.kill_relay();
            ASSERT_TRUE(logged(daemon, "seq", "line1500\r\n", 20s));
            log.kill_relay();
        }
        ASSERT_EQ(log.p.wait(30s), 0) << log.err();
        std::string out = log.out();
        std::string expected;
        for (int i = 1; i <= kLines; ++i) expected += "line" + std::to_string(i) + "\r\n";
        if (std::string_view(mode) == "--raw") {
            EXPECT_EQ(out, log_of(daemon, "seq")) << "every byte once, in order";
            EXPECT_NE(out.find(expected), std::string::npos);
        } else {
            auto lines = json_lines(out);
            std::vector<std::string> numbered;
            for (const json& l : lines)
                if (l["text"].get<std::string>().starts_with("line")) numbered.push_back(l["text"]);
            ASSERT_EQ(numbered.size(), static_cast<std::size_t>(kLines));
            EXPECT_EQ(numbered.back(), "line" + std::to_string(kLines));
        }
    }
}

TEST(ReadCommands, CaptureShowsAFullScreenProgramWithoutTouchingIt) {
    AgentDaemon daemon;
    // A program that would say so if it were resized or sent anything.
    start(daemon, "tui",
          "trap 'echo RESIZED' WINCH; echo before-1; echo before-2; printf '\\033]2;my title\\007\\033[?1049h\\033[H\\033[2J'; "
          "printf '\\033[1;31mTOP\\033[0m\\n  row two'; printf '\\033[5;7Hhere'; "
          "while read x; do echo GOT $x; done",
          100, 30);
    ASSERT_TRUE(logged(daemon, "tui", "here"));
    std::string before = log_of(daemon, "tui");

    Outcome j = run_morv(daemon, {"capture", "--json", "tui"});
    ASSERT_EQ(j.status, 0) << j.err;
    ASSERT_EQ(std::count(j.out.begin(), j.out.end(), '\n'), 1) << j.out;
    json c = json::parse(j.out);
    EXPECT_EQ(c["name"], "tui");
    EXPECT_EQ(c["cols"], 100);
    EXPECT_EQ(c["rows"], 30);
    EXPECT_EQ(c["title"], "my title");
    EXPECT_EQ(c["alternate"], true);
    EXPECT_EQ(c["cursor"], (json{{"row", 4}, {"col", 10}}));
    ASSERT_EQ(c["lines"].size(), 30u);
    EXPECT_EQ(c["lines"][0], "TOP");
    EXPECT_EQ(c["lines"][1], "  row two");
    EXPECT_EQ(c["lines"][4], "      here");

    Outcome text = run_morv(daemon, {"capture", "tui"});
    EXPECT_EQ(text.out, "TOP\n  row two\n\n\n      here\n");
    Outcome esc = run_morv(daemon, {"capture", "--escapes", "tui"});
    EXPECT_EQ(esc.out.substr(0, esc.out.find('\n')), "\x1b[0;1;31mTOP\x1b[0m");
    // The main screen's lines are history; the full-screen one is not.
    Outcome hist = run_morv(daemon, {"capture", "--history", "tui"});
    EXPECT_EQ(hist.out, "before-1\nbefore-2\nTOP\n  row two\n\n\n      here\n");
    Outcome last = run_morv(daemon, {"capture", "--history", "1", "--json", "tui"});
    json h = json::parse(last.out);
    EXPECT_EQ(h["history"], 1);
    EXPECT_EQ(h["lines"][0], "before-2");

    // Nothing reached the program: no resize, no repaint, no input.
    std::this_thread::sleep_for(300ms);  // room for a reaction that must not come
    EXPECT_EQ(log_of(daemon, "tui"), before);
}

TEST(ReadCommands, CaptureOfAnEndedSessionIsItsLastScreen) {
    AgentDaemon daemon;
    start(daemon, "gone", "echo first; echo last words; exit 3");
    ASSERT_TRUE(wait_until([&] {
        json l = daemon.greeted().request({{"op", "list"}}).json;
        return l["sessions"].size() == 1 && l["sessions"][0]["exited"] == true;
    }));
    Outcome r = run_morv(daemon, {"capture", "gone"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "first\nlast words\n");
    json c = json::parse(run_morv(daemon, {"capture", "--json", "gone"}).out);
    EXPECT_EQ(c["cursor"], (json{{"row", 2}, {"col", 0}}));
    EXPECT_EQ(c["alternate"], false);
}

TEST(ReadCommands, EventsTellWhatHappensInStreamOrderAcrossAKilledRelay) {
    AgentDaemon daemon;
    // An interactive shell, so that each command is a job of its own that
    // takes the terminal.
    start(daemon, "ev", "PS1='$ ' exec bash --norc --noprofile -i", 80, 24, "/bin/bash");
    LocalSsh ssh;
    Running events(daemon, {"events", "ev"}, &ssh);
    Connection typer = daemon.greeted();
    typer.attach({{"name", "ev"}});
    ASSERT_TRUE(wait_until([&] { return events.out().find("\"idle\"") != std::string::npos; })) << events.err();
    typer.send_input(
        "sleep 1; printf 'ring\\007\\n'; printf '\\033]0;busy box\\007'; read -s secret; echo got it; "
        "python3 -c 'import socket,time; s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(); "
        "print(\"port\", s.getsockname()[1], flush=True); time.sleep(7)'; read more; exit 7\n");
    ASSERT_TRUE(wait_until([&] { return events.out().find("\"password\"") != std::string::npos; })) << events.out();
    events.kill_relay();
    typer.send_input("hunter2\n");
    ASSERT_TRUE(logged(daemon, "ev", "\nport "));
    std::string log = log_of(daemon, "ev");
    std::string port = log.substr(log.find("\nport ") + 6);
    port = port.substr(0, port.find('\r'));
    ASSERT_TRUE(wait_until([&] { return events.out().find("[" + port + "]") != std::string::npos; }, 10s))
        << events.out();
    events.kill_relay();
    ASSERT_TRUE(wait_until([&] { return events.out().find("\"ports\":[]") != std::string::npos; }, 10s))
        << events.out() << events.err();
    typer.send_input("x\n");
    ASSERT_EQ(events.p.wait(20s), 0) << events.err();

    std::vector<json> got = json_lines(events.out());
    std::vector<std::string> kinds;
    std::uint64_t last_offset = 0;
    for (const json& e : got) {
        ASSERT_TRUE(e.is_object()) << events.out();
        kinds.push_back(e["event"]);
        EXPECT_GE(e["offset"].get<std::uint64_t>(), last_offset) << "in stream order: " << events.out();
        last_offset = e["offset"];
    }
    auto count = [&](const std::string& k) { return std::count(kinds.begin(), kinds.end(), k); };
    EXPECT_EQ(kinds.front(), "idle");
    EXPECT_EQ(kinds.back(), "exit");
    EXPECT_EQ(got.back()["status"], 7);
    EXPECT_EQ(got.back()["offset"], log_of(daemon, "ev").size()) << "the end of the stream";
    EXPECT_EQ(count("bell"), 1) << events.out();
    EXPECT_EQ(count("title"), 1);
    EXPECT_EQ(count("password"), 2) << "on, then off: " << events.out();
    EXPECT_EQ(count("ports"), 2);
    EXPECT_GE(count("busy"), 2) << "sleep, then python";
    EXPECT_EQ(count("exit"), 1);
    // The bell's offset is the BEL byte in the stream.
    for (const json& e : got) {
        if (e["event"] == "bell") {
            EXPECT_EQ(log_of(daemon, "ev")[e["offset"].get<std::size_t>()], '\a');
        } else if (e["event"] == "busy") {
            EXPECT_TRUE(e["program"].is_array() && !e["program"].empty()) << e;
        }
    }
}

TEST(ReadCommands, EventsSinceReplaysWhatTheLogHolds) {
    AgentDaemon daemon;
    start(daemon, "past", "printf 'a\\007b\\033]2;t1\\007c\\007'; read x");
    ASSERT_TRUE(logged(daemon, "past", "c\a"));
    Running events(daemon, {"events", "--since", "0", "past"});
    ASSERT_TRUE(wait_until([&] {
        std::string out = events.out();
        return std::count(out.begin(), out.end(), '\n') >= 4;
    }))
        << events.out();
    events.p.kill();
    auto got = json_lines(events.out());
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0], (json{{"event", "bell"}, {"offset", 1}}));
    EXPECT_EQ(got[1], (json{{"event", "title"}, {"offset", 3}, {"title", "t1"}}));
    EXPECT_EQ(got[2]["event"], "bell");
    EXPECT_EQ(got[3]["event"], "idle") << "the state as it is now, after what came before";
}

// Several titles in one write are each an event at its own offset, live
// and when the backlog is read again.
TEST(ReadCommands, EveryTitleOfOneWriteIsAnEventAtItsOwnOffset) {
    AgentDaemon daemon;
    start(daemon, "titles", "read x; printf '\\033]2;one\\007\\033]0;two\\007x\\007\\033]2;three\\007'; read y");
    Running live(daemon, {"events", "titles"});
    ASSERT_TRUE(wait_until([&] { return live.out().find("\"idle\"") != std::string::npos; })) << live.err();
    Connection typer = daemon.greeted();
    typer.attach({{"name", "titles"}});
    typer.send_input("\n");
    ASSERT_TRUE(logged(daemon, "titles", "three\a"));
    ASSERT_TRUE(wait_until([&] { return live.out().find("three") != std::string::npos; })) << live.out();
    const std::string log = log_of(daemon, "titles");
    const std::vector<json> expected{
        {{"event", "title"}, {"offset", log.find("\x1b]2;one")}, {"title", "one"}},
        {{"event", "title"}, {"offset", log.find("\x1b]0;two")}, {"title", "two"}},
        {{"event", "bell"}, {"offset", log.find("x\a") + 1}},
        {{"event", "title"}, {"offset", log.find("\x1b]2;three")}, {"title", "three"}},
    };
    auto marks = [](const std::string& out) {
        std::vector<json> got;
        for (json& e : json_lines(out))
            if (e.is_object() && (e["event"] == "title" || e["event"] == "bell")) got.push_back(std::move(e));
        return got;
    };
    EXPECT_EQ(marks(live.out()), expected) << live.out();
    live.p.kill();

    Running past(daemon, {"events", "--since", "0", "titles"});
    ASSERT_TRUE(wait_until([&] { return past.out().find("\"idle\"") != std::string::npos; })) << past.out();
    EXPECT_EQ(marks(past.out()), expected) << past.out();
    past.p.kill();
}

// The agent names a program by its argv bytes as they are: one that is not
// UTF-8 still makes the session busy for events and wait.
TEST(ReadCommands, AProgramWhoseArgvIsNotUtf8IsSeenBusyAndIdle) {
    AgentDaemon daemon;
    TempDir bin;
    const std::string odd = bin / "x\xff";
    ASSERT_EQ(::symlink("/bin/cat", odd.c_str()), 0);
    start(daemon, "odd", "PS1='$ ' exec bash --norc --noprofile -i", 80, 24, "/bin/bash");
    Running events(daemon, {"events", "odd"});
    ASSERT_TRUE(wait_until([&] { return events.out().find("\"idle\"") != std::string::npos; })) << events.err();
    Connection typer = daemon.greeted();
    typer.attach({{"name", "odd"}});
    // It reads the terminal, and has it, until the end of input.
    typer.send_input("'" + odd + "'\n");
    const std::string shown = "x\xEF\xBF\xBD";
    // (The job may be seen busy first as the shell that is about to run it.)
    ASSERT_TRUE(wait_until([&] { return events.out().find(shown) != std::string::npos; })) << events.out();
    Outcome busy = run_morv(daemon, {"wait", "--busy", "--timeout", "20", "odd"});
    ASSERT_EQ(busy.status, 0) << busy.err;
    EXPECT_NE(busy.out.find("\"busy\""), std::string::npos) << busy.out;
    EXPECT_NE(busy.out.find(shown), std::string::npos) << busy.out;
    // Idle again once it has ended.
    typer.send_input("\x04");
    ASSERT_TRUE(wait_until([&] {
        std::vector<json> got = json_lines(events.out());
        return got.size() >= 3 && got.back().is_object() && got.back()["event"] == "idle";
    })) << events.out();
    events.p.kill();
}

TEST(ReadCommands, ErrorsAreOneLineAndStatusOne) {
    AgentDaemon daemon;
    start(daemon, "here", "sleep 30");
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases{
        {{"log", "nosuch"}, "no such session: nosuch"},
        {{"capture", "nosuch"}, "no such session: nosuch"},
        {{"events", "nosuch"}, "no such session: nosuch"},
        {{"log", "--agent", "/nonexistent/morv-agent", "here"}, "no agent found"},
        {{"events", "--since", "99999999", "here"}, "bad offset 99999999"},
        {{"capture", "bad/name"}, "bad session name"},
    };
    for (const Case& c : cases) {
        Outcome r = run_morv(daemon, c.args);
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    Outcome both = run_morv(daemon, {"log", "--raw", "--json", "here"});
    EXPECT_EQ(both.status, 2) << "a usage problem";
}

TEST(ReadCommands, CaptureHistoryOfALongLogHasEveryLineOnceAboveTheScreen) {
    AgentDaemon daemon;
    start(daemon, "long", "seq 1 10000; exec sleep 30");
    ASSERT_TRUE(logged(daemon, "long", "\n10000\r\n"));
    std::string expected;
    for (int i = 1; i <= 10000; ++i) expected += std::to_string(i) + "\n";

    Outcome text = run_morv(daemon, {"capture", "--history", "long"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, expected) << "history, then the screen's rows, each line once";
    json j = json::parse(run_morv(daemon, {"capture", "--history", "--json", "long"}).out);
    EXPECT_EQ(j["history"], 10000 - 23);
    ASSERT_EQ(j["lines"].size(), 10000u - 23 + 24);
    EXPECT_EQ(j["lines"][0], "1");
    EXPECT_EQ(j["lines"][10000 - 23], "9978") << "the screen's first row";
    Outcome last = run_morv(daemon, {"capture", "--history", "5", "long"});
    std::string tail;
    for (int i = 9973; i <= 10000; ++i) tail += std::to_string(i) + "\n";
    EXPECT_EQ(last.out, tail);
}

TEST(ReadCommands, LogCaptureAndEventsReachASessionOverSsh) {
    SshServer server;
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    AgentDaemon daemon;
    start(daemon, "far", "printf 'far \\033[32maway\\033[0m\\n'; printf '\\033]2;remote\\007'; exit 3");
    ASSERT_TRUE(logged(daemon, "far", "remote"));
    // The far side's agent, with this test's state directory.
    TempDir bin;
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + daemon.state_dir() + "' '" + agent_binary() + "' \"$@\"\n", 0755);
    std::vector<std::string> far{"--ssh", "127.0.0.1", "--agent", bin / "agent"};
    for (const auto& o : server.client_options()) far.push_back("--ssh-option=" + o);
    auto over_ssh = [&](std::vector<std::string> args) {
        args.insert(args.end() - 1, far.begin(), far.end());
        return run_morv(daemon, args);
    };
    Outcome log = over_ssh({"log", "far"});
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_EQ(log.out, "far away\n");
    json c = json::parse(over_ssh({"capture", "--json", "far"}).out, nullptr, false);
    EXPECT_EQ(c["title"], "remote");
    EXPECT_EQ(c["lines"][0], "far away");
    Outcome events = over_ssh({"events", "--since", "0", "far"});
    ASSERT_EQ(events.status, 0) << events.err;
    auto got = json_lines(events.out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["event"], "exit");
    EXPECT_EQ(got.back()["status"], 3);
}
