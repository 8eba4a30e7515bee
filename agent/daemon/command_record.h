// The commands typed into a session, as the marks of morv's shell hooks tell
// them: each mark carries the session's key, which only the daemon and the
// shell know, so output that prints a mark is never taken for one.
//
//   ESC ] 133 ; A ; morv=KEY BEL            a prompt begins
//   ESC ] 133 ; A ; morv=KEY ; k=s BEL      a continuation prompt begins
//   ESC ] 133 ; B ; morv=KEY ; k=s BEL      it is drawn (POSIX sh only)
//   ESC ] 133 ; B ; morv=KEY BEL            the prompt is drawn; typing follows
//   ESC ] 133 ; B ; morv=KEY ; clear=1 BEL  and kClearLineKeys empty the line
//   ESC ] 133 ; C ; morv=KEY ; cmd=LINE BEL the command runs; its output follows
//   ESC ] 133 ; D ; STATUS ; morv=KEY BEL   it ended with STATUS
//
// LINE is the command line as typed, "%XX" for "%", ";" and control bytes
// (empty when the shell could not tell it; the echo of the typing after B is
// read instead). A shell without a hook before a command (a POSIX sh) writes
// no C: its command starts at the line feed that ends the typing, and starts
// again (its output is moved on) when it turns out to go on at a
// continuation prompt: behind that prompt when the terminal showed the line
// already (typed ahead), else behind the line feed of its typing there.
//
// The stream keeps each mark without its key and parameters (the plain
// marks of the convention, which terminals know), so that the key is in no
// log and no client's output.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/text.h"
#include "common/shell/shell_hooks.h"
#include "common/wire/byte_queue.h"

