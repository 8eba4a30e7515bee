// The stages that give a running shell the hooks, as the daemon types and
// reads them: the second stage is one line of text whatever the shell, and the marks of an install are taken only while one is under way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/daemon/command_record.h"
#include "agent/daemon/hook_stage.h"

namespace morv {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

TEST(HookStage, TheSecondStageIsOneLineOfText) {
    for (HookKind kind : {HookKind::none, HookKind::bash, HookKind::zsh, HookKind::posix}) {
        SCOPED_TRACE(static_cast<int>(kind));
        const std::string stage = hook_stage_two(kind, kKey, 2);
        EXPECT_EQ(stage.find('\n'), stage.size() - 1);
        for (char c : stage.substr(0, stage.size() - 1)) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << stage;
        EXPECT_NE(stage.find(kKey), std::string::npos);
    }
    // The first stage holds nothing secret: it is echoed.
    EXPECT_EQ(std::string(hook_stage_one()).find("morv="), std::string::npos);
}

struct Seen : CommandSink {
    std::vector<HookKind> taken;
    int ready = 0;
    void command_started(const CommandEntry&) override {}
    void command_ended(const CommandEntry&) override {}
    void command_moved(const CommandEntry&) override {}
    void phase_changed(ShellPhase, std::uint64_t) override {}
    void hooks_taken(HookKind kind) override { taken.push_back(kind); }
    void stage_ready() override { ++ready; }
};

std::string feed(ShellMarks& m, const std::string& bytes, Seen& seen) {
    std::string out;
    std::vector<MarkEvent> events;
    scan_marks(m, bytes, out, events);
    follow_marks(m, out, events, 0, 1000, seen);
    return out;
}

TEST(HookStage, TheReadyMarkCountsOnlyWhileAnInstallWaitsForIt) {
    ShellMarks m;
    m.key.assign(kKey);
    Seen seen;
    // Output that prints it while nothing waits is output.
    EXPECT_EQ(feed(m, std::string(kReadyMark) + "x", seen), std::string(kReadyMark) + "x");
    EXPECT_EQ(seen.ready, 0);
    m.expect_ready = true;
    const std::string cut = std::string(kReadyMark);
    EXPECT_EQ(feed(m, cut.substr(0, 5), seen), "");
    EXPECT_EQ(feed(m, cut.substr(5) + "after", seen), "after");
    EXPECT_EQ(seen.ready, 1);
    EXPECT_FALSE(m.expect_ready);
    EXPECT_EQ(feed(m, std::string(kReadyMark), seen), std::string(kReadyMark));
    EXPECT_EQ(seen.ready, 1);
}

TEST(HookStage, APromptMarkNamesTheHooksTakenOnlyWithTheKey) {
    ShellMarks m;
    m.key.assign(kKey);
    Seen seen;
    const std::string forged = "\x1b]133;A;morv=ffffffffffffffffffffffffffffffff;hooks=zsh\x07";
    EXPECT_EQ(feed(m, forged, seen), forged);
    EXPECT_TRUE(seen.taken.empty());
    EXPECT_EQ(m.hooks, HookKind::none);
    EXPECT_EQ(feed(m, "\x1b]133;A;morv=" + kKey + ";hooks=sh\x07", seen), "\x1b]133;A\x07");
    ASSERT_EQ(seen.taken.size(), 1u);
    EXPECT_EQ(seen.taken[0], HookKind::posix);
    EXPECT_EQ(m.hooks, HookKind::posix);
}

}  // namespace
}  // namespace morv
