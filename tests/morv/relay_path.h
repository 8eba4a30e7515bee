// A relay between morv and an agent on this host, for the tests of what only
// a connection through a relay meets (a relay that dies, an agent out of
// reach for a while): a local `morv attach` talks to the daemon's socket
// itself, so these go through `--ssh` with an ssh command that runs the
// remote command here, as ssh would run it there.
#pragma once

#include <string>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

class LocalSsh {
public:
    LocalSsh() {
        // ssh [OPTIONS] -- HOST COMMAND: the command becomes this process,
        // so that the relay is morv's child, as ssh is.
        write_file(dir_ / "ssh", "#!/bin/sh\nwhile [ \"$1\" != -- ]; do shift; done\nshift 2\neval \"exec $1\"\n", 0755);
    }
    // For morv's environment.
    std::string env() const { return "MORV_SSH=" + dir_ / "ssh"; }
    // morv's words for the host and the agent to run there.
    std::vector<std::string> args(const std::string& agent = agent_binary()) const {
        return {"--ssh", "here", "--agent", agent};
    }
    std::string words(const std::string& agent = agent_binary()) const { return "--ssh here --agent '" + agent + "'"; }

private:
    TempDir dir_;
};

}  // namespace morv::test
