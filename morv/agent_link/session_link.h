// One client's connection to one session of the agent, kept up for as long
// as its owner wants it: `morv attach` in the shown loop, and the reading and
// driving commands (log, capture, events, run, send, wait) in a blocking
// wait (SessionWatch). It owns the transport, the frame decoder, the exact
// stream position and the queue of replies it waits for; it speaks hello,
// the attach from that position, the ping of a quiet link, the back-off
// between tries and the give-up; its deadlines are timers of the owner's
// loop. What comes is handed up through Handler.
//
// Typing is one stream (TypedInput) that outlives every transport: type()
// keeps it until the agent acknowledges it ("in" on data frames, "inputAck"),
// and each attach names the stream and where this link takes it up, so what
// a lost link may not have delivered, and what was typed while there was
// none, goes out again behind the next attach, each byte written once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire/byte_queue.h"
#include "morv/agent_link/agent_frames.h"
#include "morv/agent_link/datagram_transport.h"
#include "morv/agent_link/link.h"
#include "morv/agent_link/transport.h"
#include "morv/agent_link/typed_input.h"
#include "morv/view/round.h"
#include "morv/view/timers.h"

namespace morv::link {

struct SessionLinkOptions {
    Target target;
    std::string name;  // the session, for the give-up line
    // Reconnecting for longer than this gives up (kNever: the owner does).
    std::uint64_t give_up_ms = view::kNever;
    // The client types: its input is a stream the agent acknowledges.
    bool input = false;
    // A quiet link to a daemon on this host is asked for an answer too. A
    // daemon that goes away closes its socket; only a stopped or hung one
    // is found by asking. A shown session leaves it off: it waits with the
    // user, who can detach, and asking every few seconds would wake both
    // sides for every attached window.
    bool ask_local = true;
    // Tests put a transport of their own under the link.
    OpenTransport open = open_transport;
};

class SessionLink {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // The attach to send on a new connection, from what the link puts
        // in (attach_base()): "since", the exact position to go on from once
        // an attach was answered, and the input stream.
        virtual std::string attach_request(AttachRequest req) = 0;
        // Right behind the attach of each new connection: requests that go
        // in the same flight (the agent answers them in order, after it).
        virtual void behind_attach() {}
        // An attach answered ok (every one, the first and each reattach);
        // false when the owner does not follow this one (it asks again).
        virtual bool attached(const Frame& reply) = 0;
        // An attach refused: the owner says why (fail()), or asks again (attach()).
        virtual void attach_refused(const Frame& reply) = 0;
        // Output at its stream offset, in order, each byte once.
        virtual void output(std::string_view bytes, std::uint64_t offset) = 0;
        // The agent skipped output from..to (its log was trimmed past it).
        virtual void skipped(std::uint64_t from, std::uint64_t to) { (void)from, (void)to; }
        // "state", "detached", "api" and whatever else the agent pushes.
        virtual void pushed(const Frame& f) = 0;
        // The answer to request(text, tag).
        virtual void reply(const Frame& f, int tag) { (void)f, (void)tag; }
        // The link was lost after the agent had answered; it is tried again.
        virtual void down() {}
        // The link ends for good: one line saying why, without "morv: ".
        virtual void failed(std::string why) = 0;
        // A line about how the link goes, said once (a datagram link that
        // stays on ssh).
        virtual void notice(std::string_view line) { (void)line; }
        // While false, nothing more is read (the owner is finishing).
        virtual bool listening() const { return true; }
    };

    SessionLink(SessionLinkOptions o, view::Timers& timers, Handler& h);
    ~SessionLink();
    SessionLink(const SessionLink&) = delete;
    SessionLink& operator=(const SessionLink&) = delete;

    // The first connection; later ones the link makes itself.
    void start();

    // In the owner's loop: its descriptors for a round, then the ready ones
    // read; flush() sends what is queued.
    void plan(view::Round& round);
    void on_ready(const view::Round& round);
    void flush();

