// Live upgrade of a running daemon: a newer build takes the process over with
// every program, client, stream position and pane call intact; every refusal
// leaves the old daemon serving exactly as before.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "support/agent_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

const std::string kOldVersion = kAgentVersion;
const std::string kNextVersion = std::string(kAgentVersion) + ".1";

// Prints "line 1", "line 2", ... until it is ended; a hang-up or a
// termination signal is written down before it leaves, so a program that was
// signalled says so.
std::vector<std::string> numbered_stream() {
    return {"sh", "-c",
            "trap 'echo HUP >> \"$SIGNALS\"; exit 1' HUP; trap 'echo TERM >> \"$SIGNALS\"; exit 1' TERM; "
            "i=0; while :; do i=$((i+1)); echo \"line $i\"; sleep 0.01; done"};
}

// The stream's bytes as the terminal delivers them, as far as out reaches;
// the number of the last whole line is stored in last.
bool is_numbered_stream(const std::string& out, int& last) {
    std::string want;
    last = 0;
    while (want.size() < out.size()) want += "line " + std::to_string(++last) + "\r\n";
    if (want.compare(0, out.size(), out) != 0) return false;
    if (want.size() != out.size()) --last;
    return true;
}

// The members of "list" that an upgrade must not change (size, busy, program
// and cwd follow the running programs).
json stable_list(Connection& c) {
    Frame f = c.request({{"op", "list"}});
    json out = json::array();
    for (json e : f.json.value("sessions", json::array())) {
        for (const char* moving : {"size", "busy", "program", "cwd"}) e.erase(moving);
        out.push_back(e);
    }
    return out;
}

// What the daemon's descriptors are open on: an upgrade, or its refusal,
// keeps every socket (the same ones, by inode), terminal, log and the rest,
// and adds none. Left out are what each image makes afresh: its signal pipe
// and the files of /proc that port scans keep open between scans.
std::vector<std::string> held_files(pid_t pid) {
    std::vector<std::string> held;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec || target.rfind("pipe:", 0) == 0 || target.rfind("/proc/", 0) == 0) continue;
        held.push_back(target);
    }
    std::sort(held.begin(), held.end());
    return held;
}

