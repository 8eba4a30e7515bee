// A host at the far end of a network link of the test's own (NetLink): its
// sshd and its daemon in this test's state directory, both inside the far
// namespace, so the daemon's own sockets are there too; and morv attach to
// it through that sshd, as a person at this terminal runs it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/agent_harness.h"
#include "support/net_fixture.h"
#include "support/pty_fixture.h"
#include "support/ssh_fixture.h"

namespace morv::test {

struct FarHost {
    // delay_ms: held that long each way on the link (0: a plain pair).
    explicit FarHost(int delay_ms = 0);
    ~FarHost();

    // morv attach --ssh to the far host, of a new session running script
    // under /bin/sh; options go before the session's name.
    PtyProcess attach(const std::string& name, const std::string& script,
                      const std::vector<std::string>& options = {}) const;

    NetLink net;
    std::unique_ptr<AgentDaemon> daemon;
    std::unique_ptr<SshServer> server;
    TempDir bin;
    std::string why_not;  // empty once everything is up
};

}  // namespace morv::test
