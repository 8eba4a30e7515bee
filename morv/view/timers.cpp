#include "morv/view/timers.h"

#include <algorithm>

#include "common/base/clock.h"

namespace morv::view {

Timers::Id Timers::add(std::string_view name, std::function<void()> fire) {
    timers_.push_back(Timer{name, std::move(fire)});
    return timers_.size() - 1;
}

void Timers::at(Id id, std::uint64_t when) {
    Timer& t = timers_.at(id);
    t.armed = true;
    t.when = when;
    t.round = round_;
}

void Timers::after(Id id, std::uint64_t ms) { at(id, now_ms() + ms); }

void Timers::cancel(Id id) { timers_.at(id).armed = false; }

bool Timers::armed(Id id) const { return timers_.at(id).armed; }

std::string_view Timers::name(Id id) const { return timers_.at(id).name; }

std::optional<std::uint64_t> Timers::next() const {
    std::optional<std::uint64_t> next;
    for (const Timer& t : timers_)
        if (t.armed && (!next || t.when < *next)) next = t.when;
    return next;
}

int Timers::timeout(std::uint64_t now, int cap) const {
    auto n = next();
    if (!n) return -1;
    std::uint64_t wait = *n > now ? *n - now : 0;
    return static_cast<int>(std::min<std::uint64_t>(wait, static_cast<std::uint64_t>(cap)));
}

void Timers::fire_due(std::uint64_t now) {
    std::uint64_t round = round_++;
    for (;;) {
        // The earliest due timer armed before this round began.
        Timer* due = nullptr;
        for (Timer& t : timers_)
            if (t.armed && t.round <= round && t.when <= now && (!due || t.when < due->when)) due = &t;
        if (!due) return;
        due->armed = false;
        due->fire();
    }
}

}  // namespace morv::view
