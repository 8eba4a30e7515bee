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
#include "support/shell_session.h"

namespace morv::test {
namespace {

using nlohmann::json;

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
        EXPECT_GE(ran.value("end", std::uint64_t{0}), ran.value("start", std::uint64_t{1}));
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

TEST(ShellHooks, ALineKeptOutOfTheHistoryIsReadFromItsEcho) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    AgentDaemon d;
    TempDir home;
    std::vector<std::string> env = shell_env(home);
    env.push_back("HISTCONTROL=ignorespace");
    ShellSession s(d, "hidden", "/bin/bash", env);
    s.run("echo seen");
    // The history still ends with the line before: the typing tells this one.
    s.next("prompt");
    s.conn().send_input(" echo hidden; echo  twice\r");
    EXPECT_EQ(s.next("start")["command"].value("line", ""), "echo hidden; echo  twice");
    EXPECT_EQ(s.next("end")["command"].value("status", -2), 0);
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
        EXPECT_LT(kept[0].value("from", std::uint64_t{0}), list.json.value("base", std::uint64_t{0}));
        EXPECT_EQ(kept[1]["n"], 3);
        Frame times = s.request({{"op", "times"}, {"name", "rec"}});
        ASSERT_FALSE(times.json["times"].empty()) << times.text;
        for (const json& t : times.json["times"]) EXPECT_GE(t[1].get<std::uint64_t>(), times.json.value("base", std::uint64_t{0}));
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
