// The record of a session's commands, read from its shell's marks, and the
// index of when its output came; both kept in files beside the log
// ("records/NAME.commands", "records/NAME.times" in the state directory), trimmed with it, revived with it, and
// read by name with "commands" and "times".
//
// The record file is appended one whole line at a time (a command's start,
// then its end under the same index: the last line of an index counts) and
// written whole, through a temporary file and a rename, when the log's start
// moves or the file holds twice the commands it keeps. A line cut short by a
// crash does not read and is passed over.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "agent/daemon/session_log.h"
#include "common/base/clock.h"
#include "common/wire/frame.h"

namespace morv {

namespace {

// The time index takes an entry when output comes at least this long after
// the last one, and is halved (every other entry dropped) when it passes
// kTimesKept entries.
constexpr std::uint64_t kTimeStepMs = 100;
constexpr std::uint64_t kTimesKept = 16384;
// A reply is cut behind the entry that takes it past this; "more" says so.
constexpr std::size_t kReplyLimit = 512 * 1024;

std::uint64_t wall_ms() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// In a directory of their own beside the sessions directory, which holds
// only the logs and their metadata.
std::string records_dir() { return std::string(g_paths.state_dir.view()) + "/records"; }

std::string side_path(const SessionRecord& s, const char* kind) {
    return records_dir() + "/" + std::string(s.name.view()) + "." + kind;
}

UniqueFd open_in_records(const std::string& path, int flags) {
    UniqueFd fd(open_cloexec(path.c_str(), flags | O_CREAT | O_NOFOLLOW, 0600));
    if (!fd && errno == ENOENT && ::mkdir(records_dir().c_str(), 0700) == 0)
        fd.reset(open_cloexec(path.c_str(), flags | O_CREAT | O_NOFOLLOW, 0600));
    return fd;
}

// At most limit bytes of the file; empty when there is none.
std::string read_small_file(const std::string& path, std::size_t limit) {
    UniqueFd fd(open_cloexec(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    std::string out;
    if (!fd) return out;
    char buf[65536];
    while (out.size() < limit) {
        ssize_t n = retry_eintr([&] { return ::pread(fd.get(), buf, sizeof buf, static_cast<off_t>(out.size())); });
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool append_line(const std::string& path, std::string_view line) {
    UniqueFd fd = open_in_records(path, O_WRONLY | O_APPEND);
    if (!fd) return false;
    return write_all(fd.get(), line.data(), line.size());
}

// Largest record file read: the commands kept, each started and ended, with
// their longest lines.
constexpr std::size_t kRecordReadLimit = 2 * kCommandsKept * (3 * kMaxCommandLine + 128) * 2;

void append_entry_json(std::string& out, const CommandEntry& e, bool running) {
    FixedText<6 * kMaxCommandLine + 8> line;
    json_escape(line, e.line);
    char head[320];
    std::snprintf(head, sizeof head,
                  "{\"n\":%llu,\"start\":%llu,\"end\":%llu,\"status\":%d,\"from\":%llu,\"to\":%llu,\"ended\":%s,"
                  "\"running\":%s,\"line\":\"",
                  static_cast<unsigned long long>(e.n), static_cast<unsigned long long>(e.start_ms),
                  static_cast<unsigned long long>(e.end_ms), e.status, static_cast<unsigned long long>(e.from),
                  static_cast<unsigned long long>(e.to), e.ended ? "true" : "false", running ? "true" : "false");
    out += head;
    out += line.view();
    out += "\"}";
}

// The sink of one block's marks: each start and end goes into the record
// file and to the clients that asked for them.
class RecordSink : public CommandSink {
public:
    RecordSink(Daemon& d, int si) : d_(d), si_(si) {}

    void command_started(const CommandEntry& e) override { keep(e, "start", true); }
    void command_ended(const CommandEntry& e) override { keep(e, "end", false); }
    // Not a second "start": a client that knows no "moved" takes nothing
    // from it.
    void command_moved(const CommandEntry& e) override {
        SessionRecord& s = d_.session(si_);
        if (append_line(side_path(s, "commands"), record_line(e))) ++s.marks.record_lines;
        char text[128];
        std::snprintf(text, sizeof text, "{\"op\":\"command\",\"event\":\"moved\",\"n\":%llu,\"from\":%llu}",
                      static_cast<unsigned long long>(e.n), static_cast<unsigned long long>(e.from));
        d_.push_command_frame(si_, text);
    }
    void hooks_taken(HookKind kind) override { d_.install_hooks_taken(si_, kind); }
    void stage_ready() override { d_.install_stage_ready(si_); }
    void phase_changed(ShellPhase phase, std::uint64_t at) override {
        char text[128];
        std::snprintf(text, sizeof text, "{\"op\":\"command\",\"event\":\"%s\",\"at\":%llu}", phase_name(phase),
                      static_cast<unsigned long long>(at));
        d_.push_command_frame(si_, text);
    }

private:
    void keep(const CommandEntry& e, const char* event, bool running) {
        SessionRecord& s = d_.session(si_);
        if (append_line(side_path(s, "commands"), record_line(e))) ++s.marks.record_lines;
        std::string text = "{\"op\":\"command\",\"event\":\"";
        text += event;
        text += "\",\"command\":";
        append_entry_json(text, e, running);
        text += '}';
        d_.push_command_frame(si_, text);
    }

    Daemon& d_;
    int si_;
};

}  // namespace

void Daemon::take_output(int si, const char* bytes, std::size_t n) {
    SessionRecord& s = session(si);
    const std::uint64_t at = s.size;
    if (s.marks.key.empty()) {
        take_block(si, bytes, n);
    } else {
        std::string out;
        std::vector<MarkEvent> events;
        scan_marks(s.marks, std::string_view(bytes, n), out, events);
        if (s.marks.held.pending()) s.marks.held_since = now_ms();
        take_marked(si, out, events);
        return;
    }
    if (s.size > at) note_time(si, at);
}

void Daemon::take_marked(int si, std::string_view out, const std::vector<MarkEvent>& events) {
    SessionRecord& s = session(si);
    const std::uint64_t at = s.size;
    if (!out.empty() && s.log_fd) note_time(si, at);
    RecordSink sink(*this, si);
    follow_marks(s.marks, out, events, at, wall_ms(), sink);
    if (!out.empty()) take_block(si, out.data(), out.size());
    if (s.marks.record_lines > 2 * kCommandsKept) trim_records(si);
}

void Daemon::release_held(int si) {
    SessionRecord& s = session(si);
    if (!s.marks.held.pending()) return;
    // Not a mark after all: its bytes are output like any other.
    std::string bytes(s.marks.held.head(), s.marks.held.pending());
    s.marks.held.reset();
    take_marked(si, bytes, {});
}

void Daemon::release_held_marks() {
    const std::uint64_t now = now_ms();
    for (int si = 0; si < kMaxSessions; ++si) {
        SessionRecord& s = session(si);
        if (!s.in_use || !s.marks.held.pending() || now - s.marks.held_since < kMarkHoldMs) continue;
        release_held(si);
        output_arrived(si);
    }
}

int Daemon::held_marks_wait() const {
    const std::uint64_t now = now_ms();
    int wait = -1;
    for (const SessionRecord& s : sessions_) {
        if (!s.in_use || !s.marks.held.pending()) continue;
        const std::uint64_t due = s.marks.held_since + kMarkHoldMs;
        const int left = due <= now ? 0 : static_cast<int>(due - now);
        if (wait < 0 || left < wait) wait = left;
    }
    return wait;
}

void Daemon::check_hooked_shells(int si) {
    SessionRecord& s = session(si);
    bool changed = false;
    while (s.marks.hooked_count > 0) {
        const HookedShell top = s.marks.hooked[s.marks.hooked_count - 1u];
        if (::kill(top.group, 0) == 0 || errno != ESRCH) break;
        s.marks.hooks = top.before;
        s.marks.clears = false;  // until the next typing mark says
        --s.marks.hooked_count;
        RecordSink sink(*this, si);
        shell_gone(s.marks, top, s.size, wall_ms(), sink);
        changed = true;
    }
    if (!changed) return;
    // A run waiting for that shell's prompt learns that none will come.
    char text[96];
    std::snprintf(text, sizeof text, "{\"op\":\"command\",\"event\":\"hooks\",\"hooks\":\"%s\"}",
                  hook_name(s.marks.hooks));
    push_command_frame(si, text);
}

void Daemon::push_command_frame(int si, std::string_view text) {
    for_each_attached(si, [&](int, ClientRecord& c) {
        if (c.wants_commands) queue_frame_text(c.out_buf, text);
    });
}

void Daemon::note_time(int si, std::uint64_t at) {
    SessionRecord& s = session(si);
    const std::uint64_t now = wall_ms();
    if (s.marks.last_time_ms != 0 && now - s.marks.last_time_ms < kTimeStepMs && now >= s.marks.last_time_ms) return;
    s.marks.last_time_ms = now;
    const std::string path = side_path(s, "times");
    if (!append_line(path, time_line({now, at}))) return;
    if (++s.marks.time_entries <= kTimesKept) return;
    const std::vector<TimeEntry> kept = halve_times(parse_times(read_small_file(path, kTimesKept * 64)));
    if (replace_whole(path, times_text(kept))) s.marks.time_entries = kept.size();
}

void Daemon::trim_records(int si) {
    SessionRecord& s = session(si);
    const std::string commands = side_path(s, "commands");
    const bool running = s.marks.cur_n != 0 && s.marks.cur_n != s.marks.last_n;
    std::string text;
    std::uint64_t lines = 0;
    for (const CommandEntry& e : parse_record(read_small_file(commands, kRecordReadLimit))) {
        // A command whose output is all before the log's start goes with it.
        const bool is_running = running && e.n == s.marks.cur_n;
        if (!is_running && e.to < s.base) continue;
        text += record_line(e);
        ++lines;
    }
    if (replace_whole(commands, text)) s.marks.record_lines = lines;

    const std::string times_path = side_path(s, "times");
    const std::vector<TimeEntry> kept =
        times_from(parse_times(read_small_file(times_path, kTimesKept * 2 * 64)), s.base);
    if (replace_whole(times_path, times_text(kept))) s.marks.time_entries = kept.size();
}

void Daemon::revive_records(int si) {
    SessionRecord& s = session(si);
    const std::string text = read_small_file(side_path(s, "commands"), kRecordReadLimit);
    const std::vector<CommandEntry> kept = parse_record(text);
    for (const CommandEntry& e : kept) {
        s.marks.next_n = e.n + 1;
        if (e.ended) {
            s.marks.last_n = e.n;
            s.marks.last_status = e.status;
        }
    }
    // The previous shell's command, if one ran, is over: nobody saw it end.
    s.marks.cur_n = s.marks.last_n;
    // The lines the file holds, not the commands they tell (a start and an
    // end line each): it is rewritten when they pass twice the kept.
    s.marks.record_lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    std::vector<TimeEntry> times = parse_times(read_small_file(side_path(s, "times"), kTimesKept * 2 * 64));
    s.marks.time_entries = times.size();
}

void Daemon::remove_records(int si) {
    const SessionRecord& s = session(si);
    ::unlink(side_path(s, "commands").c_str());
    ::unlink(side_path(s, "times").c_str());
}

int Daemon::named_session(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    auto name = field_text(f, "name");
    const int si = name ? find_session(*name) : c.session;
    if (si < 0) send_error(c.out_buf, daemon_error::kNoSuchSession);
    return si;
}

void Daemon::op_commands(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    const int si = named_session(ci, f);
    if (si < 0) return;
    const SessionRecord& s = session(si);
    const auto since = static_cast<std::uint64_t>(field_number(f, "since"));
    const bool running = !s.exited && s.marks.cur_n != 0 && s.marks.cur_n != s.marks.last_n;
    std::string text = "{\"op\":\"ok\",\"name\":\"";
    text += s.name.view();
    char head[256];
    std::snprintf(head, sizeof head, "\",\"hooks\":\"%s\",\"shell\":\"%s\",\"base\":%llu,\"size\":%llu,\"commands\":[",
                  hook_name(s.marks.hooks), phase_name(s.marks.phase), static_cast<unsigned long long>(s.base),
                  static_cast<unsigned long long>(s.size));
    text += head;
    bool first = true, more = false;
    for (const CommandEntry& e : parse_record(read_small_file(side_path(s, "commands"), kRecordReadLimit))) {
        if (e.n < since) continue;
        if (text.size() > kReplyLimit) {
            more = true;
            break;
        }
        if (!first) text += ',';
        first = false;
        append_entry_json(text, e, running && e.n == s.marks.cur_n);
    }
    text += more ? "],\"more\":true}" : "],\"more\":false}";
    queue_frame_text(c.out_buf, text);
}

void Daemon::op_times(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    const int si = named_session(ci, f);
    if (si < 0) return;
    const SessionRecord& s = session(si);
    std::string text = "{\"op\":\"ok\",\"name\":\"";
    text += s.name.view();
    char head[128];
    std::snprintf(head, sizeof head, "\",\"base\":%llu,\"size\":%llu,\"times\":[", static_cast<unsigned long long>(s.base),
                  static_cast<unsigned long long>(s.size));
    text += head;
    bool first = true;
    for (const TimeEntry& t : parse_times(read_small_file(side_path(s, "times"), kTimesKept * 2 * 64))) {
        char entry[64];
        std::snprintf(entry, sizeof entry, "%s[%llu,%llu]", first ? "" : ",", static_cast<unsigned long long>(t.ms),
                      static_cast<unsigned long long>(t.offset));
        text += entry;
        first = false;
    }
    text += "]}";
    queue_frame_text(c.out_buf, text);
}

}  // namespace morv
