// The typing kept for the next link: what goes out again depends on what
// the agent of the new link says it has, and on whether it says anything.
#include <gtest/gtest.h>

#include <optional>

#include "morv/agent_link/typed_input.h"

namespace morv::link {
namespace {

TEST(TypedInput, WhatTheNextLinkIsGiven) {
    struct Case {
        const char* label;
        std::optional<std::uint64_t> agent_has;  // the new link's reply "in"; nullopt: an agent without streams
        std::string resent;
        std::uint64_t kept_from;  // once the reply's "in" is acknowledged
    } cases[] = {
        // "abc" went out on the old link (1 acknowledged), "de" was typed while down.
        // The agent counts a link's bytes from the "inputAt" its attach named,
        // so everything kept goes again, what it has included, and it drops
        // what it has: a link that started at what the reply says would have
        // its first bytes taken for ones the agent had.
        {"the agent had part of what the old link carried", 2, "bcde", 2},
        {"the agent had none of it", 1, "bcde", 1},
        {"the agent had all of it", 3, "bcde", 3},
        {"an agent without streams: only what no link had", std::nullopt, "de", 3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        TypedInput t;
        ASSERT_TRUE(t.add("abc"));
        EXPECT_EQ(t.unsent(), "abc");
        t.mark_sent();
        t.acknowledge(1);
        ASSERT_TRUE(t.add("de"));
        EXPECT_EQ(t.unsent(), "de");
        const std::uint64_t input_at = t.kept_from();  // as the new link's attach names it
        t.relinked(k.agent_has.has_value());
        EXPECT_EQ(t.unsent(), k.resent);
        if (k.agent_has) {
            EXPECT_EQ(input_at + t.unsent().size(), t.end());
        }
        t.mark_sent();
        if (k.agent_has) t.acknowledge(*k.agent_has);
        EXPECT_EQ(t.kept_from(), k.kept_from);
        EXPECT_EQ(t.unsent(), "");
        t.acknowledge(t.end());
        EXPECT_EQ(t.kept(), 0u);
    }
}

TEST(TypedInput, StreamsOfTwoClientsAreNeverOne) {
    TypedInput a, b;
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.id().size(), 16u);
    EXPECT_EQ(a.id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(TypedInput, AFullKeepDropsTypingButKeepsWhatItHas) {
    TypedInput t;
    ASSERT_TRUE(t.add(std::string(TypedInput::kKeptLimit - 1, 'x')));
    EXPECT_FALSE(t.add("yz"));
    EXPECT_TRUE(t.add("y"));
    EXPECT_TRUE(t.full());
    EXPECT_EQ(t.end(), TypedInput::kKeptLimit);
    t.acknowledge(10);
    EXPECT_TRUE(t.add("z"));
}

}  // namespace
}  // namespace morv::link
