// What happens in a session, as a stream of events in stream order: the
// program taking the terminal and giving it back, a password prompt, ports,
// the title, the bell and the end. `morv events` prints them; commands that
// wait for a session build on the same tracker.
//
// State (busy, password, ports, exit) reaches a client in state frames, each
// with the stream size at which it was seen; the title and the bell are read
// from the output itself. The tracker puts both in one order: a state change
// is given out once the output has been read up to its offset, so every
// event comes after the output that came before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "morv/read/record.h"
#include "morv/read/render.h"

namespace morv::read {

// A session's state as one state frame (or an attach reply) reports it.
struct SessionState {
    bool busy = false;
    bool password = false;
    bool exited = false;
    int status = -1;
    std::uint64_t size = 0;  // stream offset at which this was seen
    std::vector<int> ports;
    nlohmann::json program = nlohmann::json::array();  // the foreground program, as the agent describes it
};

// The state a state frame, an attach reply or an entry of the agent's list
// reports, read from the decoded object: the agent passes a program's argv
// and the names it reports byte for byte, which the decoder has made valid
// UTF-8, so the frame's text itself may not parse. Members the object lacks
// leave size, ports and program as before says; the flags and the status
// take their defaults.
SessionState read_state(const nlohmann::ordered_json& object, const SessionState& before = {});

// The foreground program in words, as a person started it: its arguments as
// typed (what they asked for, not what a link led to: "vim", not
// "vim.basic"), or the executable's name when they could not be read; none
// when the agent names no program. The bytes are the agent's, not yet fit
// for a terminal.
std::string program_text(const SessionState& s, std::string_view none);

struct Event {
    enum class Kind : std::uint8_t { Busy, Idle, Password, Ports, Title, Bell, Exit, CommandStart, CommandEnd };
    Kind kind = Kind::Idle;
    std::uint64_t offset = 0;
    // The event's own members: "program" (busy), "on" (password), "ports",
    // "title", "status" (exit); a command's "n" and "line", and at its end
    // its "status" and "duration" (seconds).
    nlohmann::json members = nlohmann::json::object();

    // {"event":"busy","offset":N,...} on one line, with its line feed.
    std::string line() const;
};

const char* event_name(Event::Kind k);

class EventTracker {
public:
    // start: the stream offset of the first output byte that will be fed.
    explicit EventTracker(std::uint64_t start = 0) : text_(start) {}

    // Output bytes, in stream order from start.
    void output(std::string_view bytes);
    // The stream lost bytes: reading goes on at offset.
    void skip_to(std::uint64_t offset) {
        text_.skip_to(offset);
        release(offset);
    }
    // A report of the session's state. After a reconnect the first report
    // repeats what is already known: only what changed gives events.
    void state(const SessionState& s);
    // A command of the shell started, or ended: its event is given out
    // once the output reaches its start or its end; each once, from the
    // record or from the live frames, whichever tells first.
    void command(const CommandInfo& c, bool end);
    // The events due so far, in order.
    std::vector<Event> take();
    // Gives out every event still held back for output that will never
    // come (the connection is closing for good).
    void flush();

    std::uint64_t offset() const { return text_.offset(); }
    // The exit event has been given out: nothing follows it.
    bool ended() const { return ended_; }

private:
    // Gives out the held changes seen at or before upto.
    void release(std::uint64_t upto);
    void emit(Event e);

    TextRenderer text_;  // only its marks are read
    // Changes waiting for the output to reach their offset, in arrival order.
    std::vector<Event> held_;
    std::vector<Event> ready_;
    // What the events given out (or held) have said so far.
    std::optional<bool> busy_;
    std::uint64_t started_n_ = 0;  // the last command whose start, and end, was given
    std::uint64_t ended_n_ = 0;
    nlohmann::json program_;
    bool password_ = false;
    std::vector<int> ports_;
    std::string title_;
    bool exit_seen_ = false;
    bool ended_ = false;
};

}  // namespace morv::read
