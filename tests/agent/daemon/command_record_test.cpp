// The shells a session runs without a program get morv's hooks; the daemon
// reads their keyed marks into a record of commands, which outlives trims,
// a killed daemon and a live upgrade, and ignores marks printed without the key.
#include <filesystem>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "support/agent_harness.h"
#include "session_support.h"

namespace morv::test {
namespace {

using nlohmann::json;

std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// A shell session attached asking for commands, and the command frames it has had.
class ShellSession {
public:
    ShellSession(const AgentDaemon& d, const std::string& name, const std::string& shell,
                 const std::vector<std::string>& env, bool revive_ok = false)
        : c_(d.greeted()) {
        json req = {{"name", name}, {"new", true}, {"commands", true}, {"cols", 200}, {"rows", 50},
                    {"env", env},   {"clearEnv", true}};
        if (!shell.empty()) req["shell"] = shell;
        reply_ = c_.attach(req, 10s);
        EXPECT_EQ(reply_.op(), "ok") << reply_.text;
        (void)revive_ok;
    }

    const Frame& reply() const { return reply_; }
    Connection& conn() { return c_; }

    // The next command frame of this event (frames read meanwhile are kept).
    json next(const std::string& event, std::chrono::milliseconds timeout = 15s) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            for (std::size_t i = seen_; i < events_.size(); ++i) {
                if (events_[i].value("event", "") == event) {
                    seen_ = i + 1;
                    return events_[i];
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            auto f = c_.read(left);
            if (!f) break;
            if (f->op() == "command") events_.push_back(f->json);
        }
        ADD_FAILURE() << "no \"" << event << "\" command frame";
        return json::object();
    }

    // A request's reply, past the output, state and command frames meanwhile.
    Frame request(const json& j, std::chrono::milliseconds timeout = 5s) {
        c_.send(j);
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto f = c_.read(std::max(left, 1ms));
            if (!f) {
                ADD_FAILURE() << "no reply to " << j.dump();
                return Frame{};
            }
            if (f->op() == "command") {
                events_.push_back(f->json);
            } else if (f->op() != "state" && f->op() != "data") {
                return *f;
            }
        }
    }

    // Types a line at the prompt once the shell shows one; gives its end event.
    json run(const std::string& line) {
        next("prompt");
        c_.send_input(line + "\r");
        json start = next("start");
        EXPECT_EQ(start["command"].value("line", ""), line);
        return next("end")["command"];
    }

