// The daemon's datagram link, spoken by a client of the test's own over real
// UDP on this host: the same frames as over a socket, answers only ever to
// authentic datagrams, and always to where the newest of them came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "session_support.h"
#include "support/datagram_client.h"

using namespace morv::test;

namespace {

#define SKIP_WITHOUT_DATAGRAMS(client)                                                                      \
    do {                                                                                                   \
        if (!(client).ok() && (client).reply().value("message", "") == "this agent has no datagram link") \
            GTEST_SKIP() << "this agent is built without the datagram link";                              \
        ASSERT_TRUE((client).ok()) << (client).reply().dump();                                            \
    } while (0)

// A client attached over datagrams to a new session running cat, which has
// printed "ready".
void attach_cat(DatagramClient& c, const std::string& name) {
    ASSERT_EQ(c.request({{"op", "hello"}}).op(), "ok");
    Frame r = c.request(new_session(name, raw_sh("printf ready; cat"), {{"op", "attach"}, {"input", "ab"}, {"inputAt", 0}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    ASSERT_TRUE(c.wait_output("ready"));
}

}  // namespace

TEST(DatagramLink, CarriesASessionAndFollowsTheClientToANewAddress) {
    AgentDaemon d;
    Connection over = d.greeted();
    DatagramClient c(over);
    SKIP_WITHOUT_DATAGRAMS(c);
    EXPECT_EQ(c.reply()["key"].get<std::string>().size(), 64u);
    // Not over ssh: there is no address to name.
    EXPECT_EQ(c.reply()["address"], "");
    attach_cat(c, "udp");
    c.send_input("one;");
    ASSERT_TRUE(c.wait_output("one;"));

    // From another source port: the agent answers there, and no more at the old one.
    UdpSocket old_place = c.move();
    c.send_input("two;");
    ASSERT_TRUE(c.wait_output("two;")) << c.output();
    EXPECT_EQ(c.output(), "readyone;two;");
    c.pump(300ms);
    EXPECT_TRUE(old_place.received_within(200ms).empty());
    wait_for_log_write(d);
    EXPECT_EQ(read_file(log_path(d, "udp")), "readyone;two;");
}

// Datagrams that are not the client's own, new and whole: from a stranger's
// socket, noise, cut-off and altered copies, replays of everything the
// client sent. None gets an answer, none changes the session or moves the
// link away from the client.
TEST(DatagramLink, HostileDatagramsChangeNothingAndGetNoAnswer) {
    AgentDaemon d;
    Connection over = d.greeted();
    DatagramClient c(over);
    SKIP_WITHOUT_DATAGRAMS(c);
    attach_cat(c, "hostile");
    c.send_input("typed;");
    ASSERT_TRUE(c.wait_output("typed;"));
    c.pump(100ms);

    UdpSocket attacker;
    std::mt19937 rng(11);
    std::vector<Datagram> hostile;
    for (std::size_t n : {0, 1, 8, 24, 40, 41, 200, 1200, 1500}) {
        Datagram noise(n);
        for (auto& b : noise) b = static_cast<unsigned char>(rng());
        hostile.push_back(noise);
    }
    for (const Datagram& sent : c.sent()) {
        if (sent.size() < 16) continue;
        hostile.push_back(sent);                                                   // a replay
        hostile.push_back(Datagram(sent.begin(), sent.begin() + sent.size() / 2));  // cut short
        Datagram flipped = sent;
        flipped[sent.size() - 1] = static_cast<unsigned char>(flipped[sent.size() - 1] ^ 0x80);
        hostile.push_back(flipped);
        Datagram renumbered = sent;
        renumbered[7] = static_cast<unsigned char>(renumbered[7] + 100);
        hostile.push_back(renumbered);
    }
    for (const Datagram& h : hostile) attacker.send_to(c.port(), h);
    EXPECT_TRUE(attacker.received_within(500ms).empty()) << "the port answered a datagram it could not have trusted";

    // The client goes on where it was; the session got its typing once.
    c.send_input("after;");
    ASSERT_TRUE(c.wait_output("after;")) << c.output();
    EXPECT_EQ(c.output(), "readytyped;after;");
    wait_for_log_write(d);
    EXPECT_EQ(read_file(log_path(d, "hostile")), "readytyped;after;");
}

TEST(DatagramLink, PortsComeFromTheRangeAndRunOut) {
    // One port: the first link takes it, the next finds none.
    const int port = 61000 + static_cast<int>(::getpid() % 3000);
    AgentDaemon d({"MORV_UDP_PORTS=" + std::to_string(port)});
    Connection over = d.greeted();
    DatagramClient first(over);
    SKIP_WITHOUT_DATAGRAMS(first);
    EXPECT_EQ(first.port(), port);
    DatagramClient second(over);
    EXPECT_FALSE(second.ok());
    EXPECT_EQ(second.reply().value("message", ""), "no UDP port free in MORV_UDP_PORTS");
}

// A live upgrade while a datagram client reads a numbered stream: the new
// image goes on with the same port, key and sequence numbers (the client
// refuses a number it has seen, so a repeated one would stop the stream),
// and the stream goes on byte for byte.
TEST(DatagramLink, ALiveUpgradeKeepsTheLinkAndTheStream) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    AgentDaemon d;
    TempDir files;
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent-next");
    Connection over = d.greeted();
    DatagramClient c(over);
    SKIP_WITHOUT_DATAGRAMS(c);
    ASSERT_EQ(c.request({{"op", "hello"}}).op(), "ok");
    const std::string script = "i=0; while :; do i=$((i+1)); echo \"line $i\"; sleep 0.01; done";
    ASSERT_EQ(c.request(new_session("stream", {"sh", "-c", script}, {{"op", "attach"}})).op(), "ok");
    ASSERT_TRUE(c.wait_output("line 20\r\n"));

    Frame up = over.request({{"op", "upgrade"}, {"path", next}}, 30s);
    ASSERT_EQ(up.op(), "ok") << up.text;
    ASSERT_EQ(up.json.value("pid", -1), d.pid());
    const std::size_t at_upgrade = c.output().size();
    const std::size_t numbers_before = c.received_numbers().size();
    int last = 0;
    std::string want;
    while (want.size() < at_upgrade) want += "line " + std::to_string(++last) + "\r\n";
    const std::string more = "line " + std::to_string(last + 100) + "\r\n";
    ASSERT_TRUE(c.wait_output(more, 20s)) << c.output().substr(at_upgrade);
    while (want.size() < c.output().size()) want += "line " + std::to_string(++last) + "\r\n";
    EXPECT_TRUE(want.compare(0, c.output().size(), c.output()) == 0) << c.output();
    // Every number after the upgrade is one the old image never used: the
    // nonce of a key never comes twice.
    const auto& numbers = c.received_numbers();
    ASSERT_GT(numbers_before, 0u);
    const std::uint64_t highest_before = *std::max_element(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(numbers_before));
    for (std::size_t i = numbers_before; i < numbers.size(); ++i) EXPECT_GT(numbers[i], highest_before) << i;
    EXPECT_EQ(c.request({{"op", "endAll"}}).op(), "ok");
}
