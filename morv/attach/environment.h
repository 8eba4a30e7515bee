// The environment a session that morv creates starts with.
#pragma once

#include <string>
#include <vector>

namespace morv::attach {

struct CreationEnvironment {
    std::vector<std::string> items;  // NAME=value, as the agent's "env" takes them
    bool whole = false;              // the items are all of it ("clearEnv")
};

// On this host, morv's own environment, all of it, as a new shell would get
// it, but for the outer tmux's TMUX and TMUX_PANE: the session outlives that
// pane and is no part of it. Over ssh only what describes this terminal and
// its language (TERM, COLORTERM, LANG, LANGUAGE, LC_*), over the far host's own.
CreationEnvironment creation_environment(bool local);

}  // namespace morv::attach
