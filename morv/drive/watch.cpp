/*
 * Turns the events of the reader's watch connection into calls on a handler, under one deadline.
 * open() has to succeed first: it creates the connection that follow() reads from, and returns
 * once the attach is confirmed. Both fetch events through next(), which also records the error
 * text, and both pass state frames to take_state(), so the stored state is current before a
 * handler sees it. The end of a session is remembered across calls to follow().
 */
#include "morv/drive/watch.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace morv::drive {

SessionWatch::SessionWatch(cli::Target target, std::string name, Mode mode) {
    options_.target = std::move(target);
    options_.name = std::move(name);
    options_.typing = mode == Mode::typing;
}

SessionWatch::Next SessionWatch::next(read::WatchEvent& e, Clock::time_point until) {
    int ms = -1;
    // The "forever" deadline becomes -1 and is never subtracted from. Otherwise the rest is
    // rounded up, so 0.4 ms waits 1 ms instead of spinning at 0, and a deadline already past gives
    // 0.
    if (until != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
    }
    auto got = watch_->next(ms);
    if (auto* failure = std::get_if<std::string>(&got)) {
        error_ = *failure;
        return Next::failed;
    }
    auto& event = std::get<std::optional<read::WatchEvent>>(got);
    if (!event) return Next::timeout;
    e = std::move(*event);
    return Next::event;
}

void SessionWatch::take_state(const cli::Frame& f) {
    auto j = nlohmann::json::parse(f.text, nullptr, false);
    // Text that does not parse is no object either, so the previous state stays whole.
    if (!j.is_object()) return;
    // Starts from a copy: size, ports and program survive a frame that omits them, while busy,
    // password, exited and status fall back to their defaults.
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

std::optional<std::string> SessionWatch::open(std::optional<std::uint64_t> since, Clock::time_point until) {
    // The end of the stream when none: the agent clamps any offset past it.
    options_.since = since.value_or(static_cast<std::uint64_t>(INT64_MAX));
    watch_.emplace(options_);
    read::WatchEvent e;
    while (true) {
        switch (next(e, until)) {
            case Next::failed: return error_;
            case Next::timeout: return "the agent did not answer in time";
            case Next::event: break;
        }
        if (e.kind == read::WatchEvent::Kind::State || e.kind == read::WatchEvent::Kind::Attached) take_state(e.frame);
        if (e.kind == read::WatchEvent::Kind::Attached) return std::nullopt;
    }
}

SessionWatch::Outcome SessionWatch::follow(Handler& h, Clock::time_point until) {
    std::uint64_t pos = watch_->position();
    // Asked before ended_, so a handler satisfied by the last frames gets done even if the session
    // has ended since.
    while (!h.done()) {
        if (ended_) return Outcome::ended;
        read::WatchEvent e;
        switch (next(e, until)) {
            case Next::timeout: return Outcome::timeout;
            case Next::failed: return ended_ ? Outcome::ended : Outcome::lost;
            case Next::event: break;
        }
        switch (e.kind) {
            case read::WatchEvent::Kind::Output:
                h.output(e.bytes, e.offset);
                pos = e.offset + e.bytes.size();
                break;
            case read::WatchEvent::Kind::Skipped:
                // Only a real gap is reported: at position 100, a skip to 400 calls skipped(100,
                // 400), and one to 100 calls nothing.
                if (e.offset > pos) h.skipped(pos, e.offset);
                pos = e.offset;
                break;
            case read::WatchEvent::Kind::Attached:  // again, after a reconnect
            case read::WatchEvent::Kind::State:
                take_state(e.frame);
                h.state(state_);
                break;
            case read::WatchEvent::Kind::Ended: ended_ = true; break;
        }
    }
    return Outcome::done;
}

}  // namespace morv::drive
