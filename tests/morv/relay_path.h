// A relay between morv and an agent on this host, for the tests of what only
// a connection through a relay meets (a relay that dies, an agent out of
// reach for a while): a local `morv attach` talks to the daemon's socket
// itself, so these go through `--ssh` with an ssh command that runs the
// remote command here, as ssh would run it there.
#pragma once

#include <string>
#include <unistd.h>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

class LocalSsh {
public:
    LocalSsh() {
        // ssh [OPTIONS] -- HOST COMMAND: the command becomes this process,
        // so that the relay is morv's child, as ssh is.
        write_file(dir_ / "ssh",
                   "#!/bin/sh\n[ -e \"$0.cut\" ] && exit 255\nwhile [ \"$1\" != -- ]; do shift; done\nshift 2\n"
                   "eval \"exec $1\"\n",
                   0755);
    }
    // While cut, every new connection fails as ssh does when the host
    // cannot be reached; the ones up go on.
    void cut(bool on) const {
        if (on) {
            write_file(dir_ / "ssh.cut", "");
        } else {
            ::unlink((dir_ / "ssh.cut").c_str());
        }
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
