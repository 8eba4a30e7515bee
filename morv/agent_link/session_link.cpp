#include "morv/agent_link/session_link.h"

#include <algorithm>
#include <csignal>
#include <poll.h>

#include "common/base/clock.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"
#include "morv/agent_link/link_timing.h"
#include "morv/tty/failure.h"

namespace morv::link {

namespace {

// The link is read in pieces of this size, up to kReadRound in one round of
// the loop, so that a burst is taken in with few waits.
constexpr std::size_t kReadPiece = 65536;
constexpr std::size_t kReadRound = 1 << 20;
// A first link that breaks before the agent answered has this long to say
// why (ssh's last words, the relay's exit status).
constexpr int kLastWordsMs = 2000;

// A relay or ssh that somebody killed (or hung up on) was running, so the
// way to the agent works: such a first link is tried again like a later
// one. A crash, or an exit of its own, says something is wrong there.
bool killed_on_the_way(int status) {
    return status == 128 + SIGKILL || status == 128 + SIGTERM || status == 128 + SIGHUP;
}

}  // namespace

SessionLink::SessionLink(SessionLinkOptions o, view::Timers& timers, Handler& h)
    : o_(std::move(o)), timers_(timers), h_(h) {
    reconnect_ = timers_.add("reconnect", [this] {
        if (!transport_ && !failed_) connect();
    });
    answer_ = timers_.add("attach answered", [this] {
        if (!transport_ || attached_) return;
        // It took the connection and said nothing: a stopped or hung
        // daemon, not a closed connection.
        if (!reached()) return fail(no_answer_line());
        lose(no_answer_line());
    });
    quiet_ = timers_.add("quiet link", [this] {
        if (!transport_ || !attached_ || ping_out_) return;
        // "hello" always gets an answer.
        request(hello_request(), kPing);
        ping_out_ = true;
        timers_.after(no_answer_, kNoAnswerMs);
    });
    no_answer_ = timers_.add("no answer", [this] {
        if (transport_ && ping_out_) lose("the connection stopped answering");
    });
}

SessionLink::~SessionLink() { close(0); }

void SessionLink::start() {
    if (!transport_ && !failed_) connect();
}

void SessionLink::connect() {
    // Reconnects go straight to the agent the first connection found.
    Target t = o_.target;
    t.found_agent = found_agent_;
    try {
        transport_ = o_.open(t);
    } catch (const NoDaemon&) {
        return fail(no_daemon_line());
    } catch (const tty::Failure& e) {
        if (!reached()) return fail(e.what());
        last_problem_ = e.what();
        return lose({});
    }
    found_agent_ = transport_->found_agent();
    if (std::string line = transport_->notice(); !line.empty()) {
        // Said once; the next connections go the way this one went.
        o_.target.link = "ssh";
        h_.notice(line);
    }
    ++generation_;
    attached_ = ping_out_ = false;
    expects_.clear();
    decoder_.clear();
    out_.reset();
    timers_.cancel(no_answer_);
    timers_.cancel(quiet_);
    timers_.after(answer_, kConnectMs);
    request(hello_request(), kHello);
    attach(h_.attach_request(attach_base()));
    h_.behind_attach();
    flush();
}

void SessionLink::lose(std::string problem) {
    if (transport_) {
        const int status = transport_->close(reached() ? 0 : kLastWordsMs);
        std::string why = transport_->failure(status);
        const bool no_daemon = transport_->no_daemon(status);
        transport_.reset();
        ++generation_;
        if (no_daemon) return fail(no_daemon_line());
        if (!reached() && !killed_on_the_way(status)) return fail(why);
        last_problem_ = problem.empty() ? why : problem;
    }
    attached_ = ping_out_ = false;
    expects_.clear();
    decoder_.clear();
    out_.reset();
    for (view::Timers::Id t : {answer_, quiet_, no_answer_}) timers_.cancel(t);
    const std::uint64_t now = now_ms();
    if (!down_since_) {
        down_since_ = now;
        backoff_ms_ = kFirstBackoffMs;
    } else {
        backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
    }
    if (o_.give_up_ms != view::kNever && now >= down_since_ + o_.give_up_ms)
        return fail("gave up reconnecting to the agent for " + o_.name + ": " + last_problem_);
    timers_.after(reconnect_, backoff_ms_);
    h_.down();
}

// Its sessions went with it; a reader starts none.
std::string SessionLink::no_daemon_line() const {
    return ever_attached_ ? "session " + o_.name + " is gone: its agent is no longer running"
                          : "no such session: " + o_.name;
}

void SessionLink::fail(std::string why) {
    if (failed_) return;
    failed_ = true;
    close(0);
    h_.failed(std::move(why));
}

void SessionLink::close(int grace_ms) {
    for (view::Timers::Id t : {reconnect_, answer_, quiet_, no_answer_}) timers_.cancel(t);
    if (!transport_) return;
    // What is queued goes out first, within the grace.
    hand_over(now_ms() + static_cast<std::uint64_t>(std::max(grace_ms, 0)));
    transport_->close(grace_ms);
    closed();
}

bool SessionLink::let_go(std::uint64_t until) {
    if (!transport_) return true;
    hand_over(until);
    if (out_.pending() > 0 || !transport_->let_go()) return false;
    for (view::Timers::Id t : {reconnect_, answer_, quiet_, no_answer_}) timers_.cancel(t);
    closed();
    return true;
}

void SessionLink::hand_over(std::uint64_t until) {
    while (out_.pending() > 0 && transport_->send(out_) && out_.pending() > 0) {
        const std::uint64_t now = now_ms();
        if (now >= until) break;
        pollfd p{transport_->out_fd(), POLLOUT, 0};
        if (retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(until - now)); }) <= 0) break;
    }
}

