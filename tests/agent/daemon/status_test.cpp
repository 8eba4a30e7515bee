// State frames, "state", "list" and "process" of a real daemon with real
// interactive shells, jobs, password prompts and servers.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>

#include "agent/proc/listen_server.h"
#include "support/agent_harness.h"

using namespace morv::test;
using nlohmann::json;

namespace {

// An interactive shell with job control, so that a job gets the terminal of
// its own, and a prompt that is easy to wait for.
json shell_session(const std::string& name) {
    // Both --norc and --noprofile keep startup files from replacing PS1, which attach_shell waits
    // for. Without --noediting, readline would switch off the terminal's own echo and line mode at
    // each prompt, and the line discipline checks would start from other values.
    return {{"name", name},
            {"new", true},
            {"cols", 100},
            {"rows", 30},
            {"argv", {"bash", "--norc", "--noprofile", "--noediting", "-i"}},
            {"env", {"PS1=$ ", "HISTFILE=/dev/null"}}};
}

// A client connection together with the parsed reply to its attach and the pid of the session's
// shell. The pid stays -1 if the reply carries none.
struct Attached {
    Connection c;
    json reply;
    pid_t shell = -1;
};

// Starts a new session and returns only after its prompt has been seen, so whatever a test types
// next reaches a shell that is ready for it. Failures are recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value.
Attached attach_shell(const AgentDaemon& daemon, const std::string& name, json extra = json::object()) {
    Attached a{daemon.greeted(), {}, -1};
    json req = shell_session(name);
    // Members of extra replace those of the same name as a whole. An "env" given here would drop
    // PS1, and the wait for the prompt below would then fail.
    req.update(extra);
    a.reply = a.c.attach(req).json;
    EXPECT_EQ(a.reply.value("op", ""), "ok") << a.reply.dump();
    a.shell = a.reply.value("pid", -1);
    EXPECT_TRUE(a.c.wait_output("$ ")) << a.c.output();
    return a;
}

// The next state frame that satisfies want; frames before it are dropped.
std::optional<json> wait_state(Connection& c, const std::function<bool(const json&)>& want,
                               std::chrono::milliseconds timeout = 10s) {
    // The deadline is fixed once, so a stream of frames that do not match cannot stretch the wait
    // beyond timeout.
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast cuts off fractions, so less than one millisecond left counts as expired.
        if (left.count() <= 0) return std::nullopt;
        auto f = c.read(left);
        if (!f) return std::nullopt;
        if (f->op() == "state" && want(f->json)) return f->json;
    }
}

// Sends a request and reads up to its reply; state frames on the way are kept.
json reply_to(Connection& c, const json& request, std::vector<json>* states = nullptr) {
    // The first "ok" or "error" frame is taken as the answer, so no earlier request on this
    // connection may still be waiting for one. The 10 seconds apply to each frame, not to the
    // whole exchange.
    c.send(request);
    while (true) {
        auto f = c.read(10s);
        if (!f) {
            ADD_FAILURE() << "no reply to " << request.dump();
            // An empty object lets the caller carry on; its comparison with the expected reply
            // then fails as well.
            return json::object();
        }
        if (f->op() == "ok" || f->op() == "error") return f->json;
        if (f->op() == "state" && states) states->push_back(f->json);
    }
}

// Reads a process's start time from /proc, in clock ticks since boot, to compare with "started" in
// the daemon's reply. The process must still exist, since stoull throws on an empty field.
unsigned long long stat_start_time(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in parentheses, which may itself hold spaces or a ')'.
    // Cutting after the last ')' keeps the count of fields right for such names.
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    // The first field read here is number 3 of the line, the process state, so the twentieth is
    // number 22, the start time.
    for (int i = 0; i < 20; ++i) fields >> field;
    return std::stoull(field);
}

