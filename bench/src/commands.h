// Commands run one after another in a shell session by a program that wants
// each one's output and exit status back: `morv run` against the best tmux
// script for the same job (send-keys, wait-for on a channel the command
// signals, capture-pane).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace bench {

struct CommandFigures {
    std::vector<double> ms;     // per command, start of the first step to the result read back
    int exact = 0;              // results whose output and status were exactly right
    double big_s = 0;           // the command printing many lines
    long big_missing = 0;       // of its lines, those not read back exactly
    double slow_s = -1;         // many lines to a reader that sleeps first; -1: not measured
    long slow_missing = 0;      // of its lines, those not read back exactly
};

// One way of running commands in a shell session and reading each one's
// output and status back. The two take turns command by command, so that
// load from elsewhere falls on both alike.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::string name() const = 0;
    // Runs "echo N" and tells whether the output and status came back exactly.
    virtual bool echo(int n) = 0;
    // Runs "seq 1 lines"; the lines of it not read back.
    virtual long seq(long lines) = 0;
    // The same into a reader that takes nothing for sleep_s seconds, then
    // everything; -1 where the runner cannot stream output to a reader.
    virtual long slow_seq(long lines, int sleep_s) { (void)lines, (void)sleep_s; return -1; }
};

// The command line of one morv command with this agent.
std::vector<std::string> morv_command(const std::string& client, const std::string& agent, const std::string& command,
                                      const std::vector<std::string>& rest);

std::unique_ptr<CommandRunner> morv_runner(const std::string& client, const std::string& agent, const TempDir& dir);
std::unique_ptr<CommandRunner> tmux_runner(const TempDir& dir);

class SlowLink;
class FarSsh;

// The same through ssh to the far host of a delayed link, each step a new
// process on the near side, as a script there runs it.
struct FarHost {
    const SlowLink& link;
    const FarSsh& ssh;
    const TempDir& dir;  // the near side's home, runtime and state directories
};
// How `morv run --ssh` reaches the far host.
enum class MorvSsh {
    shared,       // its own shared ssh connection, the default
    each,         // MORV_SSH_PERSIST=0: a new ssh for every command
    user_master,  // MORV_SSH_PERSIST=0 and an ssh ControlMaster in its --ssh-options, as a user's ssh set-up gives
};
std::unique_ptr<CommandRunner> morv_ssh_runner(const std::string& client, const FarHost& far, MorvSsh how);
// The tmux script with each step an ssh through one ssh ControlMaster;
// one_session: all three steps in one ssh instead.
std::unique_ptr<CommandRunner> tmux_ssh_runner(const FarHost& far, bool one_session);

}  // namespace bench