    // Asks again for an attach (after attach_refused, or instead of one the
    // owner did not follow).
    void attach(std::string_view text);
    // A request whose answer goes to Handler::reply with its tag.
    void request(std::string_view text, int tag);
    // A frame no answer comes for.
    void send(std::string_view text);
    // Typed input, kept until the agent has it; false when it cannot be
    // (no attach answered yet, no input stream, or no room left).
    bool type(std::string_view bytes);
    bool typing_full() const { return typed_.full(); }
    // The input stream's offset just past the last byte typed.
    std::uint64_t typed_end() const { return typed_.end(); }
    // How much of it the agent last said the program had been given ("in"
    // of the latest data frame or inputAck), when it says.
    std::optional<std::uint64_t> given() const { return given_; }
    // What every attach of this link carries (see Handler::attach_request);
    // the owner's own attach() starts from it too.
    AttachRequest attach_base() const;
    // Ends the owner's side for good: what is queued has grace_ms to go.
    void close(int grace_ms);
    // Ends the owner's side at once, what is queued handed to the transport
    // (by the deadline) to deliver without it; false, and the link is as it
    // was, when the transport cannot deliver alone.
    bool let_go(std::uint64_t until);

    bool connected() const { return transport_ != nullptr; }
    bool attached() const { return attached_; }
    bool ever_attached() const { return ever_attached_; }
    bool waiting_for(int tag) const;
    std::size_t queued() const { return out_.pending(); }
    // The stream offset of the next output byte.
    std::uint64_t position() const { return pos_; }

private:
    enum Own : int { kHello = -1, kAttach = -2, kPing = -3 };

    void connect();
    void lose(std::string problem);
    void fail(std::string why);
    std::string no_daemon_line() const;
    void heard();
    void read_transport();
    void on_frame(const Frame& f);
    void on_answer(const Frame& f, int tag);
    void acknowledged(const Frame& f);
    void send_typed();
    void hand_over(std::uint64_t until);
    void closed();
    bool reached() const { return ever_attached_ || greeted_; }

    SessionLinkOptions o_;
    view::Timers& timers_;
    Handler& h_;
    std::unique_ptr<Transport> transport_;
    unsigned generation_ = 0;  // counts transports, so a read stops when its own is gone
    FrameDecoder decoder_;
    ByteQueue out_;             // whole frames for the transport
    std::deque<int> expects_;   // the replies on their way: Own kinds, or the owner's tags
    std::string found_agent_;   // on an ssh host, once the first link found it
    bool greeted_ = false;      // the agent answered a hello: a link lost from then on is tried again
    bool attached_ = false;     // this transport's attach was answered and followed
    bool ever_attached_ = false;
    bool ping_out_ = false;     // a "hello" asked a quiet link for an answer
    bool failed_ = false;
    std::uint64_t pos_ = 0;     // stream offset of the next output byte (from the attach answer on)
    std::uint64_t backoff_ms_ = 0;
    std::uint64_t down_since_ = 0;  // when reconnecting began; 0 while up
    std::string last_problem_;      // why the last link failed, for the give-up line
    TypedInput typed_;              // the typing, kept until the agent has written it
    std::optional<std::uint64_t> given_;  // the agent's last "in"
    bool acks_ = false;             // this link's agent acknowledges it (an older one does not: nothing is kept)
    // this round's
    view::Round::Slot in_ = view::Round::kNone, out_slot_ = view::Round::kNone, side_ = view::Round::kNone;
    // Its deadlines, timers of the owner's loop.
    view::Timers::Id reconnect_;  // the next try while no transport is up
    view::Timers::Id answer_;     // a connection whose attach is not answered is tried again
    view::Timers::Id quiet_;      // a link silent this long is asked for an answer
    view::Timers::Id no_answer_;  // ... and taken for dead when none comes
};

}  // namespace morv::link