    // The command's output, read from the stream as the record places it.
    std::string output_of(const json& cmd) {
        const std::size_t from = cmd.value("from", 0u), to = cmd.value("to", 0u);
        EXPECT_TRUE(read_output_size(c_, to)) << "the stream never reached " << to;
        const std::size_t base = reply_.json.value("from", 0u);
        if (from < base || to > base + c_.output().size()) return {};
        return c_.output().substr(from - base, to - from);
    }

private:
    Connection c_;
    Frame reply_;
    std::vector<json> events_;
    std::size_t seen_ = 0;
};

// A home of the test's own, with start-up files that leave a trace.
std::vector<std::string> shell_env(const TempDir& home) {
    write_file(home / ".bashrc", "export MORV_TEST_RC=sourced\nPROMPT_COMMAND='MORV_TEST_PC=chained'\n");
    write_file(home / ".zshrc", "export MORV_TEST_RC=sourced\nprecmd() { MORV_TEST_PC=chained }\n");
    write_file(home / ".shrc", "export MORV_TEST_RC=sourced\n");
    std::filesystem::create_directories(home / ".config/fish");
    write_file(home / ".config/fish/config.fish", "set -gx MORV_TEST_RC sourced\n");
    return {"HOME=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8",
            "ENV=" + home / ".shrc"};
}

const std::regex kAnyKey("morv=[0-9a-f]{32}");

TEST(ShellHooks, EveryShellMarksItsCommandsWithAKeyNoCommandSees) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    struct Case {
        const char* shell;
        const char* hooks;
        const char* chained;  // how the user's own prompt hook shows it still runs
    };
    const Case cases[] = {{"bash", "bash", "echo pc=$MORV_TEST_PC"},
                          {"zsh", "zsh", "echo pc=$MORV_TEST_PC"},
                          {"dash", "sh", "echo pc=chained"},
                          {"fish", "fish", "echo pc=chained"}};
    AgentDaemon d;
    TempDir home;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.shell);
        const std::string path = find_program(k.shell);
        if (path.empty()) continue;  // fish only where it is installed
        ShellSession s(d, std::string("sh-") + k.shell, path, shell_env(home));
        EXPECT_EQ(s.reply().json.value("hooks", "?"), k.hooks);

        // The user's files came first, their prompt hook still runs, and
        // the status is the command's.
        json ran = s.run(std::string("echo rc=$MORV_TEST_RC; ") + k.chained + "; sh -c 'exit 3'");
        EXPECT_EQ(ran.value("status", -2), 3);
        EXPECT_TRUE(ran.value("ended", false));
        EXPECT_GE(ran.value("end", 0u), ran.value("start", 1u));
        std::string out = s.output_of(ran);
        EXPECT_NE(out.find("rc=sourced"), std::string::npos) << out;
        EXPECT_NE(out.find("pc=chained"), std::string::npos) << out;

        // A mark printed without the key is output, and ends nothing.
        json forged = s.run("printf '\\033]133;D;7;morv=0123456789abcdef0123456789abcdef\\007'; echo after");
        EXPECT_EQ(forged.value("status", -2), 0);
        out = s.output_of(forged);
        EXPECT_NE(out.find("morv=0123456789abcdef0123456789abcdef"), std::string::npos);
        EXPECT_NE(out.find("after"), std::string::npos);

        // What a command inherits holds no key: no variable, no descriptor
        // with it. And the stream holds none either but the forged one.
        json env = s.run("sh -c 'env; cat <&9; echo end-of-env' 2>/dev/null");
        out = s.output_of(env);
        EXPECT_NE(out.find("end-of-env"), std::string::npos) << out;
        EXPECT_EQ(out.find("__morv"), std::string::npos) << out;
        EXPECT_FALSE(std::regex_search(out, std::regex("[0-9a-f]{32}"))) << out;
        const std::string all = std::regex_replace(s.conn().output(), std::regex("morv=0123456789abcdef0123456789abcdef"), "");
        EXPECT_FALSE(std::regex_search(all, kAnyKey));

        // Numbered over the session, in the record as in the frames.
        Frame list = s.request({{"op", "commands"}});
        ASSERT_EQ(list.op(), "ok") << list.text;
        ASSERT_EQ(list.json["commands"].size(), 3u) << list.text;
        EXPECT_EQ(list.json["commands"][0]["n"], 1);
        EXPECT_EQ(list.json["commands"][2]["n"], 3);
        EXPECT_EQ(list.json["commands"][0]["status"], 3);
        EXPECT_EQ(list.json["commands"][2].value("line", ""), env.value("line", "?"));
    }
}

TEST(ShellHooks, OffWhenAskedOrWhenAProgramIsGiven) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    AgentDaemon d;
    TempDir home;
    std::vector<std::string> env = shell_env(home);
    env.push_back("MORV_SHELL_HOOKS=0");
    ShellSession off(d, "off", "/bin/bash", env);
    EXPECT_EQ(off.reply().json.value("hooks", "?"), "");
    off.conn().send_input("echo $((6*7))\r");
    EXPECT_TRUE(off.conn().wait_output("42"));
    EXPECT_EQ(off.conn().output().find("\x1b]133;"), std::string::npos);

    Connection given = d.greeted();
    Frame r = given.attach({{"name", "given"}, {"new", true}, {"commands", true}, {"argv", {"bash", "-i"}}});
    EXPECT_EQ(r.json.value("hooks", "?"), "");
}

