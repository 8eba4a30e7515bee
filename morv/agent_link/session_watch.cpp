#include "morv/agent_link/session_watch.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/base/clock.h"
#include "common/wire/protocol.h"
#include "morv/agent_link/link_timing.h"
#include "morv/view/round.h"

namespace morv::link {

namespace {

// A wait with nothing armed still wakes now and then; nothing depends on it.
constexpr std::uint64_t kLongestSleepMs = 60000;

SessionLinkOptions link_options(const WatchOptions& o) {
    SessionLinkOptions l;
    l.target = o.target;
    l.name = o.name;
    l.give_up_ms = o.give_up_ms;
    l.input = o.typing;
    return l;
}

WatchOptions driving(Target target, std::string name, SessionWatch::Mode mode) {
    WatchOptions o;
    o.target = std::move(target);
    o.name = std::move(name);
    o.typing = mode == SessionWatch::Mode::typing;
    o.leave_grace_ms = 0;
    // A run, a send or a wait of a script is over in a few round trips; the
    // datagram link would cost it more (asked for over ssh, then proven)
    // than it can save, so it stays on ssh unless datagrams are asked for.
    if (o.target.link == "auto") o.target.link = "ssh";
    return o;
}

}  // namespace

std::uint64_t deadline_of(std::optional<double> seconds) {
    if (!seconds) return view::kNever;
    const double ms = std::ceil(std::max(*seconds, 0.0) * 1000.0);
    return ms >= 1e15 ? view::kNever : now_ms() + static_cast<std::uint64_t>(ms);
}

SessionWatch::SessionWatch(WatchOptions o)
    : o_(std::move(o)), link_(link_options(o_), timers_, *this), handed_(o_.since) {}

SessionWatch::SessionWatch(Target target, std::string name, Mode mode)
    : SessionWatch(driving(std::move(target), std::move(name), mode)) {}

SessionWatch::~SessionWatch() { close(); }

std::string SessionWatch::attach_request(AttachRequest a) {
    a.name = o_.name;
    a.watch = !o_.typing;
    if (!a.since) a.since = o_.since;
    if (!link_.ever_attached()) a.tail = o_.tail;
    a.commands = o_.commands;
    return link::attach_request(a);
}

void SessionWatch::behind_attach() {
    if (link_.ever_attached()) return;
    for (const std::string& text : first_) link_.request(text, kRequest);
}

bool SessionWatch::attached(const Frame& reply) {
    ready_.push_back({WatchEvent::Kind::Attached, reply, link_.position(), {}});
    return true;
}

void SessionWatch::attach_refused(const Frame& reply) {
    const std::string msg(reply.str("message"));
    if (msg == daemon_error::kNoSuchSession)
        failed(link_.ever_attached() ? "session " + o_.name + " is gone: it ended or its agent restarted"
                                     : "no such session: " + o_.name);
    else if (msg == daemon_error::kBadSessionName)
        failed("bad session name: " + o_.name);
    else
        failed("cannot read " + o_.name + ": " + msg);
}

void SessionWatch::output(std::string_view bytes, std::uint64_t offset) {
    ready_.push_back({WatchEvent::Kind::Output, {}, offset, std::string(bytes)});
}

void SessionWatch::skipped(std::uint64_t, std::uint64_t to) {
    ready_.push_back({WatchEvent::Kind::Skipped, {}, to, {}});
}

void SessionWatch::pushed(const Frame& f) {
    const std::string_view op = f.op();
    if (op == op::kState) {
        ready_.push_back({WatchEvent::Kind::State, f, link_.position(), {}});
    } else if (op == op::kDetached) {
        ready_.push_back({WatchEvent::Kind::Ended, f, link_.position(), {}});
        failed("session " + o_.name + " was ended");
    } else {
        ready_.push_back({WatchEvent::Kind::Pushed, f, link_.position(), {}});
    }
}

void SessionWatch::reply(const Frame& f, int tag) {
    if (tag == kRequest) ready_.push_back({WatchEvent::Kind::Reply, f, link_.position(), {}});
}

void SessionWatch::failed(std::string why) {
    if (!failure_) failure_ = std::move(why);
}

SessionWatch::Next SessionWatch::next(WatchEvent& e, std::uint64_t until) {
    if (!started_) {
        started_ = true;
        link_.start();
    }
    while (true) {
        if (!ready_.empty()) {
            e = std::move(ready_.front());
            ready_.pop_front();
            switch (e.kind) {
                case WatchEvent::Kind::Output: handed_ = e.offset + e.bytes.size(); break;
                case WatchEvent::Kind::Attached:
                case WatchEvent::Kind::Skipped: handed_ = e.offset; break;
                case WatchEvent::Kind::State:
                case WatchEvent::Kind::Ended:
                case WatchEvent::Kind::Pushed:
                case WatchEvent::Kind::Reply: break;
            }
            if (e.kind == WatchEvent::Kind::Attached || e.kind == WatchEvent::Kind::State)
                state_ = read::read_state(e.frame.object, state_);
            if (e.kind == WatchEvent::Kind::Ended) ended_ = true;
            if (e.kind == WatchEvent::Kind::Attached) attach_reply_ = e.frame;
            return Next::event;
        }
        if (failure_) {
            link_.close(o_.leave_grace_ms);
            error_ = *failure_;
            return Next::failed;
        }
        const std::uint64_t now = now_ms();
        if (now >= until) return Next::timeout;
        const std::uint64_t wake = std::min({until, timers_.next().value_or(view::kNever), now + kLongestSleepMs});
        view::Round round;
        link_.plan(round);
        if (round.wait(static_cast<int>(wake > now ? wake - now : 0)) < 0 && errno != EINTR) {
            failed(std::string("cannot wait for the agent: poll: ") + std::strerror(errno));
            continue;
        }
        link_.on_ready(round);
        link_.flush();
        timers_.fire_due(now_ms());
    }
}

std::optional<std::string> SessionWatch::open(std::optional<std::uint64_t> since, std::uint64_t until,
                                              std::uint64_t tail) {
    // The end of the stream when none: the agent clamps any offset past it.
    if (!started_) {
        o_.since = handed_ = since.value_or(static_cast<std::uint64_t>(INT64_MAX));
        o_.tail = tail;
    }
    WatchEvent e;
    while (true) {
        switch (next(e, until)) {
            case Next::failed: return error_;
            case Next::timeout: return "the agent did not answer in time";
            case Next::event: break;
        }
        if (e.kind == WatchEvent::Kind::Attached) return std::nullopt;
    }
}

void SessionWatch::leave(std::uint64_t until) {
    if (!link_.attached()) return;
    request("{\"op\":\"detach\"}");
    // A byte stream delivers it without us, in order behind everything
    // typed: the answer is not worth its round trip.
    if (link_.let_go(until)) return;
    WatchEvent e;
    while (next(e, until) == Next::event) {
        if (e.kind == WatchEvent::Kind::Reply) return;
    }
}

SessionWatch::Outcome SessionWatch::follow(Handler& h, std::uint64_t until) {
    std::uint64_t pos = position();
    while (!h.done()) {
        if (ended_) return Outcome::ended;
        WatchEvent e;
        switch (next(e, until)) {
            case Next::timeout: return Outcome::timeout;
            case Next::failed: return ended_ ? Outcome::ended : Outcome::lost;
            case Next::event: break;
        }
        switch (e.kind) {
            case WatchEvent::Kind::Output:
                h.output(e.bytes, e.offset);
                pos = e.offset + e.bytes.size();
                break;
            case WatchEvent::Kind::Skipped:
                if (e.offset > pos) h.skipped(pos, e.offset);
                pos = e.offset;
                break;
            case WatchEvent::Kind::Attached:  // again, after a reconnect
                h.attached(e.frame);
                h.state(state_);
                break;
            case WatchEvent::Kind::State: h.state(state_); break;
            case WatchEvent::Kind::Pushed:
            case WatchEvent::Kind::Reply: h.frame(e.frame); break;
            case WatchEvent::Kind::Ended: break;
        }
    }
    return Outcome::done;
}

}  // namespace morv::link
