// morv reading what an agent can do from its hello reply: a real daemon's
// reply, and the replies of agents that name their features otherwise or not
// at all.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/wire/frame.h"
#include "morv/agent_link/agent_frames.h"
#include "support/agent_harness.h"

namespace {

using morv::link::AgentFeatures;

// The reply text as morv's decoder takes it off the wire.
morv::link::Frame decoded(std::string_view text) {
    std::string wire(4, '\0');
    morv::put_be32(reinterpret_cast<unsigned char*>(wire.data()), static_cast<std::uint32_t>(text.size()));
    wire += text;
    morv::link::FrameDecoder d;
    d.feed(wire.data(), wire.size());
    morv::link::Frame f;
    EXPECT_EQ(d.take(f), morv::link::FrameDecoder::Result::Frame) << text;
    return f;
}

}  // namespace

TEST(AgentFeatures, ARealDaemonsHelloNamesWhatItsBuildCanDo) {
    morv::test::AgentDaemon daemon;
    morv::test::Connection c = daemon.connect();
    AgentFeatures features = AgentFeatures::of(decoded(c.hello().text));
    for (const std::string& word : morv::test::agent_features()) EXPECT_TRUE(features.has(word)) << word;
    EXPECT_FALSE(features.has("nosuch"));
    EXPECT_FALSE(features.has("")) << "an empty word is never a feature";
}

TEST(AgentFeatures, RepliesThatNameNoneOrOddListsGiveOnlyTheWordsTheyName) {
    struct Case {
        const char* what;
        const char* reply;
        bool udp, tail;
    } cases[] = {
        {"an agent from before the member", R"({"op":"ok","version":2,"agent":"0.5","platform":"linux-x86_64","pid":9})",
         false, false},
        {"a build without the datagram link", R"({"op":"ok","features":["tail","upgrade"]})", false, true},
        {"a build with it", R"({"op":"ok","features":["tail","upgrade","udp"]})", true, true},
        {"an empty list", R"({"op":"ok","features":[]})", false, false},
        {"not a list", R"({"op":"ok","features":"udp tail"})", false, false},
        {"other things among the words", R"({"op":"ok","features":[1,null,{"udp":true},["tail"],"udp"]})", true,
         false},
        {"a word differing in case", R"({"op":"ok","features":["UDP","Tail"]})", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AgentFeatures f = AgentFeatures::of(decoded(c.reply));
        EXPECT_EQ(f.has("udp"), c.udp);
        EXPECT_EQ(f.has("tail"), c.tail);
    }
}
