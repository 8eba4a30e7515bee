// The parts of the loop for a session shown on this terminal that decide on
// their own: the named timers and the detach key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/view/detach_key.h"
#include "morv/view/session_view.h"
#include "morv/view/timers.h"

namespace morv::view {

TEST(LoopTimers, FireOnceWhenDueEarliestFirst) {
    Timers t;
    std::vector<std::string> fired;
    auto a = t.add("a", [&] { fired.push_back("a"); });
    auto b = t.add("b", [&] { fired.push_back("b"); });
    auto c = t.add("c", [&] { fired.push_back("c"); });
    EXPECT_EQ(t.timeout(1000, 60000), -1) << "nothing armed sleeps without limit";
    t.at(a, 1300);
    t.at(b, 1100);
    t.at(c, 5000);
    EXPECT_EQ(t.timeout(1000, 60000), 100);
    EXPECT_EQ(t.timeout(1000, 50), 50);
    EXPECT_EQ(t.timeout(2000, 60000), 0) << "an overdue timer wakes at once";
    t.at(b, 1200);  // moved, not added twice
    t.fire_due(1250);
    EXPECT_EQ(fired, (std::vector<std::string>{"b"}));
    EXPECT_FALSE(t.armed(b));
    t.fire_due(1400);
    t.fire_due(1400);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
    t.cancel(c);
    t.fire_due(9000);
    EXPECT_EQ(fired, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(t.next(), std::nullopt);
}

TEST(LoopTimers, CallbacksRearmingOrCancellingDoNotRunTheRoundForever) {
    Timers t;
    int again = 0, other = 0;
    Timers::Id self = 0, victim = 0;
    self = t.add("again", [&] {
        ++again;
        t.at(self, 0);  // due at once, yet only next round
        t.cancel(victim);
    });
    victim = t.add("victim", [&] { ++other; });
    t.at(self, 10);
    t.at(victim, 20);
    t.fire_due(100);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(other, 0) << "cancelled by an earlier timer of the same round";
    EXPECT_TRUE(t.armed(self));
    t.fire_due(100);
    EXPECT_EQ(again, 2);
}

TEST(DetachKeyReading, PassesTypingAndDetachesAtOnce) {
    constexpr char k = 0x1c;
    struct Case {
        std::vector<std::string> feeds;  // the keys as they arrive, read after read
        std::string passed;              // what reaches the program, in order
        bool detach;                     // the last feed means detach
        bool held;                       // a Ctrl-V waits afterwards
        unsigned char key = k;
    };
    const std::string K(1, k), V(1, '\x16');
    const std::vector<Case> cases{
        {{"abc"}, "abc", false, false},
        {{"ab" + K}, "ab", true, false},
        {{K + "x"}, "", true, false},
        {{"a" + K + "xyz"}, "a", true, false},
        {{V + K}, K, false, false},
        {{V, K, "z"}, K + "z", false, false},
        {{V + K + K}, K, true, false},
        {{"a" + V}, "a", false, true},
        {{V + "x"}, V + "x", false, false},
        {{V + V + K}, V + K, false, false},
        {{V, V}, V, false, true},
        {{""}, "", false, false},
        // Ctrl-V as the detach key: no literal-next.
        {{"a" + V}, "a", true, false, 0x16},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const auto& f : c.feeds) trace += "[" + f + "]";
        SCOPED_TRACE(testing::PrintToString(trace));
        DetachKey d(c.key);
        std::string passed;
        bool detach = false;
        for (const auto& f : c.feeds) detach = d.feed(f, [&](std::string_view typed) { passed += typed; });
        EXPECT_EQ(passed, c.passed);
        EXPECT_EQ(detach, c.detach);
        EXPECT_EQ(d.pressed(), c.held);
        d.release([&](std::string_view typed) { passed += typed; });
        EXPECT_EQ(passed, c.passed + (c.held ? V : std::string()));
    }
}

TEST(DetachKeyReading, ParsesTheWaysOfNamingAKey) {
    struct Case {
        std::string text;
        std::optional<unsigned char> key;
    };
    for (const Case& c : std::vector<Case>{{"^\\", 0x1c},
                                           {"^a", 0x01},
                                           {"^A", 0x01},
                                           {"^?", 0x7f},
                                           {"^@", 0x00},
                                           {"^_", 0x1f},
                                           {"x", 'x'},
                                           {"^", '^'},
                                           {"", std::nullopt},
                                           {"^^^", std::nullopt},
                                           {"^1", std::nullopt},
                                           {"ab", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_detach_key(c.text), c.key);
    }
}

// The view times a held Ctrl-V: armed by it, dropped by what settles it,
// timed afresh for a later one; the detach key itself needs no timing.
TEST(DetachKeyReading, TheViewTimesOnlyAHeldCtrlV) {
    SessionView view(1024, 0x1c);
    auto pass = [](std::string_view) {};
    auto waiting = [&] { return view.timers().next().has_value(); };
    EXPECT_FALSE(view.read_detach_key("ab", pass));
    EXPECT_FALSE(waiting());
    EXPECT_FALSE(view.read_detach_key("\x16", pass));
    ASSERT_TRUE(waiting());
    auto first = *view.timers().next();
    EXPECT_FALSE(view.read_detach_key("\x1c", pass));
    EXPECT_FALSE(waiting()) << "the Ctrl-V is settled";
    EXPECT_FALSE(view.read_detach_key("\x16", pass));
    ASSERT_TRUE(waiting());
    EXPECT_GE(*view.timers().next(), first);
    EXPECT_FALSE(view.read_detach_key("q", pass));
    EXPECT_FALSE(waiting());
    EXPECT_TRUE(view.read_detach_key("\x1c", pass));
    EXPECT_FALSE(waiting()) << "a detach needs no timing";
}

}  // namespace morv::view
