// One connection to one session that follows its output and its state for
// as long as a command needs it, across lost connections: `morv send`,
// `run` and `wait` are all built on it. Nothing here polls: it sleeps in
// poll(2) until the agent sends a frame or the caller's deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/agent_link/link.h"
#include "morv/agent_link/agent_frames.h"
#include "morv/read/events.h"

namespace morv::drive {

using Clock = std::chrono::steady_clock;

// The deadline of a --timeout in seconds; none is forever.
inline Clock::time_point deadline_of(std::optional<double> seconds) {
    if (!seconds) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
}

class SessionWatch {
public:
    // A watcher only looks; a typing client's input reaches the program.
    enum class Mode { watch, typing };
    SessionWatch(cli::Target target, std::string name, Mode mode);

    // Connects, says hello and attaches from since (the end of the stream
    // when none), waiting at most until the deadline. The error is one line:
    // the agent cannot be reached, or no such session.
    std::optional<std::string> open(std::optional<std::uint64_t> since, Clock::time_point until);

    // The session's state as last reported, and the stream offset of the
    // next output byte this watch will see.
    const read::SessionState& state() const { return state_; }
    std::uint64_t position() const { return pos_; }

    // Types bytes into the session; false when the connection is down.
    bool type(std::string_view bytes);

    // What the agent says, as it comes.
    struct Handler {
        virtual ~Handler() = default;
        virtual void output(std::string_view bytes, std::uint64_t offset) = 0;
        // Output this watch will never see: the log was trimmed past it.
        virtual void skipped(std::uint64_t from, std::uint64_t to) { (void)from, (void)to; }
        virtual void state(const read::SessionState& s) { (void)s; }
        // Whether the caller has what it waited for; asked after each frame.
        virtual bool done() const = 0;
    };
    enum class Outcome {
        done,     // the handler has what it waited for
        timeout,  // the deadline passed first
        ended,    // the session is gone (ended by somebody, or never came back)
        lost,     // the agent could not be reached again before the deadline
    };
    // Hands frames to h until it is done or the deadline passes,
    // reconnecting from the position reached whenever the connection drops.
    Outcome follow(Handler& h, Clock::time_point until);

    const std::string& error() const { return error_; }

private:
    enum class Read { frame, idle, broken };
    Read next_frame(cli::Frame& out, Clock::time_point until);
    std::optional<std::string> connect(std::uint64_t since, Clock::time_point until);
    bool reconnect(Clock::time_point until);
    bool write(std::string_view text);
    bool flush(ByteQueue& q);
    void take_state(const cli::Frame& f);
    void drop();

    cli::Target target_;
    std::string name_;
    Mode mode_;
    std::optional<cli::Link> link_;
    cli::FrameDecoder decoder_;
    read::SessionState state_;
    std::uint64_t pos_ = 0;
    bool gone_ = false;  // the agent said the session ended
    std::string error_;
};

}  // namespace morv::drive
