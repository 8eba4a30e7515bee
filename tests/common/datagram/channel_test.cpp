// The datagram channel between two ends on a simulated path of the test's
// own (a clock and a list of datagrams in flight): the stream arrives whole
// and in order through loss, and nothing but an authentic, new datagram of
// the other side changes anything.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "common/datagram/channel.h"

namespace morv::datagram {
namespace {

using Bytes = std::vector<unsigned char>;

// Both ends share one key and one simulated millisecond clock that run() alone moves, so a minute
// of traffic needs no waiting. Losses are drawn from a generator with a fixed seed. The sent_by
// lists keep lost datagrams too, for later checks and replays.
struct Path {
    Key key{};
    Channel agent, client;
    std::uint64_t now = 1000;
    std::mt19937 rng{7};
    double loss = 0;
    ByteQueue at_agent, at_client;
    std::vector<Bytes> sent_by_agent, sent_by_client;
    struct InFlight {
        std::uint64_t at;
        bool to_client;
        Bytes bytes;
    };
    // Sorted by arrival without any sorting: the delay is the same 20 ms for every datagram and
    // now does not go back. With varying delays, run() would have to look past the front.
    std::deque<InFlight> flight;

    Path() {
        EXPECT_TRUE(fresh_key(key));
        agent = Channel(Side::Agent, key);
        client = Channel(Side::Client, key);
    }
    // Each end sends what it has due; what is not lost arrives 20 ms later.
    void run(std::uint64_t ms) {
        std::uniform_real_distribution<double> coin(0, 1);
        // The end is exclusive: run(100) from 1000 serves 1000 to 1099 and leaves now at 1100. A
        // datagram sent at 1090 is due at 1110, so it stays in flight until the next run.
        for (const std::uint64_t end = now + ms; now < end; ++now) {
            for (bool from_agent : {true, false}) {
                Channel& ch = from_agent ? agent : client;
                Bytes out(kMaxDatagram);
                // A size of 0 means nothing more is due now. The buffer was cut to the datagram's
                // size, so it must be brought back to kMaxDatagram before next() is asked again.
                while (std::size_t n = ch.next(now, out)) {
                    out.resize(n);
                    (from_agent ? sent_by_agent : sent_by_client).push_back(out);
                    // The coin lies in [0, 1), so a loss of 0 drops nothing and 0.2 drops about
                    // one in five.
                    if (coin(rng) >= loss) flight.push_back({now + 20, from_agent, out});
                    out.assign(kMaxDatagram, 0);
                }
            }
            while (!flight.empty() && flight.front().at <= now) {
                bool newest = false;
                InFlight f = std::move(flight.front());
                flight.pop_front();
                // The path neither alters nor repeats a datagram, so a refusal here is a failure
                // of the channel.
                if (f.to_client)
                    EXPECT_TRUE(client.receive(f.bytes, now, at_client, newest));
                else
                    EXPECT_TRUE(agent.receive(f.bytes, now, at_agent, newest));
            }
        }
    }
};

// The lines all differ, so a lost, repeated or swapped piece changes the text.
std::string numbered(int lines) {
    std::string s;
    for (int i = 1; i <= lines; ++i) s += std::to_string(i) + "\n";
    return s;
}

TEST(DatagramChannel, TheStreamArrivesWholeAndInOrderThroughLoss) {
    if (!available()) GTEST_SKIP() << "built without libsodium";
    for (double loss : {0.0, 0.05, 0.2}) {
        SCOPED_TRACE("loss " + std::to_string(loss));
        Path p;
        p.loss = loss;
        // That is 348894 bytes towards the client and 13893 towards the agent.
        const std::string out = numbered(60000), typed = numbered(3000);
        ByteQueue to_agent_out, to_client_in;
        buf_append(to_agent_out, out.data(), out.size());
        buf_append(to_client_in, typed.data(), typed.size());
        // At most 600 rounds of 100 ms, a simulated minute, so a stalled stream ends in a failed
        // comparison and not in an endless loop. Each round offers again whatever the channels
        // have left in the queues.
        for (int round = 0; round < 600 && (p.at_client.pending() < out.size() || p.at_agent.pending() < typed.size());
             ++round) {
            p.agent.queue_from(to_agent_out);
            p.client.queue_from(to_client_in);
            p.run(100);
        }
        // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not both long
        // texts.
        EXPECT_TRUE(std::string(p.at_client.head(), p.at_client.pending()) == out) << p.at_client.pending();
        EXPECT_TRUE(std::string(p.at_agent.head(), p.at_agent.pending()) == typed) << p.at_agent.pending();
        p.run(3000);
        EXPECT_TRUE(p.agent.settled());
        EXPECT_TRUE(p.client.settled());
        for (const Bytes& d : p.sent_by_agent) EXPECT_LE(d.size(), kMaxDatagram);
        // The round trip is measured: the path's 40 ms and a little holding.
        EXPECT_GE(p.agent.srtt(), 35u);
        EXPECT_LE(p.agent.srtt(), 80u);
    }
}

TEST(DatagramChannel, OnlyAnAuthenticNewDatagramOfTheOtherSideCounts) {
    if (!available()) GTEST_SKIP() << "built without libsodium";
    Path p;
    p.client.queue("hello", 5);
    p.run(100);
    ASSERT_EQ(std::string(p.at_agent.head(), p.at_agent.pending()), "hello");
    ASSERT_FALSE(p.sent_by_client.empty());
    const Bytes first = p.sent_by_client.front();
    Key other{};
    ASSERT_TRUE(fresh_key(other));
    Channel stranger(Side::Client, other);
    stranger.queue("evil", 4);
    Bytes forged(kMaxDatagram);
    // next() fills the buffer before resize() cuts it to the size returned.
    forged.resize(stranger.next(p.now, forged));
    Bytes flipped = first;
    flipped[flipped.size() / 2] ^= 1;
    Bytes renumbered = first;
    renumbered[7] ^= 0x40;
    std::mt19937 rng(3);
    Bytes noise(300);
    for (auto& b : noise) b = static_cast<unsigned char>(rng());
    struct Case {
        const char* label;
        Bytes bytes;
    } cases[] = {
        {"a replay", first},
        {"another key", forged},
        {"a flipped bit", flipped},
        {"another sequence number", renumbered},
        {"cut short", Bytes(first.begin(), first.begin() + 30)},
        {"empty", {}},
        {"noise", noise},
        {"the agent's own, sent back", p.sent_by_agent.front()},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        ByteQueue in;
        // Starts as true, so the check below shows that a refusal sets it to false.
        bool newest = true;
        const std::uint64_t heard = p.agent.last_heard();
        EXPECT_FALSE(p.agent.receive(k.bytes, p.now + 1, in, newest));
        EXPECT_FALSE(newest);
        EXPECT_EQ(in.pending(), 0u);
        EXPECT_EQ(p.agent.last_heard(), heard);
        // A refused datagram must not draw a reply either. The same agent takes the cases in turn,
        // so a change left behind by one could also show in the next.
        Bytes out(kMaxDatagram);
        EXPECT_EQ(p.agent.next(p.now + 1, out), 0u) << "answered";
    }
}

}  // namespace
}  // namespace morv::datagram