std::string exe_of(pid_t pid) {
    char buf[4096];
    ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

TEST(LiveUpgrade, NewBuildTakesOverAndNoProgramOrClientNotices) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    // The daemon goes first at the end, so that its programs, told to end,
    // find the files gone rather than writing into them while they go.
    AgentDaemon daemon;
    TempDir files;
    const std::string signals = files / "signals";
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent-next");

    // An attached client reading a numbered stream, with a pane id.
    Connection app = daemon.greeted();
    Frame attached = app.attach({{"name", "stream"},
                                 {"new", true},
                                 {"argv", numbered_stream()},
                                 {"env", {"SIGNALS=" + signals}},
                                 {"pane", "p1"}});
    ASSERT_EQ(attached.op(), "ok") << attached.text;
    const int program = attached.json.value("pid", -1);
    ASSERT_TRUE(app.wait_output("line 20\r\n"));

    // A watcher of the same stream, and a second, labelled session.
    Connection watcher = daemon.greeted();
    ASSERT_EQ(watcher.attach({{"name", "stream"}, {"mode", "watch"}}).op(), "ok");
    Connection other = daemon.greeted();
    ASSERT_EQ(other.attach({{"name", "quiet"}, {"new", true}, {"argv", {"sleep", "600"}}}).op(), "ok");
    ASSERT_EQ(other.request({{"op", "label"}, {"label", "calm one"}}).op(), "ok");

    // A pane call the application has not answered yet.
    Connection pane = daemon.greeted();
    pane.send({{"op", "api"}, {"pane", "p1"}, {"method", "ping"}, {"args", "{\"n\":1}"}});
    Frame call = app.expect_op("api");
    const int call_id = call.json.value("id", 0);
    ASSERT_GT(call_id, 0) << call.text;

    // Half a request, its other half to come after the upgrade; and typing
    // whose payload is cut in two the same way (the terminal echoes it).
    Connection halfway = daemon.greeted();
    const std::string list_frame = encode_frame("{\"op\":\"list\"}");
    halfway.send_raw(list_frame.substr(0, 7));
    const std::string typed = "typed across\n";
    other.send_raw(encode_frame(json({{"op", "input"}, {"n", typed.size()}}).dump()) + typed.substr(0, 5));

    Connection asker = daemon.greeted();
    const json before = stable_list(asker);
    const std::vector<std::string> descriptors = held_files(daemon.pid());

    // The request and one more behind it in the same write: the new daemon
    // answers both, in order.
    asker.send_raw(encode_frame(json({{"op", "upgrade"}, {"path", next}}).dump()) + encode_frame("{\"op\":\"list\"}"));
    auto reply = asker.read(30s);
    ASSERT_TRUE(reply) << "no answer to upgrade";
    ASSERT_EQ(reply->op(), "ok") << reply->text;
    EXPECT_EQ(reply->json.value("agent", ""), kNextVersion);
    EXPECT_EQ(reply->json.value("previous", ""), kOldVersion);
    EXPECT_EQ(reply->json.value("pid", -1), daemon.pid());
    auto behind = asker.read();
    ASSERT_TRUE(behind);
    EXPECT_EQ(behind->op(), "ok");
    EXPECT_TRUE(behind->json.contains("sessions")) << behind->text;

    // Same process, now running the new executable.
    EXPECT_EQ(exe_of(daemon.pid()), next);
    EXPECT_EQ(held_files(daemon.pid()), descriptors);
    Connection newcomer = daemon.connect();
    Frame hello = newcomer.hello();
    EXPECT_EQ(hello.json.value("agent", ""), kNextVersion);
    EXPECT_EQ(hello.json.value("pid", -1), daemon.pid());

    // The stream goes on, to the same connection, byte for byte.
    int last = 0;
    ASSERT_TRUE(is_numbered_stream(app.output(), last)) << app.output();
    const int more = last + 30;
    ASSERT_TRUE(app.wait_output("line " + std::to_string(more) + "\r\n"));
    EXPECT_TRUE(is_numbered_stream(app.output(), last)) << app.output();
    ASSERT_TRUE(watcher.wait_output("line " + std::to_string(more) + "\r\n"));
    EXPECT_TRUE(is_numbered_stream(watcher.output(), last)) << watcher.output();
    for (const Frame& f : app.skipped()) EXPECT_NE(f.op(), "detached") << f.text;

    // The unanswered call is answered across the upgrade; the next call
    // continues the ids.
    app.send({{"op", "apiReply"}, {"id", call_id}, {"result", "{\"pong\":true}"}});
    Frame answer = pane.expect_op("ok");
    EXPECT_EQ(answer.json.value("result", ""), "{\"pong\":true}");
    pane.send({{"op", "api"}, {"pane", "p1"}, {"method", "ping"}});
    EXPECT_EQ(app.expect_op("api").json.value("id", 0), call_id + 1);

    halfway.send_raw(list_frame.substr(7));
    EXPECT_TRUE(halfway.read().value_or(Frame{}).json.contains("sessions"));
    other.send_raw(typed.substr(5));
    EXPECT_TRUE(other.wait_output("typed across\r\n")) << other.output();

    // Same sessions, same programs, never signalled.
    EXPECT_EQ(stable_list(asker), before);
    EXPECT_EQ(::kill(program, 0), 0);
    EXPECT_FALSE(file_exists(signals)) << read_file(signals);

    EXPECT_EQ(asker.request({{"op", "endAll"}}).op(), "ok");
}

