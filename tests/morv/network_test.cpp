// morv attach to a host at the far end of a real network link (a network
// namespace of the test's own, reached through a real sshd there), which
// the test cuts and heals: every key typed reaches the session once and in
// order, whatever the link did meanwhile.
#include <gtest/gtest.h>

#include "support/agent_harness.h"
#include "support/far_host.h"
#include "support/pty_fixture.h"

using namespace morv::test;

namespace {

void expect_attached(PtyProcess& p) {
    ASSERT_TRUE(wait_until([&] {
        p.pump();
        return p.raw() || !p.running();
    }, 30s)) << p.screen();
    ASSERT_TRUE(p.raw()) << p.screen();
}

// The lines a session printed for the keys it got, in the order it printed them.
std::vector<std::string> got_lines(const std::string& screen) {
    std::vector<std::string> out;
    for (std::size_t at = screen.find("got:"); at != std::string::npos; at = screen.find("got:", at + 1))
        out.push_back(screen.substr(at + 4, screen.find_first_of("\r\n\x1b", at) - at - 4));
    return out;
}

constexpr const char* kKeyEcho = "stty -echo; echo ready; while read l; do echo \"got:$l\"; done";

}  // namespace

// A key typed just after the link went silent rides the connection that is
// then given up; one typed while the client reconnects has no connection at
// all. Both must reach the session, once, before what is typed after.
TEST(ClientNetwork, KeysTypedIntoACutReachTheSessionOnceAndInOrder) {
    FarHost far;
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    PtyProcess p = far.attach("keys", kKeyEcho);
    expect_attached(p);
    ASSERT_TRUE(p.wait_for("ready", 30s)) << p.screen();
    p.type("a\r");
    ASSERT_TRUE(p.wait_for("got:a", 30s)) << p.screen();

    ASSERT_TRUE(far.net.cut()) << far.net.why_not();
    p.type("b\r");
    const std::string notice = "[connection lost; reconnecting...]";
    ASSERT_TRUE(p.wait_for(notice, 60s)) << p.screen();
    const std::size_t mark = p.screen().rfind(notice);
    p.type("c\r");
    ASSERT_TRUE(far.net.heal()) << far.net.why_not();
    ASSERT_TRUE(p.wait_for("\x1b[?25h", 60s, mark)) << "no repaint";
    p.type("d\r");
    ASSERT_TRUE(p.wait_for("got:d", 30s, mark)) << p.screen().substr(mark);
    // What the session printed, as its log keeps it (the screen has a repaint too).
    EXPECT_EQ(got_lines(read_file(far.daemon->sessions_dir() + "/keys.log")),
              (std::vector<std::string>{"a", "b", "c", "d"}))
        << p.screen();
    p.type("\x1c");
    EXPECT_EQ(p.wait(10s), 0);
}
