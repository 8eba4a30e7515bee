// The stable path of the user's ssh agent: a symbolic link in the state
// directory that every relay started with a live agent points at that agent.
// Sessions get the link, not the socket of the connection that created them,
// so ssh and git inside them keep working after that connection has gone and
// a new one has come with its own forwarded agent.
#pragma once

#include "common/base/text.h"

namespace morv {

// Where the link lives: "ssh-agent.sock" in the state directory, or a short
// name under /tmp when that path would be too long for a socket address.
void ssh_agent_link_path(FixedText<1100>& out) noexcept;

// The relay's part: when SSH_AUTH_SOCK names a socket that answers, the link
// is pointed at it, replaced in one rename so that a program connecting
// meanwhile finds either the old agent or the new one, never nothing.
void point_ssh_agent_link() noexcept;

// The daemon's part: whether the link is ours and leads to an agent that
// answers now. Never blocks.
bool ssh_agent_link_live() noexcept;

}  // namespace morv
