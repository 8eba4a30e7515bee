// The history written above a fresh screen: which lines the screen already
// shows, the bytes that put the rest into the terminal's scrollback, and the
// cache of how far each session was seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "morv/read/history.h"

using morv::read::HistoryCache;
using morv::read::SessionKey;
using morv::read::TextLine;

namespace {

std::vector<TextLine> numbered(int from, int to) {
    std::vector<TextLine> out;
    for (int i = from; i <= to; ++i) out.push_back({static_cast<std::uint64_t>(i) * 10, "L" + std::to_string(i)});
    return out;
}

std::vector<std::string> rows_of(int from, int to, std::vector<std::string> after = {}) {
    std::vector<std::string> out;
    for (int i = from; i <= to; ++i) out.push_back("L" + std::to_string(i));
    out.insert(out.end(), after.begin(), after.end());
    return out;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char name[] = "/tmp/morv-history-test-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

}  // namespace

TEST(History, TheLinesOnTheScreenAreNotHistory) {
    const std::string wide(30, 'w');
    struct Case {
        const char* what;
        std::vector<TextLine> lines;
        std::vector<std::string> screen;
        int cols;
        std::size_t on_screen;
        std::optional<std::size_t> unfinished_row;  // where the line being written starts
    };
    const std::vector<Case> cases{
        {"a scrolled screen and the prompt", numbered(1, 5000), rows_of(4978, 5000, {"$"}), 80, 23},
        {"everything still on the screen", numbered(1, 3), rows_of(1, 3, {"$"}), 80, 3},
        {"a cleared screen", numbered(1, 100), {"$"}, 80, 0},
        {"a full-screen program's screen", numbered(1, 100), {"top - 12:00", "  PID USER"}, 80, 0},
        {"no lines", {}, {"$"}, 80, 0},
        {"a wrapped line takes its rows",
         {{0, "a"}, {2, wide}, {33, "b"}},
         {"a", std::string(20, 'w'), std::string(10, 'w'), "b", "$"},
         20,
         3},
        {"a wrapped line cut at the top counts as history",
         {{0, "a"}, {2, wide}, {33, "b"}},
         {std::string(10, 'w'), "b", "$"},
         20,
         1},
        {"repeated lines match as many as the screen shows",
         {{0, "x"}, {2, "x"}, {4, "x"}, {6, "y"}},
         {"x", "x", "y", "$"},
         80,
         3},
        {"lines from the middle of the stream, below what came before them",
         {{0, "two"}, {5, "$ echo three"}, {18, "three"}},
         {"$ echo one", "one", "$ echo two", "two", "$ echo three", "three", "$"},
         80,
         3,
         6},
        {"the same screen read from its top finds none",
         {{0, "two"}, {5, "$ echo three"}, {18, "three"}},
         {"$ echo one", "one", "$ echo two", "two", "$ echo three", "three", "$"},
         80,
         0},
        {"no more lines than the rows above the line being written",
         {{0, "x"}, {2, "x"}},
         {"x", "$"},
         80,
         1,
         1},
        {"a scrolled screen is found either way", numbered(1, 5000), rows_of(4978, 5000, {"$"}), 80, 23, 23},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(morv::read::lines_on_screen(c.lines, c.screen, c.cols, c.unfinished_row), c.on_screen);
    }
}

TEST(History, TheLineBeingWrittenStartsAboveTheCursorByTheRowsItWraps) {
    struct Case {
        const char* what;
        std::string current;
        int cursor_row, cols;
        std::size_t row;
    };
    const std::vector<Case> cases{
        {"nothing written yet", "", 6, 80, 6},
        {"a prompt", "$ ", 6, 80, 6},
        {"a prompt and a long command", "$ " + std::string(30, 'c'), 6, 20, 5},
        {"wrapped past the top", std::string(100, 'c'), 1, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(morv::read::unfinished_row({0, c.current}, c.cursor_row, c.cols), c.row);
    }
}

TEST(History, KeepsTheLastLinesBeforeTheScreen) {
    auto h = morv::read::history_above(numbered(1, 5000), rows_of(4978, 5000, {"$"}), 80, 10000);
    ASSERT_EQ(h.size(), 4977u);
    EXPECT_EQ(h.front().text, "L1");
    EXPECT_EQ(h.back().text, "L4977");
    h = morv::read::history_above(numbered(1, 5000), rows_of(4978, 5000, {"$"}), 80, 100);
    ASSERT_EQ(h.size(), 100u);
    EXPECT_EQ(h.front().text, "L4878");
    EXPECT_TRUE(morv::read::history_above(numbered(1, 50), {}, 80, 0).empty());
}

TEST(History, BytesScrollTheHistoryOffTheScreen) {
    EXPECT_EQ(morv::read::history_bytes({}, 24), "") << "no history: the screen is drawn as always";
    EXPECT_EQ(morv::read::history_bytes({{0, "a"}, {2, "b"}}, 4), "a\r\nb\r\n\n\n\n");
}

TEST(HistoryCache, RemembersEachSessionApart) {
    TempDir dir;
    HistoryCache cache((dir.path / "deep" / "history").string());
    SessionKey local{"", "", "demo"}, remote{"me@host", "", "demo"}, other_dir{"", "/tmp/x", "demo"};
    EXPECT_FALSE(cache.load(local));
    cache.store(local, {1234, false});
    cache.store(remote, {99, true});
    EXPECT_EQ(cache.load(local), (HistoryCache::Seen{1234, false}));
    EXPECT_EQ(cache.load(remote), (HistoryCache::Seen{99, true}));
    EXPECT_FALSE(cache.load(other_dir));
    cache.store(local, {5678, true});
    EXPECT_EQ(cache.load(local), (HistoryCache::Seen{5678, true}));
    // Nothing but one whole file per key is left behind.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(cache.dir())) {
        ++files;
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
    }
    EXPECT_EQ(files, 2u);
}

TEST(HistoryCache, ADamagedOrForeignFileReadsAsUnknown) {
    TempDir dir;
    HistoryCache cache(dir.path.string());
    SessionKey key{"", "", "demo"};
    cache.store(key, {42, false});
    auto file = std::filesystem::directory_iterator(dir.path)->path();
    using namespace std::string_literals;
    for (const std::string& text : {""s, "garbage"s, "x\0\0demo\0" "42 0\n"s, "\0\0demo\0" "4x 0\n"s,
                                    "\0\0demo\0" "42 0"s, "\0\0demo\0\n"s, "\0\0demo\0" "42 0\nmore\n"s,
                                    "\0\0demo\0" "42\n"s, "\0\0demo\0" "42 2\n"s, "\0\0demo\0" " 1\n"s}) {
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_FALSE(cache.load(key)) << text;
    }
    std::ofstream(file, std::ios::trunc) << "\0\0demo\0" "42 1\n"s;
    EXPECT_EQ(cache.load(key), (HistoryCache::Seen{42, true}));
}

TEST(HistoryCache, AnUnwritableCacheIsNoError) {
    HistoryCache none("");
    none.store({"", "", "demo"}, {1, false});
    EXPECT_FALSE(none.load({"", "", "demo"}));
    HistoryCache blocked("/proc/morv-no-such/history");
    blocked.store({"", "", "demo"}, {1, false});
    EXPECT_FALSE(blocked.load({"", "", "demo"}));
}

TEST(HistoryCache, LivesInTheUsersCacheDirectory) {
    std::string xdg = getenv("XDG_CACHE_HOME") ? getenv("XDG_CACHE_HOME") : "";
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    ::setenv("XDG_CACHE_HOME", "/c", 1);
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(HistoryCache::default_dir(), "/c/morv/history");
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    EXPECT_EQ(HistoryCache::default_dir(), "/h/.cache/morv/history");
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("HOME");
    EXPECT_EQ(HistoryCache::default_dir(), "");
    if (!xdg.empty()) ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}
