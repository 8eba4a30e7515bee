// The client's frame decoder fed the way a pipe delivers bytes: split
// anywhere, several frames at once, payloads behind their headers, and the
// texts the agent really writes (names and labels byte for byte, long ones
// cut at a byte limit).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/frame.h"
#include "morv/agent_link/agent_frames.h"

namespace morv::link {

namespace {

std::string frame(std::string_view text, std::string_view payload = {}) {
    std::string out(4, '\0');
    morv::put_be32(reinterpret_cast<unsigned char*>(out.data()), static_cast<std::uint32_t>(text.size()));
    out += text;
    out += payload;
    return out;
}

// Feeds bytes in pieces of step and takes every frame; stops at the first
// Bad, which is then the last result.
struct Taken {
    std::vector<Frame> frames;
    FrameDecoder::Result last = FrameDecoder::Result::NeedMore;
};
Taken take_all(std::string_view bytes, std::size_t step) {
    FrameDecoder d;
    Taken t;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        auto piece = bytes.substr(at, step);
        d.feed(piece.data(), piece.size());
        for (;;) {
            Frame f;
            t.last = d.take(f);
            if (t.last == FrameDecoder::Result::Bad) return t;
            if (t.last == FrameDecoder::Result::NeedMore) break;
            t.frames.push_back(std::move(f));
        }
    }
    return t;
}

}  // namespace

TEST(FrameDecoder, FramesSplitAnywhereComeOutWholeWithTheirPayloads) {
    std::string stream = frame(R"({"op":"ok","from":7,"exited":true,"base":0})") +
                         frame(R"({"op":"data","n":5})", "hello") + frame(R"({"op":"data","n":0})") +
                         frame(R"({"op":"state","program":[{"exe":"/bin/sleep","argv":["sleep","9"]}]})") +
                         frame(R"({"op":"data","n":3})", std::string("\0\xff\n", 3));
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(step);
        Taken t = take_all(stream, step);
        EXPECT_EQ(t.last, FrameDecoder::Result::NeedMore);
        ASSERT_EQ(t.frames.size(), 5u);
        EXPECT_EQ(t.frames[0].op(), "ok");
        EXPECT_EQ(t.frames[0].num("from"), 7);
        EXPECT_TRUE(t.frames[0].flag("exited"));
        EXPECT_EQ(t.frames[1].payload, "hello");
        EXPECT_EQ(t.frames[2].payload, "");
        const Json* program = t.frames[3].get("program");
        ASSERT_TRUE(program && program->is_array());
        EXPECT_EQ((*program)[0]["argv"][1], "9");
        EXPECT_EQ(t.frames[4].payload, std::string("\0\xff\n", 3));
    }
}

TEST(FrameDecoder, MembersReadAsTheAgentMeansThem) {
    Taken t = take_all(frame(R"({"op":"state","t":true,"f":false,"big":18446744073709551615,"neg":-3,)"
                             R"("half":2.5,"s":"x","n":null,"arr":[1]})"),
                       1);
    ASSERT_EQ(t.frames.size(), 1u);
    const Frame& f = t.frames[0];
    EXPECT_EQ(f.num("t"), 1);
    EXPECT_EQ(f.num("f"), 0);
    EXPECT_EQ(f.num("big"), std::numeric_limits<std::int64_t>::max()) << "saturated, not wrapped";
    EXPECT_EQ(f.num("neg"), -3);
    EXPECT_EQ(f.num("half"), 2);
    EXPECT_EQ(f.num("s", -1), -1);
    EXPECT_EQ(f.num("n", -1), -1);
    EXPECT_EQ(f.num("missing", 9), 9);
    EXPECT_EQ(f.str("s"), "x");
    EXPECT_EQ(f.str("t"), "");
    EXPECT_EQ(f.str("arr"), "");
}

// A label or path is not always UTF-8, and a long one is cut at a byte
// limit, maybe inside a character: the frame is still read, with the broken
// bytes shown as U+FFFD, and the stream goes on.
TEST(FrameDecoder, TextsThatAreNotUtf8DoNotBreakTheStream) {
    std::string cut = "\xc3\xa9t\xc3";  // "été" cut inside its last character
    std::string stream = frame("{\"op\":\"state\",\"label\":\"" + cut + "\",\"cwd\":\"/tmp/\xe9\"}") +
                         frame(R"({"op":"ok"})");
    Taken t = take_all(stream, 2);
    ASSERT_EQ(t.frames.size(), 2u);
    EXPECT_EQ(t.frames[0].str("label"), "\xc3\xa9t\xef\xbf\xbd");
    EXPECT_EQ(t.frames[0].str("cwd"), "/tmp/\xef\xbf\xbd");
    EXPECT_EQ(t.frames[1].op(), "ok");

    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"plain", "plain"},
             {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
             {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},          // overlong
             {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
             {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
             {"a\x80z", "a\xef\xbf\xbdz"},
         }) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(valid_utf8(c.in), c.out);
    }
}

TEST(FrameDecoder, AStreamThatCannotBeFollowedIsBad) {
    std::string huge(4, '\0');
    morv::put_be32(reinterpret_cast<unsigned char*>(huge.data()), static_cast<std::uint32_t>(morv::kMaxFrameText + 1));
    const std::vector<std::string> streams{
        std::string(4, '\0'),  // no text
        huge,
        frame("[1,2]"),
        frame("\"op\""),
        frame(R"({"op":"ok")"),
        frame(R"({"op":"data"})"),
        frame(R"({"op":"data","n":-1})"),
        frame(R"({"op":"data","n":"5"})", "hello"),
        frame(R"({"op":"data","n":16777217})"),
        frame(R"({"op":"ok"} trailing)"),
        // Nesting deep enough to exhaust a recursive reader's stack.
        frame(std::string(200000, '[') + std::string(200000, ']')),
    };
    for (std::size_t i = 0; i < streams.size(); ++i) {
        SCOPED_TRACE(i);
        Taken t = take_all(streams[i] + frame(R"({"op":"ok"})"), 4096);
        EXPECT_EQ(t.last, FrameDecoder::Result::Bad);
        EXPECT_TRUE(t.frames.empty());
    }
    // Deep nesting inside an object is a frame like any other.
    Taken deep = take_all(frame("{\"op\":\"x\",\"d\":" + std::string(100000, '[') + std::string(100000, ']') + "}"), 65536);
    ASSERT_EQ(deep.frames.size(), 1u);
    EXPECT_EQ(deep.frames[0].op(), "x");
}

}  // namespace morv::link
