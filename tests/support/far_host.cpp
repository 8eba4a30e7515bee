/*
 * Puts a daemon and an sshd into the far namespace of a network link and runs the client against
 * them. The constructor works in order, link first, then daemon, sshd and agent script, and
 * returns early with a reason in why_not when the link or sshd is not running.
 */
#include "support/far_host.h"

namespace morv::test {

FarHost::FarHost(int delay_ms) : net(delay_ms) {
    if (!net.running()) {
        why_not = net.why_not();
        return;
    }
    // in_far with an empty argv gives only the "ip netns exec" prefix, which serves as the
    // launcher.
    daemon = std::make_unique<AgentDaemon>(std::vector<std::string>{}, true, "", net.in_far({}));
    server = std::make_unique<SshServer>(std::vector<std::string>{}, SshPlace{net.in_far({}), net.far_address()});
    if (!server->running()) {
        why_not = "sshd cannot be started there: " + server->why_not();
        return;
    }
    // The script carries the state directory itself, so the agent finds this daemon whatever
    // environment sshd gives it.
    write_file(bin / "agent",
               "#!/bin/sh\nexec env MORV_AGENT_DIR='" + daemon->state_dir() + "' " + agent_shell_command() + " \"$@\"\n",
               0755);
}

FarHost::~FarHost() {
    // Whatever a test left cut, the far end's sessions end over a live link.
    if (net.running()) net.heal();
}

// Uses server and daemon unchecked, so call it only while why_not is empty.
PtyProcess FarHost::attach(const std::string& name, const std::string& script,
                           const std::vector<std::string>& options) const {
    std::vector<std::string> argv{client_binary(), "attach", "--ssh", net.far_address(), "--agent", bin / "agent"};
    for (const auto& o : server->client_options()) argv.push_back("--ssh-option=" + o);
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {name, "--", "/bin/sh", "-c", script});
    return PtyProcess::spawn(argv, {"MORV_AGENT_DIR=" + daemon->state_dir(),
                                    "XDG_CACHE_HOME=" + daemon->state_dir() + "/cache", "TERM=xterm",
                                    path_with_client()});
}

}  // namespace morv::test