// The number the session printed after "TAG=".
pid_t output_pid(Connection& c, const std::string& tag) {
    // Stays -1 if the tag never appears with a number, which the caller has to check.
    pid_t pid = -1;
    EXPECT_TRUE(wait_until([&] {
        // The frame itself is ignored; reading it is what adds new output to c.output().
        c.read(100ms);
        // Skips the echo of the typed command, whose tag is followed by "$!".
        const std::string& out = c.output();
        for (std::size_t at = out.find(tag + "="); at != std::string::npos; at = out.find(tag + "=", at + 1)) {
            std::size_t digits = at + tag.size() + 1, end = out.find_first_not_of("0123456789", digits);
            // A character after the digits is required, so a number cut off at the end of the
            // output is not taken too early: "BG=41" waits, while "BG=4127\r" gives 4127. In the
            // echoed "BG=$!" no digit follows the tag, so end equals digits and the search moves
            // on.
            if (end != std::string::npos && end > digits) {
                pid = std::stoi(out.substr(digits, end - digits));
                return true;
            }
        }
        return false;
    }, 10s));
    return pid;
}

const json kNoProgram = json::array();

}  // namespace

TEST(StateFrames, AttachAtThePromptGetsAStateBeforeItsReply) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    Frame reply = c.attach(shell_session("s"));
    ASSERT_EQ(reply.op(), "ok") << reply.text;
    // Frames that arrive while attach waits for its reply are kept in skipped(), so finding a
    // state there shows that it came first.
    auto state = std::find_if(c.skipped().begin(), c.skipped().end(), [](const Frame& f) { return f.op() == "state"; });
    ASSERT_NE(state, c.skipped().end());
    EXPECT_EQ(state->json["busy"], false);
    EXPECT_EQ(state->json["password"], false);
    EXPECT_EQ(state->json["exited"], false);
    // As long as the shell runs there is no exit status, and -1 stands in its place.
    EXPECT_EQ(state->json["status"], -1);
    EXPECT_EQ(state->json["ports"], json::array());
    EXPECT_EQ(state->json["program"], kNoProgram);
}

TEST(StateFrames, ALongRunningProgramIsBusyUntilItEnds) {
    AgentDaemon daemon;
    Attached a = attach_shell(daemon, "s");
    a.c.send_input("sleep 30\n");
    const json sleeping = json::parse(R"([{"exe":"sleep","argv":["sleep","30"]}])");
    // The whole array is compared, so frames sent before sleep is running with these arguments are
    // passed over.
    auto busy = wait_state(a.c, [&](const json& s) { return s["program"] == sleeping; });
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["busy"], true);
    // Byte 3 is Ctrl-C: the terminal turns it into SIGINT for the foreground job, and the shell
    // returns to its prompt.
    a.c.send_input("\x03");
    auto idle = wait_state(a.c, [](const json& s) { return s["busy"] == false; });
    ASSERT_TRUE(idle);
    EXPECT_EQ((*idle)["program"], kNoProgram);
}

TEST(StateFrames, APasswordPromptIsReportedWhileItWaits) {
    AgentDaemon daemon;
    Attached a = attach_shell(daemon, "s");
    a.c.send_input("python3 -c 'import getpass; print(\"got\", len(getpass.getpass(\"pw: \")))'\n");
    // Typing has to wait for this state, because getpass discards input that is already pending
    // when it switches echo off.
    auto asking = wait_state(a.c, [](const json& s) { return s["password"] == true; });
    ASSERT_TRUE(asking);
    EXPECT_EQ((*asking)["busy"], true);
    ASSERT_TRUE(a.c.wait_output("pw: "));
    a.c.send_input("secret\n");
    ASSERT_TRUE(wait_state(a.c, [](const json& s) { return s["password"] == false; }));
    // The echoed command has a quote and a comma after "got", so this text can come only from the
    // program. The 6 is the length of "secret" without its newline.
    EXPECT_TRUE(a.c.wait_output("got 6"));
}

