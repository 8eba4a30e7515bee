// `morv attach` inside a real terminal emulator: what tmux renders must be
// what the session shows, with no echo doubled and no line mangled.
#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "support/agent_harness.h"

using namespace morv::test;

namespace {

// A tmux server of its own: private socket name and directory, killed at the end.
class Tmux {
public:
    Tmux() : name_("morv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs one tmux command; its standard output, or nullopt when it failed.
    std::optional<std::string> run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"tmux", "-L", name_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out_path = dir_ / "out";
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Process p = Process::spawn(argv, {"TMUX_TMPDIR=" + dir_.path(), "TMUX"}, false, -1, out, -1);
        ::close(out);
        auto code = p.wait(10s);
        if (code != 0) return std::nullopt;
        return read_file(out_path);
    }

    // The pane's text: one entry per row, trailing blanks and blank rows dropped.
    std::vector<std::string> screen() {
        std::vector<std::string> rows;
        std::string text = run({"capture-pane", "-p", "-t", "main"}).value_or("");
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string row = text.substr(at, nl - at);
            while (!row.empty() && row.back() == ' ') row.pop_back();
            rows.push_back(row);
        }
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }

private:
    static inline std::atomic<int> counter_{0};
    TempDir dir_;
    std::string name_;
};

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
    std::string cmd = "env MORV_AGENT_DIR=" + quoted(daemon.state_dir()) + " " + quoted(client_binary()) +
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
