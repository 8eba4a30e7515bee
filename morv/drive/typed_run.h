// `morv run` in a shell with morv's hooks: only the command is typed, as
// one paste where the shell takes pastes, and the agent's record of the
// shell's commands says where its output starts and ends and with what
// status. Nothing of the run's own reaches the shell: no wrapper, no trap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/agent_link/session_watch.h"
#include "morv/drive/commands.h"
#include "morv/drive/output_writer.h"
#include "morv/read/events.h"

namespace morv::drive {

// Where the record says the shell is.
enum class ShellAt { unknown, prompt, continuation, command };
ShellAt shell_at(std::string_view word);

// A "command" frame of the agent: a command started or ended, or the shell
// shows a prompt (see the README's protocol notes).
struct CommandEvent {
    std::string event;         // "start", "end", "moved", "prompt", "continuation"
    std::int64_t n = 0;        // the command's index; 0 for a prompt
    std::uint64_t from = 0;    // its output's stream offsets (a move: the new from)
    std::uint64_t to = 0;
    std::int64_t status = -1;  // -1 while it runs, or when its end was not seen
};
std::optional<CommandEvent> command_event(const link::Frame& f);
// One command of the agent's record (an entry of "commands"), as an event.
CommandEvent command_of(std::string_view event, const link::Json& c);

// One command's output in the stream, as the record tells it: the bytes from
// "from" (its start event) to "to" (its end event). Output comes before or
// after the events that place it; what may lie beyond the end is held back
// until the end is known, so the next prompt is never printed.
class RecordedOutput {
public:
    explicit RecordedOutput(std::uint64_t typed_at) : held_at_(typed_at) {}
    void output(std::string_view bytes, std::uint64_t offset);
    // A command's output starts at from; a later command's start ends the
    // wait for the one before.
    void started(std::uint64_t from);
    // The shell shows a continuation prompt: the command is still being
    // read, and nothing is its output until it is moved on.
    void reading() { reading_ = true; }
    void moved(std::uint64_t from);
    void ended(std::uint64_t to);
    // The bytes that are surely the command's and not handed out yet.
    std::string take();
    bool complete() const { return to_ && reached_ >= *to_; }
    // A full-screen program took the terminal in the command's output.
    bool full_screen() const { return full_screen_; }

private:
    std::uint64_t held_at_;  // stream offset of held_[0]
    std::string held_;
    std::optional<std::uint64_t> from_, to_;
    std::uint64_t reached_ = 0;  // one past the last byte seen
    bool full_screen_ = false;
    bool reading_ = false;
};

// The refusal of a run whose session cannot take a line now: it has ended,
// a program has the terminal or a password prompt waits; nullopt when it can.
std::optional<int> refused_by_state(const RunOptions& o, const read::SessionState& s);

// A program's name (its executable's, as the agent tells it) that is a
// shell: one morv has hooks for, or a C shell.
bool is_shell_name(std::string_view name);

// The run's claim on the shell, asked behind the first attach
// (SessionWatch::request_first): a run takes the shell only in its turn.
std::string claim_request(const RunOptions& o);

// The next run waits for this one's claim: it is given back on the way
// out, whichever way out.
struct LeaveOnExit {
    link::SessionWatch& watch;
    ~LeaveOnExit();
};

// The run in a hooked shell, on a typing watch opened with the command
// events and with claim_request asked first; nullopt when the shell has no
// hooks (the caller types its wrapped line instead, holding the claim).
std::optional<int> run_typed(const RunOptions& o, link::SessionWatch& watch, std::uint64_t until);

}  // namespace morv::drive
