// Named deadlines of a loop: each timer is armed for a time and, once that
// time has come, fired once by the loop that owns it. A loop sleeps until the
// earliest armed timer instead of checking its deadlines one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

namespace morv::view {

// Every time in the client is whole milliseconds of the monotonic clock
// (now_ms()), as a std::uint64_t; a deadline that never comes is kNever.
inline constexpr std::uint64_t kNever = UINT64_MAX;

class Timers {
public:
    using Id = std::size_t;

    // A timer, disarmed; name says what it waits for (a reader's aid).
    Id add(std::string_view name, std::function<void()> fire);

    // Arms the timer for when (whole milliseconds of the monotonic clock), or
    // for ms from now; an armed timer is moved.
    void at(Id id, std::uint64_t when);
    void after(Id id, std::uint64_t ms);
    void cancel(Id id);
    bool armed(Id id) const;
    std::string_view name(Id id) const;

    // The earliest armed time; nullopt when none is armed.
    std::optional<std::uint64_t> next() const;
    // Milliseconds from now until next() (0 when due), capped at cap; -1
    // when nothing is armed.
    int timeout(std::uint64_t now, int cap) const;

    // Fires every timer due at now, earliest first, each disarmed before it
    // is called. A timer armed again by a callback waits for the next round
    // even when its new time is already due, so a round always ends.
    void fire_due(std::uint64_t now);

private:
    struct Timer {
        std::string_view name;
        std::function<void()> fire;
        bool armed = false;
        std::uint64_t when = 0;
        std::uint64_t round = 0;  // the round it was last armed in
    };
    std::deque<Timer> timers_;  // stays in place while a callback runs
    std::uint64_t round_ = 0;
};

}  // namespace morv::view