namespace morv {

inline constexpr std::size_t kMaxCommandLine = 2048;      // bytes of a command line kept
inline constexpr std::size_t kMaxMarkLength = 16384;      // a longer "mark" is output
inline constexpr std::size_t kMaxEchoKept = 8192;         // typing read back for a line
inline constexpr std::size_t kCommandsKept = 1000;        // per session, the newest
// A mark's beginning at the end of a read waits this long for its rest.
inline constexpr std::uint64_t kMarkHoldMs = 20;
// The keys the hooks bind, in every keymap of the shell, to empty the line
// (and to leave vi's command mode for insert mode): a function key no
// terminal sends.
inline constexpr std::string_view kClearLineKeys = "\x1b[9779~";

const char* hook_name(HookKind kind) noexcept;
HookKind hook_kind_named(std::string_view name) noexcept;  // none for a name not known

// fish's own writes between its output mark and the command: its title for
// the command, its colours reset, then a carriage return if it set a title.
// fish writes these one by one, so a read may end after any of them: the
// resets behind "ESC[30m" are taken in either of the last two states.
// Values are kept in the state file: new ones go at the end.
enum class FishStart : std::uint8_t {
    none,
    title_or_reset,      // at the command's start
    reset_after_title,   // a title came; its "ESC[30m" next
    return_after_reset,  // title and "ESC[30m" came: resets, then a carriage return
    resets,              // "ESC[30m" came without a title: resets only
};

// What the shell is doing, as far as its marks tell.
enum class ShellPhase : std::uint8_t {
    unknown = 0,       // no mark yet, or a command ended and no prompt has come
    prompt = 1,        // at its prompt, reading a command line
    continuation = 2,  // at a continuation prompt: the line goes on
    command = 3,       // a command runs
};
const char* phase_name(ShellPhase phase) noexcept;

// One command as the record keeps it.
struct CommandEntry {
    std::uint64_t n = 0;         // 1 for the session's first command, counted over its life
    std::uint64_t start_ms = 0;  // wall clock (ms since 1970) when it began to run
    std::uint64_t end_ms = 0;    // when it ended; 0 while it runs, or when nobody saw it end
    int status = -1;             // its exit status; -1 while it runs or when unknown
    std::uint64_t from = 0;      // stream offset of its first output byte
    std::uint64_t to = 0;        // one past its last: where the end mark is; from until it ends
    bool ended = false;          // the end mark came
    std::string line;            // the command line as typed, at most kMaxCommandLine bytes
};

// A mark found in one block, at a position of the block as it goes on.
struct MarkEvent {
    // ready: the first stage of an install has the echo off (hook_stage.h).
    enum Kind : std::uint8_t { prompt, continuation, typed, typed_more, output, end, ready };
    Kind kind = prompt;
    std::size_t pos = 0;  // in the rewritten block: where the mark starts
    std::size_t after = 0;  // and just behind it
    int status = 0;       // of an end
    bool clears = false;  // of a typing mark: the shell has kClearLineKeys bound
    std::string line;     // of an output mark: the decoded command line, maybe empty
    HookKind hooks = HookKind::none;  // of a prompt mark: the hooks a shell just took ("hooks=")
};

// A shell that took the hooks while it ran (`morv run` into a shell the agent
// did not start with them): its process group, and the hooks the session's
// marks were read as before it, which are back once the group is gone.
struct HookedShell {
    std::int32_t group = 0;
    HookKind before = HookKind::none;
    std::uint64_t first_n = 0;  // the index its first command would take
};
inline constexpr std::size_t kHookedShellsKept = 4;  // nested in each other; the oldest goes

// What a session's shell marks have told so far. Plain fields: every one of
// them crosses a live upgrade (Daemon::carry_state).
struct ShellMarks {
    HookKind hooks = HookKind::none;
    FixedText<kShellKeyLength + 1> key;  // empty: no hooks, nothing is read
    ShellPhase phase = ShellPhase::unknown;
    bool clears = false;  // the last typing mark said kClearLineKeys empty the line
    bool from_at_line_feed = false;
    // fish writes a title and a colour reset of its own behind the output
    // mark, in pieces: what of them may come next at the command's "from".
    FishStart fish_start = FishStart::none;
    // The start of a possible mark at the end of the last read, kept back
    // from the stream until its rest shows what it is; held_since is when
    // (monotonic ms), so that a lone beginning goes out after kMarkHoldMs.
    ByteQueue held;
    std::uint64_t held_since = 0;
    ByteQueue echo;  // what the terminal showed since the prompt: the typing
    // A POSIX shell's reading of a command over several lines: the line
    // feeds the terminal showed since the prompt, the lines the shell has
    // read of the command, and (from_at_line_feed, above) whether its
    // output starts at the next line feed (the line read at a continuation
    // prompt was not typed yet).
    std::uint64_t lines_shown = 0;
    std::uint64_t lines_read = 0;
    // The command that runs (phase command), or ran last.
    std::uint64_t cur_n = 0;
    std::uint64_t cur_start_ms = 0;
    std::uint64_t cur_from = 0;
    FixedText<kMaxCommandLine + 1> cur_line;
    std::uint64_t next_n = 1;
    // The last command that ended: its index, status and end, 0 and -1 for none.
    std::uint64_t last_n = 0;
    int last_status = -1;
    // Lines appended to the record file since it was last written whole.
    std::uint64_t record_lines = 0;
    // The time index: when its last entry was taken (wall ms), 0 for none,
    // and how many entries the file holds.
    std::uint64_t last_time_ms = 0;
    std::uint64_t time_entries = 0;
    // Shells that took the hooks while they ran, the innermost last.
    std::array<HookedShell, kHookedShellsKept> hooked{};
    std::uint8_t hooked_count = 0;
    // An install waits for its first stage's kReadyMark, which is read
    // (and taken out of the stream) only then.
    bool expect_ready = false;
};

// Reads one block of output: marks of this key are rewritten to their plain
// form in out and listed in events; a possible mark's beginning at the end
// is kept in marks.held (the held bytes of the previous read come first).
void scan_marks(ShellMarks& marks, std::string_view block, std::string& out, std::vector<MarkEvent>& events);

// What the walk over a block's text and marks reports.
struct CommandSink {
    virtual ~CommandSink() = default;
    virtual void command_started(const CommandEntry& e) = 0;
    virtual void command_ended(const CommandEntry& e) = 0;
    // A POSIX shell read on at a continuation prompt: the command's output
    // starts later, at e.from.
    virtual void command_moved(const CommandEntry& e) = 0;
    virtual void phase_changed(ShellPhase phase, std::uint64_t at) = 0;
    // A shell took the hooks and says which (its prompt mark's "hooks="),
    // told before the marks are read as its.
    virtual void hooks_taken(HookKind kind) { (void)kind; }
    // The first stage of an install has the echo off.
    virtual void stage_ready() {}
};

// Walks a rewritten block that starts at stream offset at: the typing after a
// prompt is kept to read the line from, and each mark moves the phase on,
// starting and ending commands. now_ms: the wall clock.
void follow_marks(ShellMarks& marks, std::string_view out, const std::vector<MarkEvent>& events,
                  std::uint64_t at, std::uint64_t now_ms, CommandSink& sink);

// The shell that wrote the marks is gone (a nested shell ended): a command
// of its that was open never ended, and nothing is at a prompt.
void shell_gone(ShellMarks& marks, const HookedShell& gone, std::uint64_t at, std::uint64_t now_ms,
                CommandSink& sink);

// The line a terminal shows of the echo of typing: characters, backspaces,
// carriage returns and the line edits a line editor sends; other escapes go.
// Lines end at line feeds; a POSIX shell's command is its first line.
std::string echoed_line(std::string_view echo, bool first_line_only);

// "%XX" for "%", ";", blanks and control bytes: one field of a record line or
// of a mark. Decoding takes any "%XX" and leaves anything else as it is.
std::string percent_encode(std::string_view text);
std::string percent_decode(std::string_view text);

// One line of the record file, "N START END STATUS FROM TO ENDED LINE\n", and
// back. A line that does not read is skipped (a line cut by a crash).
std::string record_line(const CommandEntry& e);
bool parse_record_line(std::string_view line, CommandEntry& e);
// The record file's commands, the last line of each index counting, in
// index order, at most the newest kCommandsKept.
std::vector<CommandEntry> parse_record(std::string_view text);

// One entry of the time index, "MS OFFSET\n", and the file read back.
struct TimeEntry {
    std::uint64_t ms = 0;      // wall clock when the output at offset was read
    std::uint64_t offset = 0;  // stream offset
};
std::string time_line(const TimeEntry& t);
std::string times_text(const std::vector<TimeEntry>& times);
std::vector<TimeEntry> parse_times(std::string_view text);
// The index halved when it grows too long: every other entry goes, the
// newest stays, so the older the output the coarser its times.
std::vector<TimeEntry> halve_times(const std::vector<TimeEntry>& times);
// The entries the log's start base leaves: those behind it, and the last
// before it, which stands for the start itself.
std::vector<TimeEntry> times_from(const std::vector<TimeEntry>& times, std::uint64_t base);

}  // namespace morv