// Each refusal: the reason in one line, and the old daemon serving on with its
// sessions, clients, programs and calls in flight as they were.
TEST(LiveUpgrade, RefusalsLeaveTheOldDaemonServing) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    // The daemon goes first at the end, so that its programs, told to end,
    // find the files gone rather than writing into them while they go.
    AgentDaemon daemon;
    TempDir files;
    const std::string signals = files / "signals";

    struct Case {
        std::string what;
        std::function<std::string()> path;  // empty: the request names none
        std::function<std::string(const std::string&)> message;
    };
    std::vector<Case> cases = {
        {"no path", [] { return std::string(); }, [](const std::string&) { return "path is required"; }},
        {"relative path", [] { return std::string("morv-agent"); },
         [](const std::string&) { return "path must be absolute"; }},
        {"missing file", [&] { return files / "absent"; },
         [](const std::string& p) { return "cannot open " + p + ": No such file or directory"; }},
        {"directory", [&] { return files.path(); },
         [](const std::string& p) { return p + " is not a regular file"; }},
        {"not executable", [&] { return install_copy(files, agent_next_binary(), "plain", 0644); },
         [](const std::string& p) { return "cannot run " + p + ": Permission denied"; }},
        {"group-writable", [&] { return install_copy(files, agent_next_binary(), "group", 0775); },
         [](const std::string& p) { return p + " can be written by other users"; }},
        {"other-writable", [&] { return install_copy(files, agent_next_binary(), "other", 0757); },
         [](const std::string& p) { return p + " can be written by other users"; }},
        {"not an agent", [&] { return install_copy(files, "/bin/true", "true"); },
         [](const std::string& p) { return p + " is not a morv-agent"; }},
        {"refuses the state", [&] { return install_copy(files, agent_refusing_binary(), "refusing"); },
         [](const std::string&) {
             return std::string("the new agent refused the state: this build refuses every state, on purpose");
         }},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's file",
                         [&] {
                             std::string p = install_copy(files, agent_next_binary(), "foreign");
                             EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                             return p;
                         },
                         [](const std::string& p) { return p + " belongs to another user"; }});
    }

    Connection app = daemon.greeted();
    Frame attached = app.attach({{"name", "shell"},
                                 {"new", true},
                                 {"argv", {"/bin/sh"}},
                                 {"env", {"PS1=$ ", "SIGNALS=" + signals}},
                                 {"pane", "p2"}});
    ASSERT_EQ(attached.op(), "ok") << attached.text;
    app.send_input("trap 'echo HUP >> \"$SIGNALS\"; exit 1' HUP; trap 'echo TERM >> \"$SIGNALS\"; exit 1' TERM\n");
    const int program = attached.json.value("pid", -1);
    Connection pane = daemon.greeted();
    Connection asker = daemon.greeted();
    const json before = stable_list(asker);
    const std::vector<std::string> descriptors = held_files(daemon.pid());

    int mark = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pane.send({{"op", "api"}, {"pane", "p2"}, {"method", "ping"}});
        const int call_id = app.expect_op("api").json.value("id", 0);

        const std::string path = c.path();
        json request = {{"op", "upgrade"}};
        if (!path.empty()) request["path"] = path;
        Frame reply = asker.request(request, 30s);
        EXPECT_EQ(reply.op(), "error") << reply.text;
        EXPECT_EQ(reply.json.value("message", ""), c.message(path));

        Frame hello = asker.hello();
        EXPECT_EQ(hello.json.value("agent", ""), kOldVersion);
        EXPECT_EQ(hello.json.value("pid", -1), daemon.pid());
        EXPECT_EQ(exe_of(daemon.pid()), agent_binary());
        EXPECT_EQ(held_files(daemon.pid()), descriptors);
        EXPECT_EQ(stable_list(asker), before);

        ++mark;
        app.send_input("echo mark-$((" + std::to_string(mark) + "+0))\n");
        EXPECT_TRUE(app.wait_output("mark-" + std::to_string(mark) + "\r\n"));
        app.send({{"op", "apiReply"}, {"id", call_id}, {"result", "{}"}});
        EXPECT_EQ(pane.expect_op("ok").json.value("result", ""), "{}");
        EXPECT_EQ(::kill(program, 0), 0);
        EXPECT_FALSE(file_exists(signals)) << read_file(signals);
    }
    for (const Frame& f : app.skipped()) EXPECT_NE(f.op(), "detached") << f.text;
    EXPECT_EQ(asker.request({{"op", "endAll"}}).op(), "ok");
}

// The usual way to install: the new file renamed over the old one, so the
// running daemon's executable survives only as a removed file. A refusal must
// still find its way back to it, and sessions started afterwards still get
// the agent's path in MORV_AGENT, not the name of a removed file.
TEST(LiveUpgrade, TheWayBackHoldsWhenTheOldFileHasBeenReplaced) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    TempDir files;
    const std::string installed = install_copy(files, agent_binary(), "morv-agent");
    AgentDaemon daemon({}, true, installed);
    Connection app = daemon.greeted();
    ASSERT_EQ(app.attach({{"name", "before"}, {"new", true}, {"argv", {"/bin/sh"}}, {"env", {"PS1=$ "}}}).op(), "ok");

    const std::string incoming = install_copy(files, agent_refusing_binary(), "morv-agent.new");
    ASSERT_EQ(::rename(incoming.c_str(), installed.c_str()), 0);
    Connection asker = daemon.greeted();
    Frame reply = asker.request({{"op", "upgrade"}, {"path", installed}}, 30s);
    EXPECT_EQ(reply.json.value("message", ""),
              "the new agent refused the state: this build refuses every state, on purpose");
    EXPECT_EQ(asker.hello().json.value("agent", ""), kOldVersion);

    app.send_input("echo still-$((6*7))\n");
    EXPECT_TRUE(app.wait_output("still-42\r\n"));
    Connection late = daemon.greeted();
    ASSERT_EQ(late.attach({{"name", "after"}, {"new", true}, {"argv", {"sh", "-c", "echo \"agent=$MORV_AGENT.\""}}})
                  .op(),
              "ok");
    EXPECT_TRUE(late.wait_output("agent=" + installed + ".\r\n")) << late.output();

    // A good agent renamed over it later is taken.
    const std::string fixed = install_copy(files, agent_next_binary(), "morv-agent.fixed");
    ASSERT_EQ(::rename(fixed.c_str(), installed.c_str()), 0);
    EXPECT_EQ(asker.request({{"op", "upgrade"}, {"path", installed}}, 30s).json.value("agent", ""), kNextVersion);
    EXPECT_EQ(asker.request({{"op", "endAll"}}).op(), "ok");
}

}  // namespace
}  // namespace morv::test
