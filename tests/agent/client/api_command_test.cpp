// morv-agent api: the command run by programs inside a pane. The test plays the
// terminal application attached to the pane (or, where the exact bytes matter,
// the daemon itself).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/agent_harness.h"

using namespace morv::test;
using nlohmann::json;

namespace {

struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

std::string drain(int fd) {
    std::string all;
    char buf[4096];
    while (true) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        all.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return all;
}

// One run of the api command with its output streams caught in pipes.
class ApiRun {
public:
    ApiRun(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int out[2], err[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
        std::vector<std::string> argv = {agent_binary(), "api"};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = Process::spawn(argv, env, false, -1, out[1], err[1]);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~ApiRun() {
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    ApiRun(const ApiRun&) = delete;
    ApiRun& operator=(const ApiRun&) = delete;

    // The reader of standard output goes away, as `| head -c0` would.
    void close_output() { ::close(std::exchange(out_, -1)); }

    Outcome finish() {
        Outcome o;
        o.status = proc_.wait();
        if (!o.status) {
            ADD_FAILURE() << "the api command did not finish";
            proc_.kill();
            proc_.wait();
        }
        if (out_ >= 0) o.out = drain(std::exchange(out_, -1));
        o.err = drain(std::exchange(err_, -1));
        return o;
    }

private:
    Process proc_;
    int out_ = -1;
    int err_ = -1;
};

Outcome run_api(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return ApiRun(args, env).finish();
}

// A daemon with the application attached to the pane "pane-7".
struct AppRig {
    AgentDaemon daemon;
    Connection app = daemon.greeted();

    AppRig() {
        Frame reply = app.attach({{"name", "cmd"}, {"new", true}, {"argv", {"/bin/cat"}}, {"pane", "pane-7"}});
        EXPECT_EQ(reply.op(), "ok") << reply.text;
    }
    std::vector<std::string> pane_env(const std::string& pane = "pane-7") const {
        auto env = daemon.client_env();
        env.push_back("MORV_PANE=" + pane);
        return env;
    }
    // Takes the next call and answers it with the given apiReply members.
    Frame answer(const json& members) {
        Frame call = app.expect_op("api");
        json reply = members;
        reply["op"] = "apiReply";
        reply["id"] = call.json.value("id", 0);
        app.send(reply);
        return call;
    }
};

// The agent a session names in MORV_AGENT, as a shell inside the session runs
// it (through the emulator when the agent under test needs one).
std::string session_agent() {
    const std::string& emu = agent_emulator();
    return (emu.empty() ? std::string() : "'" + emu + "' ") + "\"$MORV_AGENT\"";
}

TEST(ApiCommand, ProgramInASessionCallsTheApplication) {
    AgentDaemon daemon;
    Connection app = daemon.greeted();
    // The pane id is given in other letters than the session's environment has.
    Frame reply = app.attach({{"name", "e2e"},
                              {"new", true},
                              {"argv", {"/bin/sh"}},
                              {"env", {"MORV_PANE=pane-e2e", "PS1=$ "}},
                              {"pane", "Pane-E2E"}});
    ASSERT_EQ(reply.op(), "ok") << reply.text;

    app.send_input(session_agent() + " api getTitle '{\"tab\":2}'; echo \"rc=$?\"\n");
    Frame call = app.expect_op("api");
    EXPECT_EQ(call.json.value("method", ""), "getTitle");
    EXPECT_EQ(call.json.value("args", ""), R"({"tab":2})");
    app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", R"({"title":"hi there"})"}});
    // The next line is typed at the next prompt: typed sooner, its echo
    // would come before the prompt, and the prompt before its output.
    EXPECT_TRUE(app.wait_output("{\"title\":\"hi there\"}\r\nrc=0\r\n$ "));

    app.send_input(session_agent() + " api --field title getTitle; echo \"rc=$?\"\n");
    call = app.expect_op("api");
    EXPECT_EQ(call.json.value("args", ""), "{}");
    app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"result", R"({"title":"hi there"})"}});
    EXPECT_TRUE(app.wait_output("\nhi there\r\nrc=0\r\n$ "));

    app.send_input(session_agent() + " api getTitle; echo \"rc=$?\"\n");
    call = app.expect_op("api");
    app.send({{"op", "apiReply"}, {"id", call.json["id"]}, {"error", "busy"}, {"message", "try later"}});
    EXPECT_TRUE(app.wait_output("morv: busy: try later\r\nrc=1"));
}

TEST(ApiCommand, CommandLineFormsAndPrintedResults) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string method;
        std::string args_seen;
        json reply;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"method alone", {"ping"}, "ping", "{}", {{"result", R"({"a":1})"}}, "{\"a\":1}\n"},
        {"method and JSON", {"move", R"({"x":1})"}, "move", R"({"x":1})", {{"result", "[1,2]"}}, "[1,2]\n"},
        {"words after JSON ignored", {"move", "{}", "extra"}, "move", "{}", {{"result", "1"}}, "1\n"},
        {"no result", {"ping"}, "ping", "{}", json::object(), "{}\n"},
        {"field string", {"--field", "name", "who"}, "who", "{}", {{"result", R"({"name":"a \"q\"\tb"})"}},
         "a \"q\"\tb\n"},
        {"field number", {"--field", "n", "count", R"({"k":2})"}, "count", R"({"k":2})", {{"result", R"({"n":42})"}},
         "42\n"},
        {"field negative fraction", {"--field", "n", "m"}, "m", "{}", {{"result", R"({"n":-12.75})"}}, "-12\n"},
        {"field true", {"--field", "ok", "m"}, "m", "{}", {{"result", R"({"ok":true})"}}, "1\n"},
        {"field false", {"--field", "ok", "m"}, "m", "{}", {{"result", R"({"ok":false})"}}, "0\n"},
        {"field first of two", {"--field", "k", "m"}, "m", "{}", {{"result", R"({"k":"one","k":"two"})"}}, "one\n"},
        {"field null", {"--field", "k", "m"}, "m", "{}", {{"result", R"({"k":null})"}}, ""},
        {"field array", {"--field", "k", "m"}, "m", "{}", {{"result", R"({"k":["a"]})"}}, ""},
        {"field missing", {"--field", "k", "m"}, "m", "{}", {{"result", R"({"other":1})"}}, ""},
        {"field of a non-object", {"--field", "k", "m"}, "m", "{}", {{"result", "[1,2]"}}, ""},
        {"field of a nested object", {"--field", "k", "m"}, "m", "{}", {{"result", R"({"k":{"a":1}})"}}, ""},
        {"lone --field is the method", {"--field"}, "--field", "{}", {{"result", "7"}}, "7\n"},
    };
    AppRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiRun run(c.args, rig.pane_env());
        Frame call = rig.answer(c.reply);
        EXPECT_EQ(call.json.value("method", ""), c.method);
        EXPECT_EQ(call.json.value("args", ""), c.args_seen);
        Outcome o = run.finish();
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out, c.printed);
        EXPECT_EQ(o.err, "");
    }
}

