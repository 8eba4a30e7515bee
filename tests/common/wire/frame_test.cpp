// Frames as the wire carries them: the length prefix, the queued forms the
// daemon builds, and the blocking reader and writer of the client commands.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base/fd.h"
#include "common/wire/frame.h"

namespace morv {
namespace {

// Splits a queue's pending bytes into the frame texts it holds.
std::vector<std::string> frames_in(const ByteQueue& q) {
    std::vector<std::string> out;
    // A view into the queue: nothing is consumed, and it holds only as long as the queue is not
    // changed.
    std::string_view rest(q.head(), q.pending());
    while (!rest.empty()) {
        EXPECT_GE(rest.size(), 4u) << "partial length prefix";
        // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a
        // value. The break keeps the length from being read past the end.
        if (rest.size() < 4) break;
        std::uint32_t n = get_be32(reinterpret_cast<const unsigned char*>(rest.data()));
        EXPECT_GE(rest.size(), 4u + n) << "frame cut short";
        if (rest.size() < 4u + n) break;
        out.emplace_back(rest.substr(4, n));
        // Length and text go together: a text of 27 bytes moves the view on by 31.
        rest.remove_prefix(4u + n);
    }
    return out;
}

TEST(FrameLength, BigEndianBothWays) {
    // In 0x01020304 the four bytes all differ, so any wrong order shows.
    struct {
        std::uint32_t value;
        unsigned char bytes[4];
    } cases[] = {
        {0, {0, 0, 0, 0}},
        {27, {0x00, 0x00, 0x00, 0x1B}},
        {0x01020304, {1, 2, 3, 4}},
        {1048576, {0x00, 0x10, 0x00, 0x00}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        unsigned char out[4] = {};
        put_be32(out, c.value);
        // Each direction is checked against fixed bytes. A mere round trip would pass if both
        // functions had the same wrong order.
        EXPECT_EQ(std::memcmp(out, c.bytes, 4), 0) << c.value;
        EXPECT_EQ(get_be32(c.bytes), c.value);
    }
}

TEST(SendFrame, PrefixIsTheTextLengthMostSignificantFirst) {
    ByteQueue q;
    ASSERT_TRUE(send_frame(q, "{\"op\":\"ok\",\"version\":%d}", 12345));
    const std::string text = R"({"op":"ok","version":12345})";
    ASSERT_EQ(text.size(), 27u);
    ASSERT_EQ(q.pending(), 31u);
    // The length 4 is given because the literal starts with a NUL and would otherwise make an
    // empty string.
    EXPECT_EQ(std::string(q.head(), 4), std::string("\x00\x00\x00\x1B", 4));
    EXPECT_EQ(std::string(q.head() + 4, 27), text);
}

TEST(SendFrame, PaneSizedTextIsCarriedWhole) {
    // The pane API's answers escape a result of up to 16384 bytes; such a frame
    // must arrive as one readable JSON object, not cut at 4095 bytes.
    std::string result(16384, 'r');
    ByteQueue q;
    ASSERT_TRUE(send_frame(q, "{\"op\":\"apiReply\",\"id\":%d,\"ok\":true,\"result\":\"%s\"}", 7, result.c_str()));
    auto texts = frames_in(q);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_GT(texts[0].size(), 16384u);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception.
    auto j = nlohmann::json::parse(texts[0], nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << "the peer cannot read a cut frame";
    EXPECT_EQ(j["result"], result);
}

TEST(SendFrame, TextBeyondTheBufferIsRefusedNotCut) {
    // One byte of the buffer goes to the terminating NUL. The text around the letters takes 8
    // bytes, so kFormatBuffer - 9 letters just fit, and one more makes a text as long as the
    // buffer itself.
    const std::size_t most = kFormatBuffer - 1;
    const std::size_t overhead = std::strlen(R"({"s":""})");
    ByteQueue q;
    std::string fits(most - overhead, 'a');
    ASSERT_TRUE(send_frame(q, "{\"s\":\"%s\"}", fits.c_str()));
    auto texts = frames_in(q);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), most);

    // A fresh queue, so that a pending size of 0 shows that not even a prefix was left behind.
    ByteQueue r;
    std::string too_long(most - overhead + 1, 'a');
    EXPECT_FALSE(send_frame(r, "{\"s\":\"%s\"}", too_long.c_str()));
    EXPECT_EQ(r.pending(), 0u) << "nothing queued rather than a frame the peer cannot parse";
}

TEST(SendError, MessageIsEscapedAndBounded) {
    // The expected text is the message after JSON decoding, which is why the second case reads the
    // same on both sides. Each quote takes two bytes when escaped, so 300 of them need 600 and are
    // cut.
    struct {
        std::string message;
        std::string expected;
    } cases[] = {
        {"frame too long", "frame too long"},
        {"say \"hi\"\n\\", "say \"hi\"\n\\"},
        // 511 bytes of escapes hold 255 whole \" pieces and never half of one.
        {std::string(300, '"'), std::string(255, '"')},
    };
    for (const auto& c : cases) {
        ByteQueue q;
        send_error(q, c.message);
        auto texts = frames_in(q);
        ASSERT_EQ(texts.size(), 1u);
        auto j = nlohmann::json::parse(texts[0], nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << texts[0];
        EXPECT_EQ(j["op"], "error");
        EXPECT_EQ(j["message"], c.expected);
    }
}

TEST(QueueFrames, TextsAndDataFramesFollowEachOtherIntact) {
    ByteQueue q;
    // Built with its length, as it holds a NUL and a byte that is not UTF-8. The queue must go by
    // the size and leave the content alone.
    std::string odd("a\0b\xff", 4);
    queue_frame_text(q, odd);
    std::string payload(65536, 'p');
    payload[0] = '\0';
    queue_data_frame(q, payload.data(), payload.size());
    // A data frame that says where it starts, at the largest offset there is.
    queue_data_frame(q, "xy", 2, {UINT64_MAX, std::nullopt});
    // ... and how much of the receiver's typing the terminal had, both at their largest.
    queue_data_frame(q, "z", 1, {UINT64_MAX, UINT64_MAX});
    send_frame(q, "{\"op\":\"ok\"}");

    std::string_view rest(q.head(), q.pending());
    // Takes one prefixed text off the front. The raw bytes behind a data frame have no prefix of
    // their own, so the test has to remove them itself before the next call; otherwise they would
    // be read as a length.
    auto next_text = [&] {
        std::uint32_t n = get_be32(reinterpret_cast<const unsigned char*>(rest.data()));
        std::string t(rest.substr(4, n));
        rest.remove_prefix(4u + n);
        return t;
    };
    EXPECT_EQ(next_text(), odd) << "queued as it is, NUL included";
    // n counts the raw bytes that follow the text; the length prefix covers the JSON text alone.
    EXPECT_EQ(next_text(), R"({"op":"data","n":65536})");
    EXPECT_EQ(rest.substr(0, payload.size()), payload);
    rest.remove_prefix(payload.size());
    // The largest offset would come out as -1 if it were printed as a signed number.
    EXPECT_EQ(next_text(), R"({"op":"data","n":2,"from":18446744073709551615})");
    EXPECT_EQ(rest.substr(0, 2), "xy");
    rest.remove_prefix(2);
    EXPECT_EQ(next_text(), R"({"op":"data","n":1,"from":18446744073709551615,"in":18446744073709551615})");
    EXPECT_EQ(rest.substr(0, 1), "z");
    rest.remove_prefix(1);
    EXPECT_EQ(next_text(), R"({"op":"ok"})");
    EXPECT_TRUE(rest.empty());
}

// ---- blocking transfer over a socketpair ----

struct Pair {
    UniqueFd a, b;
    Pair() {
        int s[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
        a.reset(s[0]);
        b.reset(s[1]);
    }
};

TEST(BlockingFrames, RoundTripOfEverySize) {
    // From an empty text, which is a bare prefix of zero, up to the largest one allowed.
    const std::vector<std::string> texts = {"", "{}", R"({"op":"hello","version":1})", std::string(70000, 'x'),
                                            std::string(kMaxFrameText, 'y')};
    for (const std::string& text : texts) {
        Pair p;
        // Written from a thread, since the larger texts may not fit in the socket buffer until the
        // reader takes some.
        std::thread writer([&] { EXPECT_TRUE(write_frame(p.a.get(), text)); });
        auto got = read_frame(p.b.get());
        // Joined before the ASSERT, which returns from the test on failure: destroying a thread
        // that is still joinable ends the whole program.
        writer.join();
        ASSERT_TRUE(got.has_value()) << text.size();
        EXPECT_TRUE(*got == text) << "size " << text.size();
    }
}

TEST(BlockingFrames, WriterStopsAtTheFirstNul) {
    Pair p;
    ASSERT_TRUE(write_frame(p.a.get(), std::string_view("ab\0cd", 5)));
    // Closed before reading, so the second read meets the end of the stream instead of waiting.
    // Bytes sent from behind the NUL would still turn up there.
    p.a.reset();
    auto got = read_frame(p.b.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "ab");
    EXPECT_FALSE(read_frame(p.b.get())) << "nothing behind the text";
}

TEST(BlockingFrames, OverlongLengthFailsWithoutReadingFurther) {
    Pair p;
    unsigned char len[4];
    put_be32(len, kMaxFrameText + 1);
    ASSERT_TRUE(write_all(p.a.get(), len, 4));
    ASSERT_TRUE(write_all(p.a.get(), "tail", 4));
    EXPECT_FALSE(read_frame(p.b.get()));
    char rest[4];
    // These bytes are still in the stream, so the failed read took exactly the four of the length.
    ASSERT_TRUE(read_exact(p.b.get(), rest, 4));
    EXPECT_EQ(std::string(rest, 4), "tail");
}

TEST(BlockingFrames, EndOfFileInsideAFrameFails) {
    // All three give the same empty result: read_frame does not tell an end between frames from
    // one inside a frame.
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"nothing", ""},
        {"half a length", std::string("\x00\x00", 2)},
        {"short body", std::string("\x00\x00\x00\x05", 4) + "abc"},
    };
    for (const auto& c : cases) {
        Pair p;
        ASSERT_TRUE(write_all(p.a.get(), c.bytes.data(), c.bytes.size()));
        p.a.reset();
        EXPECT_FALSE(read_frame(p.b.get())) << c.name;
    }
}

TEST(BlockingFrames, WriteToAGonePeerFailsInsteadOfKillingTheCaller) {
    ::signal(SIGPIPE, SIG_DFL);  // the api command's disposition
    Pair p;
    p.b.reset();
    // The default action of SIGPIPE ends the process, so merely getting a result here shows that
    // the write raised no such signal.
    EXPECT_FALSE(write_frame(p.a.get(), R"({"op":"hello"})"));
}

TEST(BlockingFrames, WriteAllStillWritesToPipes) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    // A pipe is not a socket, and send() on it fails with ENOTSOCK, so the writer cannot rely on
    // socket calls alone. The six bytes fit in the pipe, so no second thread is needed.
    ASSERT_TRUE(write_frame(w.get(), "{}"));
    w.reset();
    auto got = read_frame(r.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "{}");
}

}  // namespace
}  // namespace morv