// What a client needs to guess typing's echo: whether the terminal echoes,
// and whether it reads whole lines. Each change is reported with the output
// that follows it, and the frame at attach says how it stands.
TEST(StateFrames, TheLineDisciplineIsReportedWhenItChanges) {
    AgentDaemon daemon;
    Attached a = attach_shell(daemon, "s");
    auto first = std::find_if(a.c.skipped().begin(), a.c.skipped().end(), [](const Frame& f) { return f.op() == "state"; });
    ASSERT_NE(first, a.c.skipped().end());
    EXPECT_EQ(first->json["echo"], true) << "a shell without a line editor: the terminal echoes";
    EXPECT_EQ(first->json["canonical"], true);
    struct Case {
        const char* command;
        bool echo, canonical, password;
    };
    // The order matters: each row changes echo or canonical from the row before, starting from
    // true and true at attach, so there is a change to report each time. Password is expected only
    // where echo is off while canonical is on.
    const Case cases[] = {
        {"stty -echo -icanon", false, false, false},  // as a line editor has it: it echoes itself
        {"stty icanon", false, true, true},           // a password prompt: nobody echoes
        {"stty echo -icanon", true, false, false},
        {"stty sane", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Since stty prints nothing here, the echo supplies the output that the change is reported
        // with.
        a.c.send_input(std::string(c.command) + "; echo done\n");
        auto state = wait_state(a.c, [&](const json& s) {
            return s["echo"] == c.echo && s["canonical"] == c.canonical;
        });
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["password"], c.password);
    }
}

TEST(StateFrames, AnIdleSessionSendsNothing) {
    AgentDaemon daemon;
    Attached a = attach_shell(daemon, "s");
    // Longer than a sweep and a port scan interval together.
    auto state = wait_state(a.c, [](const json&) { return true; }, 4500ms);
    // The message is evaluated only when the check fails, that is when state holds a frame, so an
    // empty optional is not dereferenced.
    EXPECT_FALSE(state) << state->dump();
}

TEST(StateFrames, TheExitStatusReachesTheLastStateFrame) {
    struct Case {
        const char* command;
        int status;
    };
    // A shell ended by a signal reports 128 plus its number: 128 + 9 = 137 for SIGKILL.
    for (Case c : {Case{"exit 3\n", 3}, Case{"kill -9 $$\n", 137}}) {
        SCOPED_TRACE(c.command);
        AgentDaemon daemon;
        Attached a = attach_shell(daemon, "s");
        a.c.send_input(c.command);
        auto last = wait_state(a.c, [](const json& s) { return s["exited"] == true; });
        ASSERT_TRUE(last);
        EXPECT_EQ((*last)["status"], c.status);
        EXPECT_EQ((*last)["busy"], false);

        // Nothing more once the shell has ended, not even on request.
        std::vector<json> states;
        a.c.send({{"op", "state"}});
        // The process request marks the end of the wait: a state frame sent in answer to the
        // request before it would arrive ahead of this reply and be collected in states.
        json process = reply_to(a.c, {{"op", "process"}, {"pid", a.shell}}, &states);
        EXPECT_EQ(states.size(), 0u);
        EXPECT_EQ(process, json::parse(R"({"op":"ok","alive":false,"started":"0","foreground":false})"));
    }
}

TEST(StateFrames, ListeningPortsAreReportedAndDropped) {
    AgentDaemon daemon;
    TempDir dir;
    const std::string serve = install_listen_server(dir);
    Attached a = attach_shell(daemon, "s");
    a.c.send_input("python3 " + serve + " " + dir / "out" + " tcp4 dual &\n");
    auto info = server_report(dir / "out");
    ASSERT_TRUE(info);
    ServerGuard guard(info->pid);
    ASSERT_EQ(info->error, "");
    std::vector<int> want = info->listening;
    // JSON arrays compare element by element in order, so the server's ports must be sorted to
    // equal the list in the frame.
    std::sort(want.begin(), want.end());
    EXPECT_TRUE(wait_state(a.c, [&](const json& s) { return s["ports"] == json(want); }));
    ::kill(info->pid, SIGKILL);
    // Only the server was killed and the shell lives on, so the empty list comes from the port
    // closing, not from the session ending.
    EXPECT_TRUE(wait_state(a.c, [&](const json& s) { return s["ports"] == json::array(); }));
}

