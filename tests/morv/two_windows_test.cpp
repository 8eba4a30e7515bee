// Two windows of different sizes on one session, each a real terminal
// emulator (tmux): a window bigger than the session shows its whole screen
// at the top left and nothing else, a smaller one exactly its part of it,
// and once the other client leaves, the remaining one has the session's
// size and the program's output again as it comes.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/agent_harness.h"
#include "support/pty_fixture.h"
#include "tmux_fixture.h"

using namespace morv::test;

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A terminal of cols x rows running `morv ARGS` and nothing else.
struct Window {
    Tmux tmux;
    Window(AgentDaemon& d, int cols, int rows, const std::string& args) {
        std::string cmd = "env MORV_AGENT_DIR=" + quoted(d.state_dir()) + " XDG_CACHE_HOME=" +
                          quoted(d.state_dir() + "/cache") + " " + quoted(path_with_client()) + " " +
                          quoted(client_binary()) + " " + args;
        EXPECT_TRUE(tmux.run({"new-session", "-d", "-s", "main", "-x", std::to_string(cols), "-y",
                              std::to_string(rows), cmd}));
    }
    std::pair<int, int> cursor() {
        int row = -1, col = -1;
        std::sscanf(tmux.format("#{cursor_y} #{cursor_x}").c_str(), "%d %d", &row, &col);
        return {row, col};
    }
    bool shows_prompt() {
        return wait_until([&] {
            auto s = tmux.screen();
            return !s.empty() && s.back() == "$";
        }, 10s);
    }
};

}  // namespace

TEST(TwoWindows, EachShowsTheSessionsScreenAsItFitsAndTheLastTakesTheStreamBack) {
    AgentDaemon daemon;
    Window big(daemon, 100, 30, "attach two -- env PS1='$ ' /bin/sh");
    ASSERT_TRUE(big.shows_prompt()) << testing::PrintToString(big.tmux.screen());
    // The smaller window attaches last: the session takes its size.
    Window small(daemon, 60, 15, "attach two");
    ASSERT_TRUE(small.shows_prompt()) << testing::PrintToString(small.tmux.screen());

    // The bigger window shows the session's 15 x 60 screen at its top left,
    // a 70-character line wrapped as the session wraps it, nothing beyond.
    small.tmux.line("clear; seq 1 8; printf '%070d\\n' 5");
    const std::vector<std::string> little{"1", "2", "3", "4", "5", "6", "7", "8",
                                          std::string(60, '0'), "0000000005", "$"};
    ASSERT_TRUE(wait_until([&] { return small.tmux.screen() == little; }, 10s))
        << testing::PrintToString(small.tmux.screen());
    EXPECT_TRUE(wait_until([&] { return big.tmux.screen() == little; }, 10s))
        << testing::PrintToString(big.tmux.screen());
    EXPECT_TRUE(wait_until([&] { return big.cursor() == small.cursor(); }, 10s));

    // The bigger window resizes, and the session takes its size: now the
    // smaller one shows a part, the one with the shell's prompt.
    ASSERT_TRUE(big.tmux.run({"resize-window", "-t", "main", "-x", "100", "-y", "29"}));
    big.tmux.line("clear; stty size; seq 1 40; printf '%090d\\n' 7");
    ASSERT_TRUE(wait_until([&] {
        auto s = big.tmux.screen();
        return s.size() == 29 && s.back() == "$" && s[s.size() - 2] == std::string(89, '0') + "7";
    }, 10s)) << testing::PrintToString(big.tmux.screen());
    EXPECT_EQ(big.tmux.screen()[0], "14") << "the lines above went up";
    EXPECT_TRUE(wait_until([&] { return small.tmux.screen() == screen_part(big.tmux.screen(), 14, 0, 15, 60); }, 10s))
        << testing::PrintToString(small.tmux.screen()) << "\nbig: " << testing::PrintToString(big.tmux.screen());
    EXPECT_EQ(small.cursor(), std::pair(14, 2));

    // A program that places text in the corners and the cursor near the far
    // edges, then at the top left: the part shown follows the cursor, and the
    // mouse mode the program turns on reaches the smaller window's terminal.
    TempDir dir;
    write_file(dir / "corners",
               "printf '\\033[?1000h\\033[H\\033[2J\\033[1;1HTOP-LEFT\\033[2;90HRIGHT-EDGE\\033[29;1HBOTTOM'\n"
               "printf '\\033[29;88HCORNER-TEXT\\033[27;97H'; read a\n"
               "printf '\\033[2;3H'; read b; printf '\\033[?1000l'\n");
    big.tmux.line("sh " + dir / "corners");
    ASSERT_TRUE(wait_until([&] { return big.cursor() == std::pair(26, 96) && big.tmux.shows("CORNER-TEXT"); }, 10s));
    const std::vector<std::string> corner = screen_part(big.tmux.screen(), 14, 40, 15, 60);
    ASSERT_EQ(corner.back(), std::string(47, ' ') + "CORNER-TEXT");
    EXPECT_TRUE(wait_until([&] { return small.tmux.screen() == corner; }, 10s))
        << testing::PrintToString(small.tmux.screen());
    EXPECT_EQ(small.cursor(), std::pair(12, 56));
    EXPECT_EQ(small.tmux.format("#{mouse_any_flag}"), "1");
    // A watcher's size never counts: its window, smaller still, is drawn
    // from the first, with the program's modes turned on, and its notice
    // on the bottom row until the next output.
    Window watcher(daemon, 50, 12, "attach --watch two");
    std::vector<std::string> watched(11, "");
    watched.push_back("[watching two: typing goes nowhere]");
    EXPECT_TRUE(wait_until([&] { return watcher.tmux.screen() == watched; }, 10s))
        << testing::PrintToString(watcher.tmux.screen());
    EXPECT_EQ(watcher.cursor(), std::pair(26 - 17, 96 - 50));
    EXPECT_EQ(watcher.tmux.format("#{mouse_any_flag}"), "1");
    big.tmux.run({"send-keys", "-t", "main", "Enter"});
    const std::vector<std::string> top_left{"TOP-LEFT"};
    EXPECT_TRUE(wait_until([&] { return small.tmux.screen() == top_left && small.cursor() == std::pair(1, 2); }, 10s))
        << testing::PrintToString(small.tmux.screen());
    EXPECT_TRUE(wait_until([&] { return watcher.tmux.screen() == top_left; }, 10s))
        << testing::PrintToString(watcher.tmux.screen());
    watcher.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
    big.tmux.run({"send-keys", "-t", "main", "Enter"});
    EXPECT_TRUE(wait_until([&] { return small.tmux.format("#{mouse_any_flag}") == "0"; }, 10s));

    // The bigger client leaves: the session has the smaller window's size,
    // which shows all of it, and passes the stream through (a title set by
    // the program reaches the terminal only that way).
    big.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
    small.tmux.line("clear; stty size; printf '\\033]2;%s\\007' passed-through");
    const std::vector<std::string> whole{"15 60", "$"};
    EXPECT_TRUE(wait_until([&] { return small.tmux.screen() == whole; }, 10s))
        << testing::PrintToString(small.tmux.screen());
    EXPECT_TRUE(wait_until([&] { return small.tmux.format("#{pane_title}") == "passed-through"; }, 10s))
        << small.tmux.format("#{pane_title}");
    small.tmux.run({"send-keys", "-t", "main", "-H", "1c"});
}
