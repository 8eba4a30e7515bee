// State frames and the reports on sessions. The cheap terminal checks run on
// every collection so that a change of busy or password goes out with the
// output that caused it; reading /proc is rate-limited per session.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "agent/daemon/daemon.h"
#include "agent/proc/procfs.h"
#include "agent/proc/program.h"
#include "common/base/clock.h"
#include "common/wire/frame.h"

namespace morv {

// collect_status assigns the scanner's port array to the session's as a whole, and a count taken
// from one indexes the other, so both capacities must be the same.
static_assert(kMaxPorts == kMaxListeningPorts);

namespace {

// Both intervals are in milliseconds of now_ms and are kept per session; a forced collection
// passes over them.
constexpr std::uint64_t kProgramInterval = 1000;
constexpr std::uint64_t kPortInterval = 3000;
constexpr std::size_t kListBuffer = 65536;
// op_list starts an entry only while at most 59391 characters are used. That leaves 65536 - 59391
// - 1 = 6144 for the entry and the closing brackets, since Writer cuts off whatever does not fit.
constexpr std::size_t kListEntryStart = 59391;

const char* flag(bool b) { return b ? "true" : "false"; }

// Bounded appends into one caller-owned buffer.
class Writer {
public:
    // The buffer must hold at least one character; terminating it here makes it a valid C string
    // before the first append.
    explicit Writer(std::span<char> buf) noexcept : buf_(buf) { buf_[0] = '\0'; }
    void append(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int r = std::vsnprintf(buf_.data() + len_, buf_.size() - len_, fmt, ap);
        va_end(ap);
        // On a formatting error len_ stays put, so view() still ends where the last good append
        // did.
        if (r < 0) return;
        // vsnprintf returns the length it wanted, not what it wrote. With 10 characters of buffer
        // and 4 used, room is 5; an append of 9 moves len_ to 9, where the terminator sits, and
        // later appends add nothing.
        std::size_t room = buf_.size() - len_ - 1;
        len_ += static_cast<std::size_t>(r) < room ? static_cast<std::size_t>(r) : room;
    }
    std::size_t size() const noexcept { return len_; }
    std::string_view view() const noexcept { return {buf_.data(), len_}; }

private:
    std::span<char> buf_;
    std::size_t len_ = 0;
};

// Start time in clock ticks since boot: the 20th field after the command name.
bool start_time(pid_t pid, unsigned long long& started) {
    FixedText<64> path;
    path.format("/proc/%ld/stat", static_cast<long>(pid));
    char stat[1024];
    const char* p = procfs::read_stat_fields(path.c_str(), stat, sizeof stat);
    if (!p) return false;
    // The state letter counts as field 1 here, so field 22 of the whole stat line is reached at
    // 20.
    for (int field = 1;; ++field) {
        while (*p == ' ') ++p;
        if (!*p) return false;
        if (field == 20) {
            // strtoull would turn a word into 0 and accept a sign, so only a digit may start the
            // number.
            if (!procfs::is_digit(*p)) return false;
            started = std::strtoull(p, nullptr, 10);
            return true;
        }
        while (*p && *p != ' ') ++p;
    }
}

}  // namespace

void Daemon::collect_status(int si, bool force) {
    SessionRecord& s = session(si);
    if (!s.master_fd || s.exited) return;
    const int fd = s.master_fd.get();

    bool changed = false;
    // The ports first: a scan that walks the session takes its processes' run
    // counters, and the terminal is looked at after that, so a session whose
    // counters still stand at the next sweep has nothing the checks below
    // could have missed.
    const std::uint64_t scan_time = now_ms();
    if (force || scan_time - s.last_port_scan >= kPortInterval) {
        s.last_port_scan = scan_time;
        PortList found;
        if (adopts_orphans_) {
            std::array<pid_t, kMaxSessions> shells{};
            std::size_t count = 0;
            for (const SessionRecord& other : sessions_) {
                if (other.in_use && !other.exited) shells[count++] = other.shell_pid;
            }
            found = port_scanner_.scan_session_ports(fd, s.shell_pid, s.port_memo, {shells.data(), count});
        } else {
            found = port_scanner_.scan_listening_ports(fd, s.shell_pid);
        }
        bool differ = found.count != s.port_count;
        for (int i = 0; !differ && i < found.count; ++i)
            differ = found.ports[static_cast<std::size_t>(i)] != s.ports[static_cast<std::size_t>(i)];
        if (differ) {
            s.ports = found.ports;
            s.port_count = found.count;
            changed = true;
        }
    }

    bool busy = s.busy;
    bool password = s.password;
    const pid_t group = ::tcgetpgrp(fd);
    if (group > 0) busy = group != s.shell_pid;
    bool echo = s.echo;
    bool canonical = s.canonical;
    termios modes{};
    if (::tcgetattr(fd, &modes) == 0) {
        echo = (modes.c_lflag & ECHO) != 0;
        canonical = (modes.c_lflag & ICANON) != 0;
        password = canonical && !echo;
    }

    const std::uint64_t now = now_ms();
    if (group <= 0 || group == s.shell_pid) {
        if (!s.program.empty()) {
            s.program.clear();
            changed = true;
        }
    } else if (force || busy != s.busy || now - s.last_program_check >= kProgramInterval) {
        s.last_program_check = now;
        FixedText<kProgramText> text;
        describe_program(group, text);
        // A description of nothing is kept as no program, so that a group
        // leader that has just gone does not count as a change.
        const std::string_view fresh = text == "[]" ? std::string_view{} : text.view();
        if (s.program.view() != fresh) {
            s.program.assign(fresh);
            changed = true;
        }
    }

    if (!force && !changed && busy == s.busy && password == s.password && echo == s.echo && canonical == s.canonical)
        return;
    s.busy = busy;
    s.password = password;
    s.echo = echo;
    s.canonical = canonical;
    for_each_attached(si, [&](int ci, ClientRecord&) { send_state(ci, si); });
}

void Daemon::send_state(int ci, int si) {
    const SessionRecord& s = session(si);
    std::array<char, 400> ports_buf;
    Writer ports(ports_buf);
    ports.append("[");
    for (int i = 0; i < s.port_count; ++i) ports.append("%s%d", i ? "," : "", s.ports[static_cast<std::size_t>(i)]);
    ports.append("]");
    // The line discipline and the terminal's size go last, where a reader
    // that does not know them passes them over: a client that draws typing
    // before its echo learns whether anybody will echo it, and one whose
    // window differs from the size draws a part of the screen
    // (resize_session sends this frame whenever the size changes).
    const winsize ws = window_size(s);
    send_frame(client(ci).out_buf,
               "{\"op\":\"state\",\"busy\":%s,\"password\":%s,\"exited\":%s,\"status\":%d,\"size\":%llu,\"ports\":%s,"
               "\"program\":%s,\"echo\":%s,\"canonical\":%s,\"cols\":%d,\"rows\":%d}",
               flag(s.busy), flag(s.password), flag(s.exited), reported_status(s),
               static_cast<unsigned long long>(s.size), ports_buf.data(),
               s.program.empty() ? "[]" : s.program.c_str(), flag(s.echo), flag(s.canonical),
               static_cast<int>(ws.ws_col), static_cast<int>(ws.ws_row));
}

// The answer is the state frame itself, and the forced collection sends it to every client
// attached to the session, not just to the one that asked.
void Daemon::op_state(int ci, const FrameFields&) {
    ClientRecord& c = client(ci);
    if (!require_attached(ci)) return;
    collect_status(c.session, true);
}

void Daemon::op_list(int ci, const FrameFields&) {
    std::array<char, kListBuffer> reply_buf;
    Writer reply(reply_buf);
    reply.append("{\"op\":\"ok\",\"sessions\":[");
    bool first = true;
    for (int si = 0; si < kMaxSessions; ++si) {
        const SessionRecord& s = session(si);
        if (!s.in_use) continue;
        if (reply.size() > kListEntryStart) break;

        bool busy = s.busy;
        FixedText<kProgramText> program;
        program.assign("[]");
        FixedText<2056> cwd;
        const bool running = !s.exited && s.master_fd;
        if (running) {
            const pid_t group = ::tcgetpgrp(s.master_fd.get());
            if (group > 0 && group != s.shell_pid) {
                busy = true;
                describe_program(group, program);
            } else if (group == s.shell_pid) {
                busy = false;
            }
            FixedText<64> path;
            path.format("/proc/%ld/cwd", static_cast<long>(s.shell_pid));
            char link[1024];
            ssize_t n = retry_eintr([&] { return ::readlink(path.c_str(), link, sizeof link - 1); });
            if (n > 0) json_escape(cwd, std::string_view(link, static_cast<std::size_t>(n)));
        }
        FixedText<512> label;
        json_escape(label, s.label.view());
        // The shell's record goes last, where older readers pass it over.
        const bool command_runs = !s.exited && s.marks.cur_n != 0 && s.marks.cur_n != s.marks.last_n;
        reply.append("%s{\"name\":\"%s\",\"label\":\"%s\",\"pid\":%d,\"exited\":%s,\"status\":%d,\"size\":%llu,"
                     "\"attached\":%s,\"busy\":%s,\"cwd\":\"%s\",\"program\":%s,\"hooks\":\"%s\",\"command\":%llu,"
                     "\"running\":%s,\"lastCommand\":%llu,\"lastStatus\":%d}",
                     first ? "" : ",", s.name.c_str(), label.c_str(), static_cast<int>(s.shell_pid), flag(s.exited),
                     reported_status(s), static_cast<unsigned long long>(s.size), flag(attached_count(si) > 0),
                     flag(busy), cwd.c_str(), program.c_str(), hook_name(s.marks.hooks),
                     static_cast<unsigned long long>(s.marks.cur_n), flag(command_runs),
                     static_cast<unsigned long long>(s.marks.last_n), s.marks.last_status);
        first = false;
    }
    reply.append("]}");
    queue_frame_text(client(ci).out_buf, reply.view());
}

void Daemon::op_process(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    if (!require_attached(ci)) return;
    const SessionRecord& s = session(c.session);
    // Checked before narrowing: a number beyond the pid range must not wrap
    // around onto some other process.
    const std::int64_t wanted = field_number(f, "pid");
    // Used only behind the range test below: 4294967297 would narrow to 1, but is turned away
    // before getsid is called.
    const auto pid = static_cast<pid_t>(wanted);

    // The shell leads its session, so its pid is the session id. Zero is excluded because
    // getsid(0) means the caller, and a shell_pid above 0 cannot equal the -1 of a failed call.
    bool alive = wanted > 0 && wanted <= 0x7fffffff && !s.exited && s.shell_pid > 0 && ::getsid(pid) == s.shell_pid;
    if (alive) {
        FixedText<64> path;
        path.format("/proc/%ld", static_cast<long>(pid));
        struct stat st {};
        alive = ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid();
    }
    unsigned long long started = 0;
    // The start time lets a client tell this process from a later one that was given the same pid.
    if (alive) alive = start_time(pid, started);
    if (!alive) started = 0;

    bool foreground = false;
    if (alive && s.master_fd) {
        const pid_t group = ::tcgetpgrp(s.master_fd.get());
        foreground = group > 0 && ::getpgid(pid) == group;
    }
    send_frame(c.out_buf, "{\"op\":\"ok\",\"alive\":%s,\"started\":\"%llu\",\"foreground\":%s}", flag(alive), started,
               flag(foreground));
}

}  // namespace morv
