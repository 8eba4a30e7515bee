// The commands that read a session's record: morv commands, morv log
// --command, --since-time/--until-time and --cast, against the real agent
// and a real shell, and the cast played back by asciinema itself.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/background_morv.h"
#include "support/shell_session.h"

using namespace morv::test;
using nlohmann::json;

namespace {

class RecordCommands : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
        shell_.emplace(d_, "rec", "/bin/bash", shell_env(home_));
        first_ = shell_->run("echo first");
        second_ = shell_->run("printf 'a\\tb\\n'; sleep 2; echo second; (exit 3)");
    }
    AgentDaemon d_;
    TempDir home_;
    std::optional<ShellSession> shell_;
    json first_, second_;
};

TEST_F(RecordCommands, CommandsListsTheRecord) {
    Outcome table = run_morv(d_, {"commands", "rec"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("#  STARTED"), std::string::npos) << table.out;
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\n1  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  [0-9.]+s +0 +echo first\n")))
        << table.out;
    // A TAB of the line is shown, not a column of its own.
    EXPECT_TRUE(std::regex_search(table.out, std::regex("\n2  .* 3 +printf 'a\\\\tb\\\\n'; sleep 2;"))) << table.out;

    Outcome as_json = run_morv(d_, {"commands", "--json", "rec"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    auto lines = json_lines(as_json.out);
    ASSERT_EQ(lines.size(), 2u) << as_json.out;
    EXPECT_EQ(lines[1]["line"], second_["line"]);
    EXPECT_EQ(lines[1]["status"], 3);
    EXPECT_EQ(lines[1]["from"], second_["from"]);
    EXPECT_GE(lines[1]["end"].get<std::uint64_t>() - lines[1]["start"].get<std::uint64_t>(), 2000u);

    Outcome missing = run_morv(d_, {"commands", "nobody"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such session"), std::string::npos) << missing.err;
}

TEST_F(RecordCommands, LogOfOneCommand) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // exactly, for status 0; a part of the error otherwise
        bool whole = true;  // false: a part of the output (a TAB's text is the renderer's)
    };
    const Case cases[] = {
        {{"log", "--command", "1", "rec"}, 0, "first\n"},
        {{"log", "--command", "-1", "--json", "rec"}, 0,
         "{\"offset\":" + std::to_string(second_.value("from", std::uint64_t{0}) + 5) + ",\"text\":\"second\"}\n", false},
        {{"log", "--command=-2", "--raw", "rec"}, 0, "first\r\n"},
        {{"log", "--command", "-1", "--raw", "rec"}, 0, "a\tb\r\nsecond\r\n"},
        {{"log", "--command", "7", "rec"}, 1, "no command 7"},
        {{"log", "--command", "-3", "rec"}, 1, "no command -3"},
        {{"log", "--command", "0", "rec"}, 2, "--command takes"},
        {{"log", "--command", "1", "--since", "0", "rec"}, 2, "no --since"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(json(k.args).dump());
        Outcome o = run_morv(d_, k.args);
        EXPECT_EQ(o.status, k.status) << o.err;
        if (k.status == 0 && k.whole) {
            EXPECT_EQ(o.out, k.out);
        } else if (k.status == 0) {
            EXPECT_NE(o.out.find(k.out), std::string::npos) << o.out;
            EXPECT_EQ(o.out.find("first"), std::string::npos) << o.out;
        } else {
            EXPECT_NE(o.err.find(k.out), std::string::npos) << o.err;
        }
    }
}

TEST_F(RecordCommands, LogByTheTimeTheOutputCame) {
    // Between the two: the first command's output came over two seconds
    // before the second's end, which came after this time.
    const auto end = second_.value("end", std::uint64_t{0});
    const std::string cut = "@" + std::to_string(end / 1000);
    Outcome after = run_morv(d_, {"log", "--since-time", cut, "rec"});
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.out.find("second"), std::string::npos) << after.out;
    EXPECT_EQ(after.out.find("first"), std::string::npos) << after.out;
    Outcome before = run_morv(d_, {"log", "--until-time", cut, "rec"});
    ASSERT_EQ(before.status, 0) << before.err;
    EXPECT_NE(before.out.find("first"), std::string::npos) << before.out;
    EXPECT_EQ(before.out.find("second\n"), std::string::npos) << before.out;
    Outcome recent = run_morv(d_, {"log", "--since-time", "1h", "rec"});
    EXPECT_NE(recent.out.find("first"), std::string::npos) << recent.out;
    Outcome bad = run_morv(d_, {"log", "--since-time", "yesterday", "rec"});
    EXPECT_EQ(bad.status, 2);
}

TEST_F(RecordCommands, CastWithTheRealTiming) {
    Outcome cast = run_morv(d_, {"log", "--cast", "rec"});
    ASSERT_EQ(cast.status, 0) << cast.err;
    auto lines = json_lines(cast.out);
    ASSERT_GE(lines.size(), 3u) << cast.out;
    EXPECT_EQ(lines[0]["version"], 2);
    EXPECT_GT(lines[0]["width"].get<int>(), 0);
    double last = 0, first_at = -1, second_at = -1;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_TRUE(lines[i].is_array() && lines[i].size() == 3 && lines[i][1] == "o") << lines[i].dump();
        const double t = lines[i][0].get<double>();
        EXPECT_GE(t, last);
        last = t;
        const std::string text = lines[i][2].get<std::string>();
        if (text.find("first\r\n") != std::string::npos && first_at < 0) first_at = t;
        if (text.find("second\r\n") != std::string::npos) second_at = t;
    }
    ASSERT_GE(first_at, 0) << cast.out;
    ASSERT_GE(second_at, 0) << cast.out;
    // The command slept two seconds between the two.
    EXPECT_GE(second_at - first_at, 1.9);

    // asciinema reads it as its own.
    TempDir files;
    write_file(files / "rec.cast", cast.out);
    Outcome played = run_to_end({"script", "-qec", "asciinema cat " + files / "rec.cast", "/dev/null"}, {}, false, 20s);
    ASSERT_EQ(played.status, 0) << played.err << played.out;
    EXPECT_NE(played.out.find("second"), std::string::npos) << played.out;
    Outcome one = run_morv(d_, {"log", "--cast", "--command", "1", "rec"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.find("second"), std::string::npos) << one.out;
    EXPECT_NE(one.out.find("first"), std::string::npos) << one.out;
    EXPECT_EQ(run_morv(d_, {"log", "--cast", "--raw", "rec"}).status, 2);
}

TEST_F(RecordCommands, EventsAndLsTellTheCommands) {
    // From where the second command ended: the replay gives its end from
    // the record, the new command comes live.
    const std::string since = std::to_string(second_.value("to", std::uint64_t{0}));
    BackgroundMorv events({"events", "--since", since, "rec"}, d_.client_env());
    shell_->next("prompt");
    shell_->conn().send_input("read x; sh -c 'exit 4'\r");
    shell_->next("start");
    ASSERT_TRUE(wait_until([&] { return events.out().find("commandStart") != std::string::npos; }, 10s))
        << events.out();
    shell_->conn().send_input("go\r");
    const json ran = shell_->next("end")["command"];
    ASSERT_TRUE(wait_until([&] { return events.out().find("\"status\":4") != std::string::npos; }, 10s))
        << events.out();
    ::kill(events.pid(), SIGKILL);
    std::vector<json> seen;
    for (const json& e : json_lines(events.out()))
        if (e.value("event", "").rfind("command", 0) == 0) seen.push_back(e);
    ASSERT_EQ(seen.size(), 3u) << events.out();
    EXPECT_EQ(seen[0]["event"], "commandEnd");
    EXPECT_EQ(seen[0]["n"], 2);
    EXPECT_EQ(seen[0]["status"], 3);
    EXPECT_GE(seen[0]["duration"].get<double>(), 2.0);
    EXPECT_EQ(seen[1]["event"], "commandStart");
    EXPECT_EQ(seen[1]["n"], 3);
    EXPECT_EQ(seen[1]["offset"], ran["from"]);
    EXPECT_EQ(seen[1]["line"], "read x; sh -c 'exit 4'");
    EXPECT_EQ(seen[2]["event"], "commandEnd");
    EXPECT_EQ(seen[2]["status"], 4);
    EXPECT_EQ(seen[2]["offset"], ran["to"]);
    EXPECT_GT(seen[2]["duration"].get<double>(), 0.0);

    Outcome ls = run_morv(d_, {"ls"});
    ASSERT_EQ(ls.status, 0) << ls.err;
    const std::size_t col = ls.out.find("LAST");
    ASSERT_NE(col, std::string::npos) << ls.out;
    const std::size_t row = ls.out.find("\nrec ");
    ASSERT_NE(row, std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.compare(row + 1 + col, 2, "4 "), 0) << ls.out;
}

}  // namespace
