// A session followed by a command that reads it (`morv log`, `capture`,
// `events`) or drives it (`morv send`, `run`, `wait`): a session link in a
// blocking wait, its frames taken one at a time (next) or handed to a
// handler until it has what it waits for (follow). It never resizes or
// creates, and types only as a typing client. Nothing here polls: it sleeps
// until the agent sends something, a timer of the link is due or the
// caller's deadline passes.
//
// It keeps the exact stream position of everything it handed out: when the
// link drops or goes silent, it connects again and attaches from there, so
// the reader gets every byte once; when the agent skipped output the reader
// could not have (its log was trimmed past it), the reader is told where the
// stream goes on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morv/agent_link/agent_frames.h"
#include "morv/agent_link/link.h"
#include "morv/agent_link/session_link.h"
#include "morv/read/events.h"
#include "morv/view/timers.h"

namespace morv::link {

struct WatchEvent {
    enum class Kind : std::uint8_t {
        Attached,  // frame: the attach reply (each attach, the first and every reattach)
        State,     // frame: a state frame
        Output,    // bytes at stream offset `offset`
        Skipped,   // output before `offset` is lost; the stream goes on there
        Ended,     // the session was ended ("detached" from the agent); nothing follows
        Pushed,    // frame: anything else the agent pushes ("command", "claimed")
        Reply,     // frame: the answer to request()
    };
    Kind kind = Kind::Output;
    Frame frame;
    std::uint64_t offset = 0;
    std::string bytes;
};

struct WatchOptions {
    Target target;
    std::string name;
    std::uint64_t since = 0;  // where the first attach starts (the agent clamps it)
    // How long reconnecting may go on before it gives up.
    std::uint64_t give_up_ms = 60000;
    // Attached as a client whose input reaches the program, not as a watcher.
    bool typing = false;
    // The first attach starts no earlier than the log's last this many
    // bytes ("tail"); 0: from since, whatever it is.
    std::uint64_t tail = 0;
    // Attached asking for the session's command events (Pushed "command").
    bool commands = false;
    // On leaving, the relay has this long to go by itself (and deliver what
    // it still holds) before it is ended.
    int leave_grace_ms = 1000;
};

// The deadline of a --timeout in seconds; none is kNever.
std::uint64_t deadline_of(std::optional<double> seconds);

class SessionWatch : private SessionLink::Handler {
public:
    explicit SessionWatch(WatchOptions o);
    // A watcher only looks; a typing client's input reaches the program. It
    // leaves at once: what was typed has long arrived, and nothing waits for
    // the relay's goodbye (see deliver_before_leaving).
    enum class Mode { watch, typing };
    SessionWatch(Target target, std::string name, Mode mode);
    ~SessionWatch() override;
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    // The next event, waiting until the deadline (kNever: as long as it
    // takes). failed: the watch has ended, error() says why in one line
    // without "morv: " (the session does not exist or was ended, the agent
    // cannot be reached, reconnecting gave up).
    enum class Next { event, timeout, failed };
    Next next(WatchEvent& e, std::uint64_t until);
    const std::string& error() const { return error_; }

    // Connects and attaches from since (the end of the stream when none),
    // waiting at most until the deadline; the error is one line. With tail,
    // the first attach starts no earlier than the log's last tail bytes.
    std::optional<std::string> open(std::optional<std::uint64_t> since, std::uint64_t until, std::uint64_t tail = 0);

    // The session's state as last reported (by the events handed out), and
    // the last attach reply handed out.
    const read::SessionState& state() const { return state_; }
    const Frame& attach_reply() const { return attach_reply_; }
    // The stream offset of the next output byte to be handed out.
    std::uint64_t position() const { return handed_; }

    // Types into the session (a typing watch), kept until the agent has it
    // across reconnects; false before the first attach was answered.
    bool type(std::string_view bytes) { return link_.type(bytes); }
    // A request whose answer comes as a Reply event, in order.
    void request(std::string_view text) { link_.request(text, kRequest); }
    // A request asked before open(): it goes in the first flight, right
    // behind the attach, and is asked again behind each attach until one
    // is answered. Its answer is the first Reply event after the Attached.
    void request_first(std::string text) { first_.push_back(std::move(text)); }
    // Asks for the session's command events from the next attach on.
    void ask_commands() { o_.commands = true; }
    // Leaves the session, so that what it gave this client (a run's claim
    // on the shell) is free once the agent reads that, not once it notices
    // the connection gone (over ssh it keeps a run's claim a while then).
    // A byte stream is let go with the detach in it, to be delivered
    // without this process (a relay's ssh is left to finish, not killed);
    // a datagram link waits, at most until the deadline, for the answer.
    void leave(std::uint64_t until);
    // The last input may still be on its way: leaving waits for it.
    void deliver_before_leaving() { o_.leave_grace_ms = 1000; }
    void close() { link_.close(o_.leave_grace_ms); }

    // What the agent says, as it comes.
    struct Handler {
        virtual ~Handler() = default;
        virtual void output(std::string_view bytes, std::uint64_t offset) = 0;
        // Output this watch will never see: the log was trimmed past it.
        virtual void skipped(std::uint64_t from, std::uint64_t to) { (void)from, (void)to; }
        virtual void state(const read::SessionState& s) { (void)s; }
        // An attach answered again, after a reconnect.
        virtual void attached(const Frame& reply) { (void)reply; }
        // A frame pushed ("command", "claimed") or a request's answer.
        virtual void frame(const Frame& f) { (void)f; }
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
    Outcome follow(Handler& h, std::uint64_t until);

private:
    // The link's side.
    std::string attach_request(AttachRequest req) override;
    void behind_attach() override;
    bool attached(const Frame& reply) override;
    void attach_refused(const Frame& reply) override;
    void output(std::string_view bytes, std::uint64_t offset) override;
    void skipped(std::uint64_t from, std::uint64_t to) override;
    void pushed(const Frame& f) override;
    void reply(const Frame& f, int tag) override;
    static constexpr int kRequest = 1;
    void failed(std::string why) override;
    bool listening() const override { return !failure_; }

    WatchOptions o_;
    view::Timers timers_;     // the link's deadlines; before it, which arms them
    SessionLink link_;
    bool started_ = false;
    std::deque<WatchEvent> ready_;  // come, not yet handed out
    std::vector<std::string> first_;  // requests behind the first attach (request_first)
    std::optional<std::string> failure_;  // nothing more comes; said once ready_ is empty
    std::string error_;
    std::uint64_t handed_;  // stream offset of the next byte handed out
    read::SessionState state_;
    Frame attach_reply_;
    bool ended_ = false;  // an Ended event was handed out
};

}  // namespace morv::link
