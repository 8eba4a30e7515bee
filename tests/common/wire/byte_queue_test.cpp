// ByteQueue growth and reuse, and buf_flush against real kernel buffers.
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/fd.h"
#include "common/wire/byte_queue.h"

namespace morv {
namespace {

// Neighbouring bytes differ, and the sequence repeats only after 251 bytes, which does not divide
// 4096, so a lost, moved or swapped block shows up in a comparison. It begins 0, 131, 11 for seed
// 0; another seed shifts the values, which tells one chunk from the next.
std::string pattern(std::size_t n, unsigned seed = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

struct GrowthCase {
    const char* name;
    // Runs parallel to capacities: entry i there is what the queue must have after append i here,
    // so both lists need the same length.
    std::vector<std::size_t> appends;
    std::vector<std::size_t> capacities;  // after each append
};
// GoogleTest finds this by argument lookup and prints the case's name for the parameter instead of
// its raw bytes.
void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class ByteQueueGrowth : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(ByteQueueGrowth, GrowsByTheRulesAndKeepsTheBytes) {
    const GrowthCase& c = GetParam();
    ByteQueue q;
    std::string all;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
        std::string chunk = pattern(c.appends[i], static_cast<unsigned>(i));
        buf_append(q, chunk.data(), chunk.size());
        all += chunk;
        EXPECT_EQ(q.capacity, c.capacities[i]) << "after append " << i;
    }
    // Nothing was consumed, so the pending bytes start at 0 and end at the sum of all appends.
    EXPECT_EQ(q.pos, 0u);
    ASSERT_EQ(q.end, all.size());
    // When nothing was appended the queue has allocated no block, and there is nothing to compare.
    if (!all.empty()) {
        EXPECT_EQ(std::memcmp(q.data.get(), all.data(), all.size()), 0);
    }
}

// Capacity starts at 4096 or 8192 and doubles until the bytes fit. A first append of 16385 goes
// 8192, 16384, 32768. For 4096 and then 8193, the total of 12289 takes the block from 4096 past
// 8192 to 16384. In the last case 100 and 3996 fill 4096 exactly, which must not grow it.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteQueueGrowth,
    ::testing::Values(GrowthCase{"nothing_appended_allocates_nothing", {0}, {0}},
                      GrowthCase{"small_first_block_4096", {100}, {4096}},
                      GrowthCase{"exactly_4096", {4096}, {4096}}, GrowthCase{"first_above_4096_is_8192", {4097}, {8192}},
                      GrowthCase{"5000_gives_8192", {5000}, {8192}},
                      GrowthCase{"large_first_doubles_from_8192", {16385}, {32768}},
                      GrowthCase{"block_doubles", {100, 4000}, {4096, 8192}},
                      GrowthCase{"block_doubles_until_it_suffices", {4096, 8193}, {4096, 16384}},
                      GrowthCase{"fits_without_growing", {100, 3996, 0}, {4096, 4096, 4096}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Two chunks of 3000 would need 6000 bytes, more than the block has. It stays at 4096 only because
// a queue with pos at end begins again at 0.
TEST(ByteQueue, DrainedQueueStartsOverAtItsHead) {
    ByteQueue q;
    std::string a = pattern(3000);
    buf_append(q, a.data(), a.size());
    q.pos = q.end;  // everything consumed
    std::string b = pattern(3000, 7);
    buf_append(q, b.data(), b.size());
    EXPECT_EQ(q.pos, 0u);
    EXPECT_EQ(q.end, b.size());
    EXPECT_EQ(q.capacity, 4096u) << "a drained queue is reused, not grown";
    EXPECT_EQ(std::string(q.head(), q.pending()), b);
}

TEST(ByteQueue, ConsumedBytesMakeRoomBeforeTheBlockGrows) {
    ByteQueue q;
    std::string a = pattern(4090);
    buf_append(q, a.data(), a.size());
    // 4090 and 10 more are 4100, too many for the block. With 50 consumed, 4040 are pending, and
    // moved to the front they leave room: 4050 in all.
    q.pos = 50;
    std::string b = pattern(10, 3);
    buf_append(q, b.data(), b.size());
    EXPECT_EQ(q.pos, 0u);
    EXPECT_EQ(q.end, 4050u);
    EXPECT_EQ(q.capacity, 4096u);
    EXPECT_EQ(std::string(q.head(), q.pending()), a.substr(50) + b);
}

TEST(ByteQueue, AReaderThatNeverQuiteCatchesUpKeepsTheBlockSmall) {
    // The shape of a slow client: every refill lands while a little is still pending.
    ByteQueue q;
    std::string chunk = pattern(3000);
    std::string expected_tail;
    for (int i = 0; i < 10000; ++i) {
        buf_append(q, chunk.data(), chunk.size());
        // Leaves 7 bytes every round, so the queue is never drained and cannot simply start over.
        // Some 30 MB pass through, yet at most 3007 bytes are pending at once; room has to come
        // from the consumed part.
        q.consume(q.pending() - 7);
    }
    EXPECT_LE(q.capacity, 8192u);
    EXPECT_EQ(std::string(q.head(), q.pending()), chunk.substr(chunk.size() - 7));
}

// ---- buf_flush on real descriptors ----

struct Channel {
    UniqueFd reader, writer;
};

// Both ends are non-blocking: the writer gets EAGAIN when the pipe is full, and drain stops when
// it is empty.
Channel make_pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    // A small pipe makes the writer meet EAGAIN early.
    ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    return {UniqueFd(p[0]), UniqueFd(p[1])};
}

Channel make_socketpair() {
    int s[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s), 0);
    return {UniqueFd(s[0]), UniqueFd(s[1])};
}

// Takes what is there now. An empty non-blocking descriptor, an end of file and an error all end
// the loop alike; on a blocking descriptor with its writer open it would hang.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    while (true) {
        ssize_t r = retry_eintr([&] { return ::read(fd, buf, sizeof buf); });
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

struct FlushCase {
    const char* name;
    // A function rather than a ready channel, so that each test opens descriptors of its own and
    // may close them.
    Channel (*make)();
};
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class BufFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(BufFlush, SmallQueueGoesOutWholeAndResets) {
    Channel ch = GetParam().make();
    ByteQueue q;
    std::string msg = pattern(100);
    buf_append(q, msg.data(), msg.size());
    ASSERT_TRUE(buf_flush(q, ch.writer.get()));
    // Both go back to zero, not merely to the same value, so the next append has the whole block.
    EXPECT_EQ(q.pos, 0u);
    EXPECT_EQ(q.end, 0u);
    EXPECT_EQ(drain(ch.reader.get()), msg);
}

TEST_P(BufFlush, FullBufferLeavesTheRestPendingInOrder) {
    Channel ch = GetParam().make();
    ByteQueue q;
    // 4 MiB, far more than the pipe holds, so the first flush must stop part of the way.
    std::string msg = pattern(4 << 20);
    buf_append(q, msg.data(), msg.size());
    ASSERT_TRUE(buf_flush(q, ch.writer.get())) << "EAGAIN is not a failure";
    ASSERT_GT(q.pending(), 0u) << "the kernel buffer should have filled";
    EXPECT_GT(q.pos, 0u);
    std::string got;
    int rounds = 0;
    // The bound keeps a flush that makes no progress from looping for ever. At 4096 bytes a round
    // the pipe needs about 1024 rounds, well below it.
    while (q.pending() > 0 && rounds++ < 100000) {
        got += drain(ch.reader.get());
        ASSERT_TRUE(buf_flush(q, ch.writer.get()));
    }
    // The last flush may empty the queue while its bytes still sit in the kernel, so one more
    // drain is needed before comparing.
    got += drain(ch.reader.get());
    EXPECT_EQ(q.pending(), 0u);
    EXPECT_EQ(q.end, 0u);
    EXPECT_TRUE(got == msg) << "bytes lost or reordered: got " << got.size() << " of " << msg.size();
}

TEST_P(BufFlush, ClosedPeerIsFailure) {
    ::signal(SIGPIPE, SIG_IGN);  // as the daemon has it
    Channel ch = GetParam().make();
    ch.reader.reset();
    ByteQueue q;
    buf_append(q, "x", 1);
    EXPECT_FALSE(buf_flush(q, ch.writer.get()));
    // The byte that could not be written stays in the queue; a failed flush must not count it as
    // consumed.
    EXPECT_EQ(q.pending(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, BufFlush,
                         ::testing::Values(FlushCase{"pipe", make_pipe}, FlushCase{"socketpair", make_socketpair}),
                         [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace morv
