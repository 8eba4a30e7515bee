// What `morv capture` prints of a screen it was given.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "morv/read/capture.h"

using morv::read::ScreenCapture;

namespace {

// A screen with two blank rows at the end and a title holding a byte that is not UTF-8. The
// history stays empty, so a test that needs one adds it.
ScreenCapture sample() {
    ScreenCapture c;
    c.name = "demo";
    c.cols = 80;
    c.rows = 4;
    c.cursor_row = 1;
    c.cursor_col = 2;
    c.title = "vim \xff";  // whatever bytes the program sent
    c.alternate = true;
    c.lines = {"first", "$ x", "", ""};
    return c;
}

}  // namespace

TEST(Capture, TextIsOneLinePerRowWithoutTheBlankEnd) {
    ScreenCapture c = sample();
    EXPECT_EQ(morv::read::capture_text(c), "first\n$ x\n");
    // Only the blank end is dropped: the empty history line has text after it, so it stays as an
    // empty line between "old 1" and "first".
    c.history = {{0, "old 1"}, {6, ""}};
    EXPECT_EQ(morv::read::capture_text(c), "old 1\n\nfirst\n$ x\n");
    c.lines = {"", ""};
    c.history.clear();
    EXPECT_EQ(morv::read::capture_text(c), "") << "a blank screen prints nothing";
}

TEST(Capture, JsonHasEveryMember) {
    ScreenCapture c = sample();
    std::string text = morv::read::capture_json(c, false);
    ASSERT_TRUE(text.ends_with("}\n"));
    auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["name"], "demo");
    EXPECT_EQ(j["cols"], 80);
    EXPECT_EQ(j["rows"], 4);
    EXPECT_EQ(j["cursor"], (nlohmann::json{{"row", 1}, {"col", 2}}));
    EXPECT_EQ(j["title"], "vim \xef\xbf\xbd") << "bytes that are not UTF-8 replaced";
    EXPECT_EQ(j["alternate"], true);
    EXPECT_EQ(j["lines"], (nlohmann::json{"first", "$ x", "", ""})) << "every row, blank ones too";
    EXPECT_FALSE(j.contains("history"));
    // Order is checked in the text itself, since the parsed object sorts its keys and would hide a
    // change.
    EXPECT_LT(text.find("\"name\""), text.find("\"cols\"")) << "members in the documented order";
    EXPECT_LT(text.find("\"alternate\""), text.find("\"lines\""));

    // History goes in front of the screen rows and "history" says how many entries came from it: 1
    // here, then the 4 rows.
    c.history = {{0, "old"}};
    j = nlohmann::json::parse(morv::read::capture_json(c, true));
    EXPECT_EQ(j["history"], 1);
    EXPECT_EQ(j["lines"], (nlohmann::json{"old", "first", "$ x", "", ""}));
}
