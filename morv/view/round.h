// The descriptors one round of a loop waits on: the shown session's loop and
// the blocking wait of a session link both build one per round.
#pragma once

#include <cstddef>
#include <poll.h>
#include <vector>

namespace morv::view {

class Round {
public:
    using Slot = std::size_t;
    static constexpr Slot kNone = ~Slot{0};

    Slot watch(int fd, short events) {
        fds_.push_back(pollfd{fd, events, 0});
        return fds_.size() - 1;
    }
    // Something happened on the slot this round (kNone never).
    bool ready(Slot s) const { return s != kNone && s < fds_.size() && fds_[s].revents != 0; }

    // Waits up to timeout_ms (-1: no limit); the number of ready slots, 0
    // when interrupted, -1 with errno on failure.
    int wait(int timeout_ms) { return ::poll(fds_.data(), fds_.size(), timeout_ms); }

private:
    std::vector<pollfd> fds_;
};

}  // namespace morv::view