TEST(StateRequest, ReachesEveryAttachedClientAndOnlyThem) {
    AgentDaemon daemon;
    Connection loose = daemon.greeted();
    EXPECT_EQ(reply_to(loose, {{"op", "state"}}), json::parse(R"({"op":"error","message":"not attached"})"));

    Attached a = attach_shell(daemon, "s");
    Connection b = daemon.greeted();
    ASSERT_EQ(b.attach({{"name", "s"}}).op(), "ok");
    Connection other = attach_shell(daemon, "t").c;

    // B's attach pushed the session's state to A already.
    ASSERT_TRUE(wait_state(a.c, [](const json&) { return true; }));

    a.c.send({{"op", "state"}});
    std::vector<json> states;
    // A state request has no reply of its own, so a list request follows it and its reply shows
    // where to stop counting.
    EXPECT_EQ(reply_to(a.c, {{"op", "list"}}, &states)["op"], "ok");
    ASSERT_EQ(states.size(), 1u) << "one state frame and no other reply";
    EXPECT_EQ(states[0]["busy"], false);
    EXPECT_TRUE(wait_state(b, [](const json&) { return true; }));

    states.clear();
    reply_to(other, {{"op", "list"}}, &states);
    EXPECT_EQ(states.size(), 0u) << "a client of another session";
}

TEST(ListRequest, NoSessions) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    c.send({{"op", "list"}});
    auto f = c.read();
    ASSERT_TRUE(f);
    // Compares the raw text rather than parsed JSON, which also fixes the order of the members and
    // the absence of spaces.
    EXPECT_EQ(f->text, R"({"op":"ok","sessions":[]})");
}

TEST(ListRequest, RunningBusyAndEndedSessions) {
    AgentDaemon daemon;
    TempDir home;
    Attached idle = attach_shell(daemon, "idle", {{"dir", home.path()}});
    Attached busy = attach_shell(daemon, "busy", {{"dir", home.path()}});
    // cd runs inside the shell itself, so it moves the shell's own directory before sleep starts.
    busy.c.send_input("cd / && sleep 30\n");
    ASSERT_TRUE(wait_state(busy.c, [](const json& s) { return s["busy"] == true; }));
    Attached ended = attach_shell(daemon, "ended");
    ended.c.send_input("exit 3\n");
    ASSERT_TRUE(wait_state(ended.c, [](const json& s) { return s["exited"] == true; }));

    Connection c = daemon.greeted();
    json list = reply_to(c, {{"op", "list"}});
    ASSERT_EQ(list["sessions"].size(), 3u) << list.dump();
    // The temporary path may lead through symbolic links, whereas the directory of a running
    // process is reported with them resolved.
    const std::string cwd = std::filesystem::canonical(home.path()).string();
    // Sessions are expected in the order they were created: idle, busy, ended. Sorting by name
    // would put busy first.
    const json& s0 = list["sessions"][0];
    EXPECT_EQ(s0["name"], "idle");
    EXPECT_EQ(s0["pid"], idle.shell);
    EXPECT_EQ(s0["exited"], false);
    EXPECT_EQ(s0["status"], -1);
    EXPECT_EQ(s0["attached"], true);
    EXPECT_EQ(s0["busy"], false);
    EXPECT_EQ(s0["cwd"], cwd);
    EXPECT_EQ(s0["program"], kNoProgram);
    EXPECT_EQ(s0["label"], "");

    const json& s1 = list["sessions"][1];
    EXPECT_EQ(s1["name"], "busy");
    EXPECT_EQ(s1["busy"], true);
    EXPECT_EQ(s1["cwd"], "/") << "the shell's directory, whatever the job";
    EXPECT_EQ(s1["program"], json::parse(R"([{"exe":"sleep","argv":["sleep","30"]}])"));

    const json& s2 = list["sessions"][2];
    EXPECT_EQ(s2["name"], "ended");
    EXPECT_EQ(s2["exited"], true);
    EXPECT_EQ(s2["status"], 3);
    EXPECT_EQ(s2["attached"], true);
    EXPECT_EQ(s2["busy"], false);
    EXPECT_EQ(s2["cwd"], "");
    EXPECT_EQ(s2["program"], kNoProgram);
    EXPECT_GT(s2["size"].get<long long>(), 0);
}