TEST(ShellHooks, TheShellChosenForTheCreatorGetsThem) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    AgentDaemon d({"SHELL=/bin/dash"});
    TempDir home;
    // The creator's shell, and one this host lacks (the login shell instead).
    ShellSession member(d, "member", "/bin/bash", shell_env(home));
    EXPECT_EQ(member.reply().json.value("hooks", ""), "bash");
    ShellSession missing(d, "missing", "/no/such/shell", shell_env(home));
    EXPECT_NE(missing.reply().json.value("hooks", ""), "");
    EXPECT_EQ(missing.run("echo $((6*7))").value("status", -2), 0);
}

TEST(CommandRecord, TrimmedWithTheLogAndRevivedWithIt) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    AgentDaemon d({"MORV_AGENT_LOG_CAP=8192"});
    TempDir home;
    {
        ShellSession s(d, "rec", "/bin/bash", shell_env(home));
        s.run("echo one");
        s.run("head -c 20000 /dev/zero | tr '\\0' x; echo");
        s.run("echo three");
        Frame list = s.request({{"op", "commands"}, {"name", "rec"}});
        ASSERT_EQ(list.op(), "ok") << list.text;
        // The first command's output is gone with the log's start; so is it.
        const json& kept = list.json["commands"];
        ASSERT_EQ(kept.size(), 2u) << list.text;
        EXPECT_EQ(kept[0]["n"], 2);
        EXPECT_LT(kept[0].value("from", 0u), list.json.value("base", 0u));
        EXPECT_EQ(kept[1]["n"], 3);
        Frame times = s.request({{"op", "times"}, {"name", "rec"}});
        ASSERT_FALSE(times.json["times"].empty()) << times.text;
        for (const json& t : times.json["times"]) EXPECT_GE(t[1].get<std::uint64_t>(), times.json.value("base", 0u));
        // A command that runs when the daemon is killed.
        s.conn().send_input("sleep 600\r");
        s.next("start");
    }
    d.stop();
    d.start();
    ShellSession again(d, "rec", "/bin/bash", shell_env(home));
    EXPECT_TRUE(again.reply().json.value("revived", false));
    json next = again.run("echo four");
    EXPECT_EQ(next.value("n", 0), 5);
    Frame list = again.request({{"op", "commands"}, {"name", "rec"}});
    const json& kept = list.json["commands"];
    ASSERT_EQ(kept.size(), 4u) << list.text;
    // The one that ran is kept, never seen to end.
    EXPECT_EQ(kept[2].value("line", ""), "sleep 600");
    EXPECT_FALSE(kept[2].value("ended", true));
    EXPECT_FALSE(kept[2].value("running", true));
    EXPECT_EQ(kept[3].value("status", -2), 0);
}

TEST(CommandRecord, ACommandStartedBeforeALiveUpgradeEndsAfterIt) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    AgentDaemon d;
    TempDir home, files;
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent-next");
    ShellSession s(d, "up", "/bin/zsh", shell_env(home));
    s.run("echo before");
    s.next("prompt");
    s.conn().send_input("read x; echo got $x\r");
    json started = s.next("start");

    Connection asker = d.greeted();
    Frame up = asker.request({{"op", "upgrade"}, {"path", next}}, 30s);
    ASSERT_EQ(up.op(), "ok") << up.text;

    s.conn().send_input("answer\r");
    json ended = s.next("end")["command"];
    EXPECT_EQ(ended.value("n", 0), started["command"].value("n", -1));
    EXPECT_EQ(ended.value("status", -2), 0);
    EXPECT_NE(s.output_of(ended).find("got answer"), std::string::npos);
    json after = s.run("echo after");
    EXPECT_EQ(after.value("n", 0), 3);
}

}  // namespace
}  // namespace morv::test
