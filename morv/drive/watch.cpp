#include "morv/drive/watch.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/wire/byte_queue.h"
#include "common/wire/protocol.h"

namespace morv::drive {
namespace {

// Between attempts to reach the agent again: soon at first, then every 2 s.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::milliseconds(2000);
// Input frames are cut to what the agent takes in one.
constexpr std::size_t kInputChunk = 65536;

int poll_timeout(Clock::time_point until) {
    if (until == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

}  // namespace

SessionWatch::SessionWatch(cli::Target target, std::string name, Mode mode)
    : target_(std::move(target)), name_(std::move(name)), mode_(mode) {}

void SessionWatch::drop() {
    if (link_) link_->close(200);
    link_.reset();
    decoder_.clear();
}

SessionWatch::Read SessionWatch::next_frame(cli::Frame& out, Clock::time_point until) {
    while (true) {
        switch (decoder_.take(out)) {
            case cli::FrameDecoder::Result::Frame: return Read::frame;
            case cli::FrameDecoder::Result::Bad: return Read::broken;
            case cli::FrameDecoder::Result::NeedMore: break;
        }
        pollfd p[2] = {{link_->from_agent(), POLLIN, 0}, {link_->errors(), POLLIN, 0}};
        int n = ::poll(p, 2, poll_timeout(until));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Read::broken;
        if (n == 0) return Read::idle;
        if (p[1].revents && !link_->read_errors()) p[1].fd = -1;
        if (!p[0].revents) continue;
        char buf[65536];
        ssize_t got = ::read(link_->from_agent(), buf, sizeof buf);
        if (got > 0) {
            decoder_.feed(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
            return Read::broken;
        }
    }
}

void SessionWatch::take_state(const cli::Frame& f) {
    auto j = nlohmann::json::parse(f.text, nullptr, false);
    if (!j.is_object()) return;
    read::SessionState s = state_;
    s.busy = j.value("busy", false);
    s.password = j.value("password", false);
    s.exited = j.value("exited", false);
    s.status = j.value("status", -1);
    s.size = j.value("size", s.size);
    if (auto p = j.find("ports"); p != j.end() && p->is_array()) {
        s.ports.clear();
        for (const auto& port : *p)
            if (port.is_number_integer()) s.ports.push_back(port.get<int>());
    }
    if (auto p = j.find("program"); p != j.end()) s.program = *p;
    state_ = std::move(s);
}

std::optional<std::string> SessionWatch::connect(std::uint64_t since, Clock::time_point until) {
    auto opened = cli::Link::open(target_);
    if (auto* err = std::get_if<std::string>(&opened)) return *err;
    link_.emplace(std::move(std::get<cli::Link>(opened)));
    if (!link_->found_agent().empty()) target_.found_agent = link_->found_agent();

    auto answer = [&](std::string_view request) -> std::optional<cli::Frame> {
        if (!write(request)) return std::nullopt;
        cli::Frame f;
        while (next_frame(f, until) == Read::frame) {
            if (f.op() == op::kState) take_state(f);
            if (f.op() == op::kOk || f.op() == op::kError) return f;
        }
        return std::nullopt;
    };
    auto failed = [&]() -> std::optional<std::string> {
        int status = link_->close(2000);
        std::string why = link_->failure(target_, status);
        link_.reset();
        decoder_.clear();
        return why;
    };

    std::string hello = cli::hello_request();
    std::optional<cli::Frame> r = answer(hello);
    if (!r) return failed();
    if (r->op() != op::kOk) {
        drop();
        return "the agent refused the connection: " + std::string(r->str("message"));
    }
    cli::AttachRequest a;
    a.name = name_;
    a.since = since;
    a.watch = mode_ == Mode::watch;
    r = answer(cli::attach_request(a));
    if (!r) return failed();
    if (r->op() != op::kOk) {
        drop();
        return std::string(r->str("message")) + ": " + name_;
    }
    take_state(*r);
    pos_ = static_cast<std::uint64_t>(r->num("from"));
    return std::nullopt;
}

std::optional<std::string> SessionWatch::open(std::optional<std::uint64_t> since, Clock::time_point until) {
    // The end of the stream: the agent clamps any offset past it.
    return connect(since.value_or(static_cast<std::uint64_t>(INT64_MAX)), until);
}

bool SessionWatch::reconnect(Clock::time_point until) {
    auto delay = kFirstRetry;
    while (true) {
        std::optional<std::string> err = connect(pos_, until);
        if (!err) return true;
        error_ = *err;
        if (err->starts_with(std::string(daemon_error::kNoSuchSession))) {
            gone_ = true;
            return false;
        }
        if (Clock::now() + delay >= until) return false;
        ::poll(nullptr, 0, static_cast<int>(delay.count()));
        delay = std::min(delay * 2, kLastRetry);
    }
}

bool SessionWatch::flush(ByteQueue& q) {
    while (q.pending() > 0) {
        if (!buf_flush(q, link_->to_agent())) return false;
        if (q.pending() == 0) break;
        pollfd p{link_->to_agent(), POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
    }
    return true;
}

bool SessionWatch::write(std::string_view text) {
    ByteQueue q;
    cli::queue_text(q, text);
    return flush(q);
}

bool SessionWatch::type(std::string_view bytes) {
    if (!link_) return false;
    ByteQueue q;
    for (std::size_t at = 0; at < bytes.size(); at += kInputChunk) {
        std::size_t n = std::min(kInputChunk, bytes.size() - at);
        cli::queue_input(q, bytes.data() + at, n);
    }
    return flush(q);
}

SessionWatch::Outcome SessionWatch::follow(Handler& h, Clock::time_point until) {
    while (!h.done()) {
        if (gone_) return Outcome::ended;
        if (!link_ && !reconnect(until)) return gone_ ? Outcome::ended : Outcome::lost;
        cli::Frame f;
        switch (next_frame(f, until)) {
            case Read::idle: return Outcome::timeout;
            case Read::broken: drop(); continue;
            case Read::frame: break;
        }
        std::string_view op = f.op();
        if (op == op::kData) {
            // A client that knows it is told where the data starts when the
            // log lost what lay between.
            if (std::int64_t from = f.num("from", -1); from >= 0 && static_cast<std::uint64_t>(from) > pos_) {
                h.skipped(pos_, static_cast<std::uint64_t>(from));
                pos_ = static_cast<std::uint64_t>(from);
            }
            h.output(f.payload, pos_);
            pos_ += f.payload.size();
        } else if (op == op::kState) {
            take_state(f);
            h.state(state_);
        } else if (op == op::kDetached) {
            gone_ = true;
        }
    }
    return Outcome::done;
}

}  // namespace morv::drive
