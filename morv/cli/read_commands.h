// The commands that read a session without touching it: `morv log`,
// `morv capture` and `morv events`. Each watches the session over one
// connection (reconnecting when it drops), prints to standard output and
// returns the exit status: 0, or 1 after one line on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include "morv/agent_link/link.h"
#include "morv/read/record.h"

namespace morv::cli {

struct LogOptions {
    link::Target target;
    std::string name;
    std::optional<std::uint64_t> since;  // where to start; the oldest byte kept when not given
    bool raw = false;                    // the stream's bytes as they are
    bool json = false;                   // {"offset":N,"text":"..."} per line
    bool follow = false;                 // go on until the session ends
    std::optional<std::uint64_t> until;  // stop before this stream offset
    // An asciicast v2 recording instead of text, timed by the session's
    // time index.
    bool cast = false;
    std::vector<read::TimeMark> times;
};
int run_log(const LogOptions& o);

struct CaptureOptions {
    link::Target target;
    std::string name;
    std::optional<std::size_t> history;  // lines above the screen: at most this many
    bool escapes = false;                // colours and attributes as SGR sequences
    bool json = false;
};
int run_capture(const CaptureOptions& o);

struct EventsOptions {
    link::Target target;
    std::string name;
    std::optional<std::uint64_t> since;  // replay from here; from now when not given
    // The session's record of commands, asked once the watch is attached, so
    // that a replay gives the commands since then and no command falls
    // between the record and the live frames; none: no replay of commands.
    std::function<std::vector<read::CommandInfo>()> record;
};
int run_events(const EventsOptions& o);

// A stream offset given on the command line; nullopt unless it is a plain
// decimal number.
std::optional<std::uint64_t> parse_offset(std::string_view text);

}  // namespace morv::cli
