// A run's claim on a session's shell, through the real daemon: one holder
// at a time, the others in line; a claim asked with "keep" outlives a
// connection that goes without leaving, for the same client's next one, a
// live upgrade included, and goes to the next in line when nobody comes back.
#include <gtest/gtest.h>

#include <string>

#include "support/agent_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

// A typing client of session "sh", with an input stream of its own.
struct Runner {
    Connection c;
    Frame reply;
    Runner(const AgentDaemon& d, const std::string& stream, bool create = false) : c(d.greeted()) {
        json a = {{"op", "attach"}, {"name", "sh"}, {"input", stream}, {"inputAt", 0}};
        if (create) {
            a["new"] = true;
            a["argv"] = {"/bin/sh"};
        }
        reply = c.attach(a);
        EXPECT_EQ(reply.op(), "ok") << reply.text;
    }
    // The answer to a request, past the output and state frames before it.
    Frame answer(const json& request) {
        c.send(request);
        while (auto f = c.read()) {
            if (f->op() == "claimed") told = true;
            if (f->op() == "ok" || f->op() == "error") return *f;
        }
        ADD_FAILURE() << "no answer to " << request.dump();
        return {};
    }
    // "claimed", "queued" or "refused".
    std::string claim(bool keep, bool now = false) {
        json r = {{"op", "claim"}};
        if (keep) r["keep"] = true;
        if (now) r["now"] = true;
        Frame f = answer(r);
        if (f.json.value("claimed", false)) return "claimed";
        if (f.json.value("queued", false)) return "queued";
        return f.op() == "ok" ? "refused" : f.text;
    }
    void leave() { answer({{"op", "detach"}}); }
    bool told_claimed(std::chrono::milliseconds within) {
        return told || c.expect_op("claimed", within).op() == "claimed";
    }
    bool told = false;  // pushed "claimed" seen while waiting for an answer
};

// Whether the shell is free now, as one more run with "now" finds it; it
// leaves at once, giving back what it got.
bool shell_free(const AgentDaemon& d) {
    Runner probe(d, "f00d");
    const bool free = probe.claim(false, true) == "claimed";
    probe.leave();
    return free;
}

TEST(Claim, AKeptClaimWaitsForItsClientsNextConnection) {
    AgentDaemon d;
    Runner first(d, "a1", true);
    ASSERT_EQ(first.claim(true), "claimed");
    Runner second(d, "b2");
    ASSERT_EQ(second.claim(true), "queued");

    // Gone without leaving: nobody else gets the shell meanwhile.
    first.c.close();
    ASSERT_TRUE(wait_until([&] { return !shell_free(d); }, 5s));
    Runner back(d, "a1");
    EXPECT_TRUE(back.reply.json.value("claimed", false)) << back.reply.text;
    EXPECT_FALSE(shell_free(d));
    // Its next connection before the daemon saw the last one go takes it
    // over too.
    Runner again(d, "a1");
    EXPECT_TRUE(again.reply.json.value("claimed", false)) << again.reply.text;
    back.c.close();
    EXPECT_FALSE(shell_free(d));
    EXPECT_EQ(again.claim(true), "claimed") << "asking again changes nothing";
    // Left for good: the next in line has it.
    again.leave();
    EXPECT_TRUE(second.told_claimed(5s));
}

// A claim kept for a run that is away keeps other clients from giving the
// shell morv's hooks too: their stages would be typed into its prompt.
TEST(Claim, AKeptClaimKeepsTheHooksOutOfTheShell) {
    AgentDaemon d;
    Runner first(d, "a1", true);
    ASSERT_EQ(first.claim(true), "claimed");
    first.c.close();
    auto attached = [&] {
        Frame r = d.greeted().request({{"op", "list"}});
        for (const auto& s : r.json["sessions"])
            if (s["name"] == "sh") return s.value("attached", true);
        return true;
    };
    ASSERT_TRUE(wait_until([&] { return !attached(); }, 5s)) << "the daemon did not see the run go";
    Runner other(d, "b2");
    Frame f = other.answer({{"op", "hooks"}});
    EXPECT_EQ(f.op(), "error") << f.text;
    EXPECT_EQ(f.json.value("message", ""), "another morv run has the shell");
}

TEST(Claim, AClaimWithoutKeepGoesWithItsConnectionAndAKeptOneInTime) {
    AgentDaemon d;
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "not kept");
        Runner first(d, keep ? "c3" : "c4", !keep);
        ASSERT_EQ(first.claim(keep), "claimed");
        Runner second(d, "d5");
        ASSERT_EQ(second.claim(false), "queued");
        first.c.close();
        // Kept, it waits its 10 s for a client that never comes back.
        EXPECT_TRUE(second.told_claimed(keep ? 30s : 5s));
        Runner late(d, keep ? "c3" : "c4");
        EXPECT_FALSE(late.reply.json.value("claimed", false)) << late.reply.text;
        second.leave();
    }
}

TEST(Claim, AKeptClaimCrossesALiveUpgrade) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    AgentDaemon d;
    TempDir files;
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent-next");
    Runner first(d, "e6", true);
    ASSERT_EQ(first.claim(true), "claimed");
    first.c.close();
    ASSERT_TRUE(wait_until([&] { return !shell_free(d); }, 5s));
    Connection asker = d.greeted();
    Frame up = asker.request({{"op", "upgrade"}, {"path", next}}, 30s);
    ASSERT_EQ(up.op(), "ok") << up.text;
    EXPECT_FALSE(shell_free(d));
    Runner back(d, "e6");
    EXPECT_TRUE(back.reply.json.value("claimed", false)) << back.reply.text;
}

}  // namespace
}  // namespace morv::test
