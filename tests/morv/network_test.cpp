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

std::string session_log(const FarHost& far, const std::string& name) {
    return read_file(far.daemon->sessions_dir() + "/" + name + ".log");
}

// The got-lines of a session's log once it has at least n of them (or at the
// deadline). A live block reaches an attached client before the log, so the
// log may still be a block behind what the screen shows.
std::vector<std::string> logged_lines(const FarHost& far, const std::string& name, std::size_t n) {
    wait_until([&] { return got_lines(session_log(far, name)).size() >= n; }, 10s);
    return got_lines(session_log(far, name));
}

constexpr const char* kKeyEcho = "stty -echo; echo ready; while read l; do echo \"got:$l\"; done";

}  // namespace

// A key typed just after the link went silent rides the connection that is
// then given up; one typed while the client reconnects has no connection at
// all. Both must reach the session, once, before what is typed after.
TEST(ClientNetwork, KeysTypedIntoACutReachTheSessionOnceAndInOrder) {
    FarHost far;
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    PtyProcess p = far.attach("keys", kKeyEcho, {"--link", "ssh"});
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
    EXPECT_EQ(logged_lines(far, "keys", 4), (std::vector<std::string>{"a", "b", "c", "d"})) << p.screen();
    p.type("\x1c");
    EXPECT_EQ(p.wait(10s), 0);
}

// The datagram link: once it has proved itself the ssh connection is gone,
// and a cut is only a pause. Keys typed into it, and the output of a flood
// that runs through it, arrive once and in order after the heal, without a
// notice, a repaint or a new ssh connection.
TEST(ClientNetwork, OverDatagramsACutIsAPauseAndNothingIsLostOrDoubled) {
    FarHost far;
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    constexpr int kLines = 3000;
    const std::string script = "stty -echo; echo ready; read go; i=0; while [ $i -lt " + std::to_string(kLines) +
                               " ]; do i=$((i+1)); echo n$i; case $i in *00) sleep 0.05;; esac; done; "
                               "while read l; do echo \"got:$l\"; done";
    PtyProcess p = far.attach("flood", script, {"--link", "udp"});
    expect_attached(p);
    ASSERT_TRUE(p.wait_for("ready", 30s)) << p.screen();
    const int connections = far.server->accepted();
    p.type("go\r");
    ASSERT_TRUE(p.wait_for("n300\r\n", 30s)) << p.screen();
    ASSERT_TRUE(far.net.cut()) << far.net.why_not();
    p.type("a\r");
    p.type("b\r");
    // The far side goes on meanwhile: its output waits in its log.
    ASSERT_TRUE(wait_until([&] { return session_log(far, "flood").find("n1000\r\n") != std::string::npos; }, 30s));
    ASSERT_TRUE(far.net.heal()) << far.net.why_not();
    ASSERT_TRUE(p.wait_for("got:b", 60s)) << p.screen();
    p.type("c\r");
    ASSERT_TRUE(p.wait_for("got:c", 30s)) << p.screen();
    EXPECT_EQ(logged_lines(far, "flood", 3), (std::vector<std::string>{"a", "b", "c"}));
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += "n" + std::to_string(i) + "\r\n";
    const std::string screen = p.screen();
    const auto first = screen.find("n1\r\n");
    ASSERT_NE(first, std::string::npos) << screen;
    EXPECT_TRUE(screen.compare(first, expected.size(), expected) == 0) << screen.substr(first, 2000);
    EXPECT_EQ(screen.find("[connection lost"), std::string::npos);
    EXPECT_EQ(far.server->accepted(), connections) << "a new ssh connection";
    p.type("\x1c");
    EXPECT_EQ(p.wait(10s), 0);
}

// The near end moves to another address (the old one gone): the agent
// answers the first datagram from the new one, and the session goes on.
TEST(ClientNetwork, OverDatagramsTheSessionFollowsTheClientToANewAddress) {
    FarHost far;
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    PtyProcess p = far.attach("roam", kKeyEcho, {"--link", "udp"});
    expect_attached(p);
    ASSERT_TRUE(p.wait_for("ready", 30s)) << p.screen();
    p.type("a\r");
    ASSERT_TRUE(p.wait_for("got:a", 30s)) << p.screen();
    const int connections = far.server->accepted();
    ASSERT_TRUE(far.net.move_near()) << far.net.why_not();
    p.type("b\r");
    ASSERT_TRUE(p.wait_for("got:b", 30s)) << p.screen();
    EXPECT_EQ(logged_lines(far, "roam", 2), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(far.server->accepted(), connections) << "a new ssh connection";
    p.type("\x1c");
    EXPECT_EQ(p.wait(10s), 0);
}

// UDP blocked on the way: the session works over ssh, and says so once.
TEST(ClientNetwork, WithUdpBlockedTheSessionStaysOnSshAndSaysSo) {
    FarHost far;
    if (!far.why_not.empty()) GTEST_SKIP() << far.why_not;
    ASSERT_TRUE(far.net.block_udp()) << far.net.why_not();
    PtyProcess p = far.attach("blocked", kKeyEcho);
    expect_attached(p);
    ASSERT_TRUE(p.wait_for("ready", 30s)) << p.screen();
    ASSERT_TRUE(p.wait_for("; staying on ssh]", 10s)) << p.screen();
    p.type("a\r");
    ASSERT_TRUE(p.wait_for("got:a", 30s)) << p.screen();
    const std::string screen = p.screen();
    EXPECT_EQ(screen.find("staying on ssh"), screen.rfind("staying on ssh")) << "said once";
    p.type("\x1c");
    EXPECT_EQ(p.wait(10s), 0);
}