void SessionLink::closed() {
    transport_.reset();
    ++generation_;
    attached_ = false;
    expects_.clear();
    out_.reset();
}

// A link that says nothing may be a frozen one: it is asked, and given up
// when the answer does not come, as one that dropped.
void SessionLink::heard() {
    if (!transport_ || !attached_ || !transport_->keepalive()) return;
    if (o_.target.ssh.empty() && !o_.ask_local) return;
    timers_.after(quiet_, kQuietMs);
}

bool SessionLink::waiting_for(int tag) const { return std::find(expects_.begin(), expects_.end(), tag) != expects_.end(); }

void SessionLink::attach(std::string_view text) { request(text, kAttach); }

void SessionLink::request(std::string_view text, int tag) {
    if (!transport_) return;
    queue_text(out_, text);
    expects_.push_back(tag);
}

void SessionLink::send(std::string_view text) {
    if (transport_) queue_text(out_, text);
}

AttachRequest SessionLink::attach_base() const {
    AttachRequest req;
    if (ever_attached_) req.since = pos_;
    if (o_.input) {
        req.input = typed_.id();
        req.input_at = typed_.kept_from();
    }
    return req;
}

bool SessionLink::type(std::string_view bytes) {
    if (!o_.input || !ever_attached_ || !typed_.add(bytes)) return false;
    send_typed();
    return true;
}

void SessionLink::send_typed() {
    if (!transport_ || !attached_) return;
    const std::string_view bytes = typed_.unsent();
    // In frames the agent takes whole.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxDataPayload)
        queue_input(out_, bytes.data() + at, std::min(kMaxDataPayload, bytes.size() - at));
    typed_.mark_sent();
    // An agent that acknowledges nothing could not tell a byte sent again
    // from a new one: nothing is kept for it.
    if (!acks_) typed_.acknowledge(typed_.end());
}

void SessionLink::acknowledged(const Frame& f) {
    if (const std::int64_t in = f.num("in", -1); in >= 0) {
        given_ = static_cast<std::uint64_t>(in);
        typed_.acknowledge(*given_);
    }
}

void SessionLink::flush() {
    if (transport_ && out_.pending() > 0 && !transport_->send(out_)) lose({});
}

