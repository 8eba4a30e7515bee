/*
 * Starts a shell in a daemon's session and types a sum whose result, 42, the echo of the typed
 * line cannot supply.
 */
#include <gtest/gtest.h>

#include "support/agent_harness.h"

using namespace morv::test;

TEST(Smoke, ShellSessionTypedIntoAndReadBack) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    Frame reply = c.attach({{"name", "smoke"}, {"new", true}, {"argv", {"/bin/sh"}}});
    ASSERT_EQ(reply.op(), "ok") << reply.text;
    c.send_input("echo $((6*7))\n");
    EXPECT_TRUE(c.wait_output("42"));
}
