// A session's record of commands and its time index, as the agent gives
// them ("commands", "times"), and what the commands that read them make of
// them: the table of `morv commands`, the times of `--since-time`, and the
// asciicast recording of `morv log --cast`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace morv::read {

struct CommandInfo {
    std::uint64_t n = 0;
    std::string line;            // as typed
    std::uint64_t start_ms = 0;  // wall clock, ms since 1970
    std::uint64_t end_ms = 0;    // 0 while it runs, or when nobody saw it end
    int status = -1;             // -1 while it runs, or when unknown
    std::uint64_t from = 0;      // its output, stream offsets [from, to)
    std::uint64_t to = 0;
    bool ended = false;          // its end was seen
    bool running = false;
};
// One entry of "commands" or of a "command" frame's "command"; nullopt
// unless it has an index.
std::optional<CommandInfo> read_command(const nlohmann::ordered_json& object);

// The wall clock, ms since 1970, as the record counts it.
std::uint64_t wall_now_ms();

// "0", "3", "running", "?" (never seen to end).
std::string status_text(const CommandInfo& c);
// How long it took (or has run until now_ms): "0.4s", "12s", "3m05s", "2h10m".
std::string duration_text(const CommandInfo& c, std::uint64_t now_ms);
// The rows of `morv commands`: #, STARTED (local time), TOOK, STATUS, COMMAND.
std::vector<std::vector<std::string>> command_rows(const std::vector<CommandInfo>& commands, std::uint64_t now_ms);
// One command as a JSON line, the agent's members as they are.
std::string command_json(const CommandInfo& c);

// The command a --command N names: N from 1, or counted back from the last
// (-1 the last); nullopt when the record has none such.
std::optional<CommandInfo> pick_command(const std::vector<CommandInfo>& commands, long long n);

// A time as --since-time and --until-time take it: a span back from now
// ("90s", "10m", "2h", "1d", "1h30m"), a time of today ("14:05", "14:05:30"),
// a date and time ("2027-01-04 14:05[:30]", a T between them too), or
// "@SECONDS" since 1970; local time. The wall clock ms, or nullopt.
std::optional<std::uint64_t> parse_time(std::string_view text, std::uint64_t now_ms);

struct TimeMark {
    std::uint64_t ms = 0;      // when the output at offset came
    std::uint64_t offset = 0;
};
std::vector<TimeMark> read_times(const nlohmann::ordered_json& array);
// The stream offset of the first output at or after ms (the end of the
// stream, end, when none came after it).
std::uint64_t offset_at(const std::vector<TimeMark>& times, std::uint64_t ms, std::uint64_t end);
// When the output at offset came, as far as the index tells: the time of
// the last entry at or before it (that of the first entry before any).
std::uint64_t time_of(const std::vector<TimeMark>& times, std::uint64_t offset);

// The stretches of n bytes from offset that came at one time each: their
// lengths and times, cut where the index has an entry.
std::vector<std::pair<std::size_t, std::uint64_t>> timed_pieces(const std::vector<TimeMark>& times,
                                                                std::uint64_t offset, std::size_t n);

// An asciicast v2 recording: the header line, then one "o" event per piece
// of output, each at the time the index gives its first byte, in seconds
// from the first. Bytes that are not UTF-8 become U+FFFD; a character cut
// between two pieces is joined whole to the next.
class CastWriter {
public:
    CastWriter(int cols, int rows, std::uint64_t start_ms, std::string title);
    std::string header() const;
    // Output at stream offset offset, at wall time ms.
    std::string output(std::string_view bytes, std::uint64_t ms);
    std::string finish(std::uint64_t ms);  // what was held of a cut character

private:
    std::string event(std::string_view bytes, std::uint64_t ms) const;
    int cols_, rows_;
    std::uint64_t start_ms_;
    std::string title_;
    std::string held_;  // the first bytes of a character the next piece ends
};

}  // namespace morv::read