void SessionLink::plan(view::Round& round) {
    in_ = out_slot_ = side_ = view::Round::kNone;
    if (!transport_) return;
    in_ = round.watch(transport_->in_fd(), POLLIN);
    if (out_.pending() > 0 && transport_->out_fd() >= 0) out_slot_ = round.watch(transport_->out_fd(), POLLOUT);
    if (transport_->side_fd() >= 0) side_ = round.watch(transport_->side_fd(), POLLIN);
}

void SessionLink::on_ready(const view::Round& round) {
    const unsigned gen = generation_;
    if (transport_ && round.ready(side_)) transport_->read_side();
    if (transport_ && gen == generation_ && round.ready(out_slot_)) flush();
    if (transport_ && gen == generation_ && round.ready(in_)) read_transport();
}

void SessionLink::read_transport() {
    char buf[kReadPiece];
    const unsigned gen = generation_;
    for (std::size_t taken = 0; taken < kReadRound && h_.listening() && gen == generation_;) {
        const ssize_t n = transport_->receive(buf, sizeof buf);
        if (n < 0) return;
        if (n == 0) return lose({});
        heard();
        taken += static_cast<std::size_t>(n);
        decoder_.feed(buf, static_cast<std::size_t>(n));
        while (h_.listening() && gen == generation_ && !failed_) {
            Frame f;
            auto r = decoder_.take(f);
            if (r == FrameDecoder::Result::NeedMore) break;
            // A stream that cannot be followed any more is as good as lost;
            // the reattach starts again from the last whole frame.
            if (r == FrameDecoder::Result::Bad) return lose("the agent sent a frame that cannot be read");
            on_frame(f);
        }
    }
}

void SessionLink::on_frame(const Frame& f) {
    const std::string_view op = f.op();
    if (op == op::kOk || op == op::kError) {
        if (expects_.empty()) return;
        const int tag = expects_.front();
        expects_.pop_front();
        return on_answer(f, tag);
    }
    if (op == op::kData) {
        if (!attached_) return;
        acknowledged(f);
        // A daemon that skipped output past this client says where the
        // frame's bytes start.
        const std::int64_t from = f.num("from", -1);
        if (from >= 0 && static_cast<std::uint64_t>(from) > pos_) {
            const std::uint64_t was = std::exchange(pos_, static_cast<std::uint64_t>(from));
            h_.skipped(was, pos_);
        }
        const std::uint64_t at = pos_;
        pos_ += f.payload.size();
        return h_.output(f.payload, at);
    }
    if (op == op::kInputAck) return acknowledged(f);
    h_.pushed(f);
}

void SessionLink::on_answer(const Frame& f, int tag) {
    const bool ok = f.op() == op::kOk;
    switch (tag) {
        case kHello:
            if (!ok) return fail("the agent refused the connection: " + std::string(f.str("message")));
            greeted_ = true;
            return;
        case kPing:
            ping_out_ = false;
            timers_.cancel(no_answer_);
            return;
        case kAttach: {
            if (!ok) return h_.attach_refused(f);
            const auto from = static_cast<std::uint64_t>(std::max<std::int64_t>(f.num("from"), 0));
            const std::uint64_t was = pos_;
            if (ever_attached_ && from > was) h_.skipped(was, from);
            pos_ = from;
            const unsigned gen = generation_;
            // Not followed: as if it had not been answered.
            if (!h_.attached(f)) {
                if (gen == generation_) pos_ = was;
                return;
            }
            if (gen != generation_) return;
            ever_attached_ = attached_ = true;
            down_since_ = 0;
            timers_.cancel(answer_);
            heard();
            if (!o_.input) return;
            // What the last link may not have delivered, and what was typed
            // while there was none, goes now, behind the attach.
            const std::int64_t in = f.num("in", -1);
            acks_ = in >= 0;
            typed_.relinked(acks_);
            send_typed();
            if (acks_) typed_.acknowledge(static_cast<std::uint64_t>(in));
            return;
        }
        default: return h_.reply(f, tag);
    }
}

}  // namespace morv::link
