// A session followed for as long as `morv send`, `run` or `wait` needs it:
// the reader's watch connection (one link, reconnecting from its exact
// position), its frames handed to a handler as output and state, with a
// deadline. Nothing here polls: it sleeps until the agent sends a frame or
// the deadline passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/agent_link/link.h"
#include "morv/read/events.h"
#include "morv/read/session_watch.h"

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
    // Leaves at once: what was typed has long arrived, and nothing waits
    // for the relay's goodbye. A watch whose last input may still be on
    // its way says so first.
    ~SessionWatch() {
        if (watch_) watch_->close(grace_ms_);
    }
    void deliver_before_leaving() { grace_ms_ = 1000; }
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    // Connects and attaches from since (the end of the stream when none),
    // waiting at most until the deadline. The error is one line: the agent
    // cannot be reached, or no such session.
    std::optional<std::string> open(std::optional<std::uint64_t> since, Clock::time_point until);

    // The session's state as last reported, and the stream offset of the
    // next output byte this watch will see.
    const read::SessionState& state() const { return state_; }
    std::uint64_t position() const { return watch_->position(); }

    // Types bytes into the session; false when the connection is down.
    bool type(std::string_view bytes) { return watch_->type(bytes); }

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
        lost,     // the agent could not be reached again
    };
    // Hands frames to h until it is done or the deadline passes.
    Outcome follow(Handler& h, Clock::time_point until);

    const std::string& error() const { return error_; }

private:
    enum class Next { event, timeout, failed };
    Next next(read::WatchEvent& e, Clock::time_point until);
    void take_state(const cli::Frame& f);

    read::WatchOptions options_;
    std::optional<read::SessionWatch> watch_;  // from open() on
    read::SessionState state_;
    bool ended_ = false;  // the agent said the session ended
    int grace_ms_ = 0;
    std::string error_;
};

}  // namespace morv::drive
