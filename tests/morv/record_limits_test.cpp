// The record of commands and the time index at their bounds, as a user of a
// long-lived session meets them: thousands of commands typed into a real
// bash with morv's hooks, a time index full to its bound, each across a
// killed daemon's revival, read back with morv commands and morv log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/shell_session.h"

using namespace morv::test;
using nlohmann::json;

namespace {

constexpr int kKept = 1000;         // the newest commands a record keeps
constexpr int kTimesBound = 16384;  // entries of a time index before it is halved

std::size_t lines_in(const std::string& path) {
    const std::string text = file_exists(path) ? read_file(path) : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Types the commands ": first" to ": last" into the shell, a hundred at a
// time as a paste of lines comes, and notes the most lines the record file
// held after each hundred.
void type_commands(ShellSession& s, int first, int last, const std::string& record, std::size_t& most) {
    constexpr int kBatch = 100;
    for (int at = first; at <= last; at += kBatch) {
        const int end = std::min(last, at + kBatch - 1);
        std::string input;
        for (int k = at; k <= end; ++k) input += ": " + std::to_string(k) + "\r";
        s.conn().send_input(input);
        const std::string wanted = ": " + std::to_string(end);
        for (json e = s.next("end", 60s); e.value("command", json::object()).value("line", "") != wanted;
             e = s.next("end", 60s))
            ASSERT_FALSE(e.empty()) << "no end of " << wanted;
        most = std::max(most, lines_in(record));
    }
}

// morv commands --json: the numbers of the commands listed, each checked
// against the line it was typed as.
std::vector<int> listed_numbers(const AgentDaemon& d, const std::string& name) {
    Outcome o = run_morv(d, {"commands", "--json", name});
    EXPECT_EQ(o.status, 0) << o.err;
    std::vector<int> numbers;
    for (const json& c : json_lines(o.out)) {
        const int n = c.value("n", 0);
        EXPECT_EQ(c.value("line", ""), ": " + std::to_string(n));
        EXPECT_EQ(c.value("status", -2), 0) << n;
        numbers.push_back(n);
    }
    return numbers;
}

// The commands from..to, one after another.
std::vector<int> span(int from, int to) {
    std::vector<int> v;
    for (int n = from; n <= to; ++n) v.push_back(n);
    return v;
}

TEST(RecordLimits, ThousandsOfCommandsKeepTheNewestThousandNumberedAsTypedAcrossARevival) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    AgentDaemon d;
    TempDir home;
    const std::string record = d.state_dir() + "/records/many.commands";
    std::size_t most = 0;
    {
        ShellSession s(d, "many", "/bin/bash", shell_env(home));
        ASSERT_NO_FATAL_FAILURE(type_commands(s, 1, 2100, record, most));
    }
    // A start and an end line a command; rewritten whole at twice the kept.
    EXPECT_LE(most, 2u * kKept);
    EXPECT_EQ(listed_numbers(d, "many"), span(2100 - kKept + 1, 2100));
    Outcome oldest = run_morv(d, {"log", "--command", std::to_string(2100 - kKept), "many"});
    EXPECT_EQ(oldest.status, 1);
    EXPECT_NE(oldest.err.find("no command " + std::to_string(2100 - kKept)), std::string::npos) << oldest.err;
    EXPECT_EQ(run_morv(d, {"log", "--command", "-" + std::to_string(kKept), "many"}).status, 0);

    // Revived from the rewritten file: the same list, numbering goes on, and
    // the file stays within its bound counting what it held already.
    d.stop();
    d.start();
    ShellSession again(d, "many", "/bin/bash", shell_env(home));
    ASSERT_TRUE(again.reply().json.value("revived", false)) << again.reply().text;
    EXPECT_EQ(listed_numbers(d, "many"), span(2100 - kKept + 1, 2100));
    most = 0;
    ASSERT_NO_FATAL_FAILURE(type_commands(again, 2101, 3200, record, most));
    EXPECT_LE(most, 2u * kKept);
    EXPECT_EQ(listed_numbers(d, "many"), span(3200 - kKept + 1, 3200));
}

// The first and last "line-N" of text, 0 for none.
std::pair<int, int> numbered_range(const std::string& text) {
    int first = 0, last = 0;
    for (std::size_t at = text.find("line-"); at != std::string::npos; at = text.find("line-", at + 1)) {
        const int n = std::atoi(text.c_str() + at + 5);
        if (first == 0) first = n;
        last = n;
    }
    return {first, last};
}

TEST(RecordLimits, ATimeIndexHalvedPastItsBoundStillFindsTheTimeAsked) {
    SKIP_UNLESS_AGENT_RUNS_NATIVELY("the shells' hooks run the agent's start-up files natively");
    AgentDaemon d;
    TempDir home;
    const std::string index = d.state_dir() + "/records/timed.times";
    json printed;
    {
        ShellSession s(d, "timed", "/bin/bash", shell_env(home));
        printed = s.run("seq -f 'line-%05g' 1 " + std::to_string(kTimesBound));
        ASSERT_EQ(s.output_of(printed).substr(0, 12), "line-00001\r\n");
    }
    // A block reaches the attached client just before the log: the daemon
    // is killed only once the log holds the whole of the output.
    const std::string log = d.sessions_dir() + "/timed.log";
    ASSERT_TRUE(wait_until([&] { return read_file(log).size() >= printed.value("to", std::uint64_t{0}); }))
        << read_file(log).size() << " bytes logged of " << printed.value("to", std::uint64_t{0});
    d.stop();
    // The index a daemon leaves that saw each line come a second after the
    // one before, long ago: full to its bound. (An entry every 100 ms at the
    // most, so a real one takes half an hour to fill.)
    const auto now_s = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t start_s = now_s - kTimesBound - 3600;
    const auto from = printed.value("from", std::uint64_t{0});
    std::string entries;
    for (int i = 1; i <= kTimesBound; ++i)
        entries += std::to_string((start_s + static_cast<std::uint64_t>(i)) * 1000) + " " +
                   std::to_string(from + static_cast<std::uint64_t>(i - 1) * 12) + "\n";
    write_file(index, entries, 0600);

    // Revived, the new shell's prompt is output to note: one past the bound.
    d.start();
    ShellSession again(d, "timed", "/bin/bash", shell_env(home));
    ASSERT_TRUE(again.reply().json.value("revived", false)) << again.reply().text;
    again.next("prompt");
    const std::size_t kept = lines_in(index);
    EXPECT_LE(kept, static_cast<std::size_t>(kTimesBound) / 2 + 1);
    EXPECT_GT(kept, 0u);

    // Halved, the index tells times a line apart at most: from a time on
    // comes nothing that came before it, and at most the line that came at
    // it is missing; until a time, nothing that came after it, and at most
    // the line that came at it is there.
    for (int line : {2, 3, 1000, 1001, kTimesBound - 1, kTimesBound}) {
        SCOPED_TRACE(line);
        const std::string at = "@" + std::to_string(start_s + static_cast<std::uint64_t>(line));
        Outcome since = run_morv(d, {"log", "--since-time", at, "timed"});
        ASSERT_EQ(since.status, 0) << since.err;
        auto [first, last] = numbered_range(since.out);
        if (first == 0) first = last = kTimesBound + 1;  // none: as if from the line after the last
        EXPECT_GE(first, line);
        EXPECT_LE(first, line + 1);
        EXPECT_EQ(last, std::max(first, kTimesBound));
        Outcome until = run_morv(d, {"log", "--until-time", at, "timed"});
        ASSERT_EQ(until.status, 0) << until.err;
        auto [head, end] = numbered_range(until.out);
        EXPECT_EQ(head, 1);
        EXPECT_LE(end, line);
        EXPECT_GE(end, line - 1);
    }
}

}  // namespace
