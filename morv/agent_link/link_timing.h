// How long a client of the agent waits on its link, for every client that
// keeps one open (attach, the watchers of the reading commands).
#pragma once

#include <cstdint>
#include <string>

namespace morv::link {

// A link that drops is tried again after kFirstBackoffMs, then twice as long
// each time, up to kMaxBackoffMs.
inline constexpr std::uint64_t kFirstBackoffMs = 100;
inline constexpr std::uint64_t kMaxBackoffMs = 2000;
// A link that has said nothing for kQuietMs is asked for an answer ("hello"
// always gets one); one that then stays silent kNoAnswerMs longer is taken
// for dead, as a dropped one is.
inline constexpr std::uint64_t kQuietMs = 3000;
inline constexpr std::uint64_t kNoAnswerMs = 7000;
// A reconnect that has not been answered in this time is tried again.
inline constexpr std::uint64_t kConnectMs = 10000;
// What a client says of an agent that took its connection but never
// answered it (a stopped or hung daemon).
inline std::string no_answer_line() {
    return "the agent did not answer within " + std::to_string(kConnectMs / 1000) + " s";
}

}  // namespace morv::link
