#pragma once

#include <cstdint>
#include <ctime>

namespace morv {

// Whole milliseconds of the monotonic clock, the agent's only time base.
inline std::uint64_t now_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace morv
