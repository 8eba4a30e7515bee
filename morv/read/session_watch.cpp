/*
 * Follows one session's output over a link to its agent and resumes at the same stream offset when
 * the link is lost. next() drives it: it connects, polls, and passes incoming bytes through
 * read_link() and the decoder to on_frame(), which turns frames into events queued in ready_.
 * connect(), lose_link() and the timeouts in next() share the link state, and the link makes
 * progress only while the caller keeps calling next(). Setting failure_ ends the watch, but events
 * already queued are still handed out first.
 */
#include "morv/read/session_watch.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/wire/protocol.h"
#include "morv/agent_link/link_timing.h"
#include "morv/tty/failure.h"

namespace morv::read {

using cli::kConnectMs, cli::kFirstBackoffMs, cli::kMaxBackoffMs, cli::kNoAnswerMs, cli::kQuietMs;

// The offsets are read from o_ because o has been moved from, so o_ has to be declared before them
// in the class.
SessionWatch::SessionWatch(WatchOptions o) : o_(std::move(o)), pos_(o_.since), handed_(o_.since) {}

SessionWatch::~SessionWatch() { close(); }

void SessionWatch::close(int grace_ms) {
    if (link_) link_->close(grace_ms);
    link_.reset();
}

bool SessionWatch::connect() {
    cli::Target t = o_.target;
    t.found_agent = found_agent_;
    try {
        link_.emplace(cli::Link::open(t));
    } catch (const cli::NoDaemon&) {
        // Its sessions went with it; none is started for a reader.
        failure_ = ever_attached_ ? "session " + o_.name + " is gone: its agent is no longer running"
                                  : "no such session: " + o_.name;
        return false;
    } catch (const cli::Failure& e) {
        // Before reached() holds, a failed open is final; afterwards it counts as one more failed
        // attempt in the current outage. NoDaemon above is final in both cases.
        if (!reached()) {
            failure_ = e.what();
        } else {
            last_problem_ = e.what();
            lose_link();
        }
        return false;
    }
    found_agent_ = link_->found_agent();
    expects_.clear();
    attached_ = false;
    ping_sent_ = 0;
    last_heard_ = now_ms();
    cli::AttachRequest a;
    a.name = o_.name;
    a.watch = !o_.typing;
    // Resumes after the last byte received, not the last one handed out: lose_link() leaves ready_
    // alone, so output still queued there must not be requested again.
    a.since = pos_;
    if (!link_->send(cli::hello_request()) || !link_->send(cli::attach_request(a))) {
        lose_link();
        return false;
    }
    // Replies are matched to requests purely by order, so this list has to follow the order of the
    // sends above.
    expects_ = {Expect::Hello, Expect::Attach};
    return true;
}

// Input is neither queued nor sent again: false means that there was no attached link or that the
// send failed, and a failed send also drops the link.
bool SessionWatch::type(std::string_view bytes) {
    if (!link_ || !attached_) return false;
    if (link_->send_input(bytes)) return true;
    lose_link();
    return false;
}

void SessionWatch::lose_link() {
    std::uint64_t now = now_ms();
    if (link_) {
        int status = link_->close(reached() ? 0 : 2000);
        // The reason has to be fetched before the reset, while the link still exists.
        std::string why = link_->failure(o_.target, status);
        link_.reset();
        if (!reached()) {
            failure_ = why;
            return;
        }
        last_problem_ = why;
    }
    attached_ = false;
    expects_.clear();
    // Half a frame from the old link must not be joined to the first bytes of the next one.
    decoder_.clear();
    // down_since_ goes back to 0 only when an attach succeeds, so a link that opens and then dies
    // before that belongs to the same outage and doubles the wait, up to kMaxBackoffMs.
    if (!down_since_) {
        down_since_ = now;
        backoff_ms_ = kFirstBackoffMs;
    } else {
        backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
    }
    // The limit is only checked when an attempt fails. With down_since_ at 100000 and give_up_ms
    // at 60000, a failure at 159000 schedules another try and one at 160000 ends the watch.
    if (now >= down_since_ + o_.give_up_ms) {
        failure_ = "gave up reconnecting to the agent for " + o_.name + ": " + last_problem_;
        return;
    }
    next_attempt_ = now + backoff_ms_;
}

void SessionWatch::on_frame(cli::Frame f) {
    std::string_view op = f.op();
    if (op == op::kOk || op == op::kError) {
        if (expects_.empty()) return;
        Expect e = expects_.front();
        expects_.pop_front();
        bool ok = op == op::kOk;
        std::string msg(f.str("message"));
        switch (e) {
            case Expect::Hello:
                if (!ok) failure_ = "the agent refused the connection: " + msg;
                greeted_ = ok;
                return;
            case Expect::Ping: ping_sent_ = 0; return;
            case Expect::Attach: break;
        }
        if (!ok) {
            if (msg == daemon_error::kNoSuchSession)
                failure_ = ever_attached_ ? "session " + o_.name + " is gone: it ended or its agent restarted"
                                          : "no such session: " + o_.name;
            else if (msg == daemon_error::kBadSessionName)
                failure_ = "bad session name: " + o_.name;
            else
                failure_ = "cannot read " + o_.name + ": " + msg;
            return;
        }
        auto from = static_cast<std::uint64_t>(f.num("from"));
        // A gap is reported only on a reattach; on the first attach, a start later than the
        // requested offset shows just in the Attached event. Skipped goes in first, so the caller
        // learns of the gap before the new attachment.
        if (ever_attached_ && from > pos_) ready_.push_back({WatchEvent::Kind::Skipped, {}, from, {}});
        pos_ = from;
        ever_attached_ = attached_ = true;
        down_since_ = 0;
        ready_.push_back({WatchEvent::Kind::Attached, std::move(f), from, {}});
        return;
    }
    if (op == op::kData) {
        if (!attached_) return;
        // A daemon that skipped output past this client says where the
        // frame's bytes start.
        std::int64_t from = f.num("from", -1);
        // With pos_ at 1000, a frame with from 1500 and 20 bytes queues Skipped at 1500, then
        // Output at 1500, and leaves pos_ at 1520. A frame without from simply continues at pos_.
        if (from >= 0 && static_cast<std::uint64_t>(from) > pos_) {
            pos_ = static_cast<std::uint64_t>(from);
            ready_.push_back({WatchEvent::Kind::Skipped, {}, pos_, {}});
        }
        WatchEvent e{WatchEvent::Kind::Output, {}, pos_, std::move(f.payload)};
        pos_ += e.bytes.size();
        ready_.push_back(std::move(e));
        return;
    }
    if (op == op::kState) {
        ready_.push_back({WatchEvent::Kind::State, std::move(f), pos_, {}});
        return;
    }
    if (op == op::kDetached) {
        ready_.push_back({WatchEvent::Kind::Ended, std::move(f), pos_, {}});
        // next() empties ready_ before it looks at failure_, so the caller gets the Ended event
        // first and this text on a later call.
        failure_ = "session " + o_.name + " was ended";
    }
}

void SessionWatch::read_link() {
    char buf[65536];
    ssize_t n = retry_eintr([&] { return ::read(link_->from_agent(), buf, sizeof buf); });
    // EAGAIN only means nothing to read yet; end of stream and other errors both count as a lost
    // link.
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return lose_link();
    last_heard_ = now_ms();
    decoder_.feed(buf, static_cast<std::size_t>(n));
    // One read may hold several frames or part of one, so frames are taken until the decoder needs
    // more. A frame that sets failure_ stops the loop.
    while (link_ && !failure_) {
        cli::Frame f;
        auto r = decoder_.take(f);
        if (r == cli::FrameDecoder::Result::NeedMore) return;
        if (r == cli::FrameDecoder::Result::Bad) return lose_link();
        on_frame(std::move(f));
    }
}

// These times must match the conditions tested in next(): an earlier one would make it wake with
// nothing to do, a later one would delay the timeout.
std::uint64_t SessionWatch::wake_at() const {
    if (!link_) return next_attempt_;
    if (!attached_) return last_heard_ + kConnectMs;
    // A local daemon that goes away closes its socket, but a stopped or
    // hung one keeps it open: it is asked too.
    return ping_sent_ ? ping_sent_ + kNoAnswerMs : last_heard_ + kQuietMs;
}

// Returns an event, an empty optional when the timeout passes, or the failure text once the watch
// is over. A negative timeout waits without limit.
std::variant<std::optional<WatchEvent>, std::string> SessionWatch::next(int timeout_ms) {
    const std::uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : now_ms() + static_cast<std::uint64_t>(timeout_ms);
    if (!link_ && !ever_attached_ && !failure_) connect();
    while (true) {
        if (!ready_.empty()) {
            WatchEvent e = std::move(ready_.front());
            ready_.pop_front();
            // handed_ trails pos_ by whatever is still queued: it moves only as the caller takes
            // events, so Output at 1500 with 20 bytes sets it to 1520. State and Ended leave it
            // unchanged.
            if (e.kind == WatchEvent::Kind::Output)
                handed_ = e.offset + e.bytes.size();
            else if (e.kind == WatchEvent::Kind::Attached || e.kind == WatchEvent::Kind::Skipped)
                handed_ = e.offset;
            return std::optional<WatchEvent>(std::move(e));
        }
        if (failure_) return *failure_;
        std::uint64_t now = now_ms();
        if (!link_) {
            if (now >= next_attempt_) {
                connect();
                continue;
            }
        } else if (!attached_ && now >= last_heard_ + kConnectMs) {
            // It took the connection and said nothing: not a closed one.
            if (!reached()) {
                link_->close(0);
                link_.reset();
                failure_ = cli::no_answer_line();
                continue;
            }
            last_problem_ = cli::no_answer_line();
            lose_link();
            continue;
        } else if (attached_ && ping_sent_ && now >= ping_sent_ + kNoAnswerMs) {
            last_problem_ = "the connection stopped answering";
            lose_link();
            continue;
        } else if (attached_ && !ping_sent_ && now >= last_heard_ + kQuietMs) {
            // "hello" always gets an answer.
            if (!link_->send(cli::hello_request())) {
                lose_link();
                continue;
            }
            // The reply to this hello is what clears ping_sent_; other frames update last_heard_
            // but do not call off the kNoAnswerMs limit.
            expects_.push_back(Expect::Ping);
            ping_sent_ = now;
        }
        if (now >= deadline) return std::optional<WatchEvent>();
        std::uint64_t wake = std::min(deadline, wake_at());
        // The cap keeps the wait within an int even with no deadline; waking early is harmless, as
        // the loop works everything out again.
        int wait = static_cast<int>(std::min<std::uint64_t>(wake > now ? wake - now : 0, 60000));
        // poll() ignores negative descriptors, so without a link this is just a sleep until the
        // next attempt.
        pollfd p[2] = {{link_ ? link_->from_agent() : -1, POLLIN, 0}, {link_ ? link_->errors() : -1, POLLIN, 0}};
        if (::poll(p, 2, wait) < 0 && errno != EINTR) return std::string("poll failed");
        // Errors are read first because read_link() may drop the link, and their descriptor with
        // it.
        if (link_ && p[1].revents) link_->read_errors();
        if (link_ && p[0].revents) read_link();
    }
}

}  // namespace morv::read
