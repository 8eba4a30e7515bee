// The byte stream to the agent: on this host the daemon's socket itself
// (a relay only starts the daemon when none answers), through ssh `morv-agent
// relay` started as a child with pipes. Everything above it speaks frames and
// does not care which.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/base/fd.h"
#include "morv/agent_link/agent_frames.h"
#include "morv/tty/failure.h"

namespace morv::link {

struct Target {
    std::string ssh;    // destination; empty for this host
    std::string agent;  // agent path given with --agent; empty for the default
    std::vector<std::string> ssh_options;  // --ssh-option, each passed to ssh as it is
    std::vector<std::string> ssh_command{"ssh"};  // MORV_SSH cut into words, or ssh
    bool install_agent = false;  // --install-agent: consent to put the agent on a host that lacks it
    std::string found_agent;     // the agent a first ssh connection found (or installed) there
    // Whether a host where no daemon runs gets one: only commands that
    // create sessions start it (and its state directory); for the others
    // there is nothing to read there. Over ssh the relay is asked to start
    // none (an older one starts it all the same).
    bool start_daemon = true;
    // How a session's traffic goes over ssh (--link, MORV_LINK): "ssh",
    // "udp" (datagrams, or nothing), "auto" (datagrams where they get through).
    std::string link = "auto";
};

// No daemon runs on this host, and the command does not start one.
struct NoDaemon : tty::Failure {
    NoDaemon() : tty::Failure("no agent daemon runs here") {}
};

// The command that starts the relay; throws Failure when no agent can be
// found on this host.
std::vector<std::string> relay_command(const Target& t);

class Link {
public:
    // Starts the relay; the descriptors are non-blocking and close-on-exec.
    // Throws Failure with the reason when there is no relay to be had.
    static Link open(const Target& t);

    Link(Link&& o) noexcept;
    Link& operator=(Link&& o) noexcept;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();

    int to_agent() const { return to_.get(); }
    int from_agent() const { return from_.get(); }
    int errors() const { return err_.get(); }
    pid_t pid() const { return pid_; }
    // The agent that runs on the far side, when this link had to look for it.
    const std::string& found_agent() const { return found_agent_; }
    // The daemon's own socket on this host, no process in between: its end
    // is seen at once, so the link needs no keep-alive.
    bool direct() const { return direct_; }

    // Reads what the relay (or ssh) says on its standard error; false once
    // that stream has ended. The last lines are kept for error reports.
    bool read_errors();

    // Ends the connection: closes the pipes and reaps the child, waiting up
    // to grace_ms for it to leave by itself before it is killed. Returns its
    // exit status as the shell reports it, or -1 when it could not be had.
    int close(int grace_ms);
    // Ends this side without waiting: the child's input ends, so a relay or
    // ssh delivers what it was given and leaves once the far side closes;
    // nobody waits for it or kills it (what it still delivers, a detach
    // giving back a claim, is the point of letting it go).
    void let_go();

    // One line for a connection that ended before the agent answered.
    std::string failure(const Target& t, int status) const;
    // Whether the relay ended so, given its exit status: no daemon runs on
    // its host and it was asked to start none.
    bool says_no_daemon(int status) const;

    // Blocking exchange for the short commands.
    bool send(std::string_view text) { return send({text}); }
    // Several requests in one write, so that they travel together.
    bool send(std::initializer_list<std::string_view> texts);
    // Typed input, as "input" frames.
    bool send_input(std::string_view bytes);
    // The next frame; nullopt when the stream ended or broke, or when the
    // deadline (of the monotonic clock, in ms) passed first: timed_out().
    std::optional<Frame> receive(std::uint64_t deadline_ms = UINT64_MAX);
    bool timed_out() const { return timed_out_; }

private:
    Link() = default;
    bool flush(ByteQueue& q);
    static Link open_direct(const std::vector<std::string>& relay_argv, const Target& t);
    static Link open_relay(const std::vector<std::string>& argv, const Target& t);
    UniqueFd to_, from_, err_;
    pid_t pid_ = -1;
    std::string err_text_;
    std::string found_agent_;
    FrameDecoder decoder_;
    bool direct_ = false;
    bool timed_out_ = false;
};

}  // namespace morv::link
