// The systems under comparison behind one interface: a server that keeps
// sessions, sessions started detached, and viewers (attached clients) that
// type into a session and read what its client would show.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support.h"

namespace bench {

// An attached client. Its output is what the peer delivers to the terminal
// side: the session's bytes for morv and dtach, a rendering of the screen for tmux.
class Viewer {
public:
    virtual ~Viewer() = default;
    virtual void type(std::string_view bytes) = 0;
    // Output that has arrived, waiting for some until the deadline; empty at the
    // deadline. Fails when the stream ends. Valid until the next call.
    virtual std::string_view next_output(Deadline d) = 0;
    // The descriptor output arrives on, to wait on it beside others.
    virtual int output_fd() const = 0;
    // The client's own processes (the client and whatever it started, such as
    // a relay), for the figures that count all of a tool's processes.
    virtual std::vector<pid_t> pids() const { return {}; }
    // Output the client took into its picture of the screen without showing
    // it, as it says on the terminal when it jumps to the current screen.
    virtual std::uint64_t not_shown() const { return 0; }

    // Reads output until needle has appeared in it; false at the deadline.
    bool wait_for(std::string_view needle, Deadline d);
    std::uint64_t received() const { return received_; }

protected:
    std::uint64_t received_ = 0;
};

// What a client that attaches again gets of the output it missed.
enum class History {
    Full,    // every byte it missed (as far as the log reaches)
    Screen,  // a redraw of the current screen only
    None,    // nothing
};

// How a person leaves a session with the client's detach key: the keys to
// type and the start of the line the client then prints.
struct DetachKey {
    std::string keys;
    std::string closing;
};

class Peer {
public:
    virtual ~Peer() = default;
    virtual std::string name() const = 0;
    virtual History history() const = 0;
    // False for the bare terminal floor: nothing keeps its sessions.
    virtual bool has_server() const { return true; }
    virtual void start() = 0;
    virtual void new_session(const std::string& session, const std::vector<std::string>& argv) = 0;
    virtual std::unique_ptr<Viewer> attach(const std::string& session) = 0;
    // Peers whose client has a detach key; their viewer for the detach
    // measure keeps the key working (the other measures may turn it off).
    virtual std::optional<DetachKey> detach_key() const { return std::nullopt; }
    virtual std::unique_ptr<Viewer> attach_detachable(const std::string& session) { return attach(session); }
    // A client that writes history above the screen on a fresh attach writes
    // this many lines of it (none, or its default when absent); the others
    // write none anyway.
    virtual std::unique_ptr<Viewer> attach_with_history(const std::string& session, std::optional<int> lines) {
        (void)lines;
        return attach(session);
    }
    virtual void end_session(const std::string& session) = 0;
    // The processes that keep the sessions (not the programs in them).
    virtual std::vector<pid_t> server_pids() = 0;
    virtual void stop() = 0;
};

struct PeerPaths {
    std::string agent;   // morv-agent
    std::string self;    // this driver, which also provides the session programs
    std::string client;  // morv, the reference client; empty when not built
};

// How the driver reaches morv's sessions: frames on the daemon's socket, the
// same through the relay, or `morv attach` on a pseudo-terminal.
enum class MorvPath { Socket, Relay, Client };
std::unique_ptr<Peer> make_morv(const PeerPaths& paths, const TempDir& dir, MorvPath path);
// The floor, not a peer: the program on a pseudo-terminal read by us directly,
// with nothing in between. It keeps no history and has no server.
std::unique_ptr<Peer> make_bare_pty();
std::unique_ptr<Peer> make_dtach(const TempDir& dir);
std::unique_ptr<Peer> make_tmux(const TempDir& dir);

// Whether a program of that name is on PATH.
bool installed(const std::string& program);

}  // namespace bench