TEST(ProcessRequest, ProcessesOfTheSessionAndOthers) {
    AgentDaemon daemon;
    Connection loose = daemon.greeted();
    EXPECT_EQ(reply_to(loose, {{"op", "process"}, {"pid", 1}}),
              json::parse(R"({"op":"error","message":"not attached"})"));

    Attached a = attach_shell(daemon, "s");
    Attached other = attach_shell(daemon, "t");
    a.c.send_input("sleep 300 & echo BG=$!\n");
    const pid_t background = output_pid(a.c, "BG");
    ASSERT_GT(background, 0);
    Process outside = Process::spawn({"sleep", "300"});
    Process dead = Process::spawn({"true"});
    // Waiting reaps the child, so not even a zombie is left under its pid.
    ASSERT_EQ(dead.wait(), 0);

    // A pid outside the session gets the same answer as one that does not exist, so the reply does
    // not tell the two apart.
    const json gone = json::parse(R"({"op":"ok","alive":false,"started":"0","foreground":false})");
    // Builds the expected reply for a live process, reading its start time at the moment of the
    // call. The time is passed as a string, as the daemon sends it.
    auto alive = [](pid_t pid, bool foreground) {
        return json{{"op", "ok"}, {"alive", true}, {"started", std::to_string(stat_start_time(pid))},
                    {"foreground", foreground}};
    };
    struct Case {
        const char* what;
        json request;
        json want;
    };
    // Adding 1LL << 32 leaves the low 32 bits unchanged: for a shell with pid 4242 the request
    // carries 4294971538, which would become 4242 again if it were cut to 32 bits.
    const Case cases[] = {
        {"pid 1", {{"op", "process"}, {"pid", 1}}, gone},
        {"the shell of another session", {{"op", "process"}, {"pid", other.shell}}, gone},
        {"a process outside every session", {{"op", "process"}, {"pid", outside.pid()}}, gone},
        {"a dead process", {{"op", "process"}, {"pid", dead.pid()}}, gone},
        {"no pid", {{"op", "process"}}, gone},
        {"a pid that is not a number", {{"op", "process"}, {"pid", std::to_string(a.shell)}}, gone},
        {"a number that only wraps onto the shell",
         {{"op", "process"}, {"pid", static_cast<long long>(a.shell) + (1LL << 32)}},
         gone},
        {"the shell at its prompt", {{"op", "process"}, {"pid", a.shell}}, alive(a.shell, true)},
        {"a background job", {{"op", "process"}, {"pid", background}}, alive(background, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(reply_to(a.c, c.request), c.want);
    }

    a.c.send_input("fg\n");
    // The busy state shows that fg has taken effect; asking earlier could still find the shell in
    // the foreground.
    ASSERT_TRUE(wait_state(a.c, [](const json& s) { return s["busy"] == true; }));
    EXPECT_EQ(reply_to(a.c, {{"op", "process"}, {"pid", background}}), alive(background, true));
    // The terminal has one foreground process group, so the two flags have swapped since the table
    // above, while both start times are unchanged.
    EXPECT_EQ(reply_to(a.c, {{"op", "process"}, {"pid", a.shell}}), alive(a.shell, false));
}