TEST(ApiCommand, ErrorsOfTheApplicationAndOfTheDaemon) {
    struct Case {
        const char* name;
        json reply;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"code and message", {{"error", "denied"}, {"message", "no access"}}, "morv: denied: no access\n"},
        {"empty message", {{"error", "denied"}, {"message", ""}}, "morv: denied\n"},
        {"no message", {{"error", "denied"}}, "morv: denied\n"},
    };
    AppRig rig;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApiRun run({"m"}, rig.pane_env());
        rig.answer(c.reply);
        Outcome o = run.finish();
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.printed);
    }

    auto env = rig.daemon.client_env();
    env.push_back("MORV_PANE");
    Outcome o = run_api({"m"}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "morv: error: no session for that pane: is this a Morv remote pane, and is MORV_PANE set?\n");

    {
        ApiRun run({"m"}, rig.pane_env("PANE-7"));
        rig.app.expect_op("api");
        rig.app.close();
        o = run.finish();
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "morv: error: the terminal application went away before answering\n");
    }
}

TEST(ApiCommand, DaemonEndingBeforeTheAnswer) {
    AppRig rig;
    ApiRun run({"m"}, rig.pane_env());
    rig.app.expect_op("api");
    rig.daemon.stop();
    Outcome o = run.finish();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "morv: the agent went away\n");
}

TEST(ApiCommand, ResultThatCannotBeWrittenIsAFailure) {
    AppRig rig;
    ApiRun run({"m"}, rig.pane_env());
    run.close_output();
    rig.answer({{"result", R"({"a":1})"}});
    Outcome o = run.finish();
    EXPECT_EQ(o.status, 1) << "killed by a signal shows as 141";
}

TEST(ApiCommand, FailuresBeforeAnyCall) {
    TempDir nobody_home;
    const std::string usage = "usage: morv-agent api [--field KEY] METHOD [JSON]\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string printed;
    };
    const std::vector<Case> cases = {
        {"nothing after api", {}, usage},
        {"--field KEY without method", {"--field", "k"}, usage},
        {"no daemon", {"m"}, "morv: no agent is running here; is this a Morv remote pane?\n"},
        {"method that cannot be escaped whole", {std::string(300, 'm')}, "morv: the method name is too long\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run_api(c.args, {"MORV_AGENT_DIR=" + nobody_home.path(), "MORV_PANE=p"});
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.printed);
    }
    // The api command never starts a daemon.
    EXPECT_FALSE(file_exists(nobody_home / "agent.sock"));
}

// A socket at the agent's path that belongs to somebody else (the /tmp form of
// the path is open to anybody) is no agent of ours.
TEST(ApiCommand, SocketOfAnotherUserIsNoAgent) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string path = dir / "agent.sock";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(1);
        while (true) ::pause();
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    ASSERT_TRUE(wait_until([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
    }));
    Outcome o = run_api({"m"}, {"MORV_AGENT_DIR=" + dir.path(), "MORV_PANE=p"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "morv: no agent is running here; is this a Morv remote pane?\n");
}

// The test is the daemon here: it sees the exact bytes of the request and
// sends frames the real daemon would not.
TEST(ApiCommand, RequestBytesAndFramesOfOtherOpsSkipped) {
    TempDir dir;
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir / "agent.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);
    Connection listener(lfd);  // closes the listening socket at the end

    ApiRun run({"--field", "v", "do\nit", "{\"a\":\"\t\"}"}, {"MORV_AGENT_DIR=" + dir.path(), "MORV_PANE=p\"1"});
    pollfd p{lfd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    Connection peer(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    auto hello = peer.read();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text, R"({"op":"hello","version":1})");
    peer.send_text(R"({"op":"ok","version":2})");
    auto request = peer.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"op":"api","pane":"p\"1","method":"do\nit","args":"{\"a\":\"\t\"}"})");

    peer.send_text(R"({"op":"state","busy":true})");
    peer.send_text("not json");
    peer.send_text(R"({"op":5})");
    peer.send_text(R"({"result":"{\"v\":1}"})");
    peer.send_text(R"({"op":"ok","result":"{\"v\":7}"})");
    Outcome o = run.finish();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "7\n");
}

}  // namespace
