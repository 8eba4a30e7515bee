// Events in stream order: state reports and what the output itself says,
// each once, however the reports and the output interleave or repeat.
#include <gtest/gtest.h>

#include "morv/read/events.h"

using morv::read::Event;
using morv::read::EventTracker;
using morv::read::SessionState;

namespace {

// Taking empties the tracker, so each call shows just the events that came due since the last one.
std::vector<std::string> lines(EventTracker& t) {
    std::vector<std::string> out;
    for (const Event& e : t.take()) out.push_back(e.line());
    return out;
}

// A report that holds once size bytes of the stream have gone by; by default it is idle with no
// program.
SessionState at(std::uint64_t size, bool busy = false, nlohmann::json program = nlohmann::json::array()) {
    SessionState s;
    s.size = size;
    s.busy = busy;
    s.program = std::move(program);
    return s;
}

}  // namespace

TEST(Events, StateAndOutputInStreamOrder) {
    EventTracker t(0);
    t.state(at(0));
    EXPECT_EQ(lines(t), (std::vector<std::string>{"{\"event\":\"idle\",\"offset\":0}\n"}));

    // A report can arrive before the output it follows: it waits for it.
    nlohmann::json sleep = nlohmann::json::array({{{"pid", 7}, {"argv", {"sleep", "9"}}}});
    t.state(at(10, true, sleep));
    EXPECT_TRUE(lines(t).empty());
    t.output("abc\a");  // a bell at 3, before the report at 10
    EXPECT_EQ(lines(t), (std::vector<std::string>{"{\"event\":\"bell\",\"offset\":3}\n"}));
    // The title sequence is 6 bytes, so it starts at 4 and ends at 10, where the held busy report
    // comes due. The x is byte 10 and the bell byte 11. The BEL that closes the title is part of
    // the sequence and gives no bell event.
    t.output("\x1b]2;T\a" "x\a");  // 4..10, then a bell at 11, after it
    EXPECT_EQ(lines(t), (std::vector<std::string>{
                            "{\"event\":\"title\",\"offset\":4,\"title\":\"T\"}\n",
                            "{\"event\":\"busy\",\"offset\":10,\"program\":[{\"argv\":[\"sleep\",\"9\"],\"pid\":7}]}\n",
                            "{\"event\":\"bell\",\"offset\":11}\n",
                        }));
}

TEST(Events, OnlyChangesGiveEvents) {
    EventTracker t(0);
    SessionState s = at(0);
    t.state(s);
    t.take();
    t.state(s);  // the same report again, as after a reconnect
    // Two titles of 9 bytes and a mark of 8 bring the offset to 26. The second title repeats the
    // first and the mark changes nothing, so one event comes out.
    t.output("\x1b]0;same\a\x1b]0;same\a\x1b]133;A\a");
    EXPECT_EQ(lines(t), (std::vector<std::string>{"{\"event\":\"title\",\"offset\":0,\"title\":\"same\"}\n"}));

    // With the size at the current offset the reports are due at once. Both are given before
    // anything is taken, and the short-lived change still shows as on, then off.
    s.size = t.offset();
    s.password = true;
    s.ports = {8080};
    t.state(s);
    s.ports = {};
    s.password = false;
    t.state(s);
    EXPECT_EQ(lines(t), (std::vector<std::string>{
                            "{\"event\":\"password\",\"offset\":26,\"on\":true}\n",
                            "{\"event\":\"ports\",\"offset\":26,\"ports\":[8080]}\n",
                            "{\"event\":\"password\",\"offset\":26,\"on\":false}\n",
                            "{\"event\":\"ports\",\"offset\":26,\"ports\":[]}\n",
                        }));

    // Another program while busy is another busy event.
    t.state(at(26, true, {{{"pid", 1}}}));
    // The repeat of pid 1 is silent, so three reports give two events.
    t.state(at(26, true, {{{"pid", 1}}}));
    t.state(at(26, true, {{{"pid", 2}}}));
    EXPECT_EQ(lines(t).size(), 2u);
}

TEST(Events, ExitIsTheLastEvent) {
    // Offsets count from the starting 100, so the four bytes sent below put the bell at 103 and
    // end at 104, where the exit is due.
    EventTracker t(100);
    SessionState s = at(100, true);
    t.state(s);
    // The session is still marked busy in this report, yet an idle event comes out ahead of the
    // exit.
    s.exited = true;
    s.status = 3;
    s.size = 104;
    t.state(s);
    EXPECT_EQ(lines(t).size(), 1u) << "the exit waits for the output before it";
    t.output("bye\a");
    EXPECT_EQ(lines(t), (std::vector<std::string>{
                            "{\"event\":\"bell\",\"offset\":103}\n",
                            "{\"event\":\"idle\",\"offset\":104}\n",
                            "{\"event\":\"exit\",\"offset\":104,\"status\":3}\n",
                        }));
    EXPECT_TRUE(t.ended());
    t.output("\a");
    t.state(s);
    EXPECT_TRUE(lines(t).empty()) << "nothing after the exit";
}

TEST(Events, HeldEventsAreGivenOutOnFlushOrSkip) {
    EventTracker t(0);
    t.state(at(50));
    // No output reaches 50, but moving the offset to 60 passes it, which releases the held report.
    t.skip_to(60);
    EXPECT_EQ(lines(t).size(), 1u) << "output skipped past a report";
    t.state(at(90, true));
    // The report at 90 is still ahead of offset 60; flushing gives it out without waiting for
    // those bytes.
    t.flush();
    EXPECT_EQ(lines(t).size(), 1u);
}
