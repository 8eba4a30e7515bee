// Attaching clients to sessions, their input, and output read back from the
// log: every client keeps its own position in the stream, so a slow one only
// falls behind in the file.
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "agent/daemon/daemon.h"
#include "common/wire/frame.h"

namespace morv {

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

void Daemon::op_attach(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    auto name = field_text(f, "name");
    if (!name || !valid_session_name(*name)) {
        send_error(c.out_buf, daemon_error::kBadSessionName);
        return;
    }
    auto want_new = static_cast<std::int32_t>(field_number(f, "new"));
    int si = find_session(*name);
    if (si >= 0 && want_new != 0 && session(si).exited) {
        end_session(si);
        si = find_session(*name);
    }
    bool created = false;
    if (si < 0) {
        if (want_new == 0) {
            send_error(c.out_buf, daemon_error::kNoSuchSession);
            return;
        }
        FixedText<256> error;
        si = create_session(*name, f, error);
        if (si < 0) {
            send_error(c.out_buf, error.view());
            return;
        }
        created = true;
    }
    attach_client(ci, si, f, created);
}

void Daemon::attach_client(int ci, int si, const FrameFields& f, bool created) {
    ClientRecord& c = client(ci);
    SessionRecord& s = session(si);
    // A client that moves leaves its old session to the clients still there.
    if (c.session >= 0 && c.session != si) detach_client(ci);
    c.session = si;
    c.watch = false;
    c.cols = c.rows = 0;
    c.attached_at = next_attach_++;
    if (auto mode = field_text(f, "mode"); mode && *mode == "watch") c.watch = true;
    if (auto pane = field_text(f, "pane")) {
        s.pane.assign(*pane);
        write_meta(si);
    }
    // The reply's "from" says where the stream starts.
    c.announce_from = false;
    if (created) {
        c.stream_pos = s.base;
    } else {
        auto since = static_cast<std::uint64_t>(field_number(f, "since"));
        c.stream_pos = since < s.base ? s.base : (since > s.size ? s.size : since);
    }
    // A client that asks for only the last "tail" bytes is told the modes the
    // output before them left on. A checkpoint stands for a whole screen: the
    // tail never starts inside one.
    FixedText<1024> modes;
    bool tail_asked = false;
    if (auto tail = field_number(f, "tail"); tail > 0 && !created) {
        tail_asked = true;
        auto n = static_cast<std::uint64_t>(tail);
        std::uint64_t start = s.size - s.base > n ? s.size - n : s.base;
        if (s.ck_len > 0 && start < s.base + s.ck_len) start = s.base;
        if (start > c.stream_pos) c.stream_pos = start;
        FixedText<512> raw;
        modes_at(si, c.stream_pos).describe(raw);
        json_escape(modes, raw.view());
    }
    auto cols = static_cast<std::int32_t>(field_number(f, "cols"));
    auto rows = static_cast<std::int32_t>(field_number(f, "rows"));
    if (!c.watch && cols > 0 && rows > 0) {
        c.cols = cols;
        c.rows = rows;
        if (s.master_fd) set_window_size(s.master_fd.get(), rows, cols);
    }
    collect_status(si, true);
    // The terminal's size, so that a watcher can draw the screen as the
    // program sees it; 0 x 0 once the terminal is gone.
    const winsize now = window_size(s);

    FixedText<512> label;
    json_escape(label, s.label.view());
    send_frame(c.out_buf,
               "{\"op\":\"ok\",\"name\":\"%s\",\"pid\":%d,\"exited\":%s,\"status\":%d,\"base\":%llu,\"size\":%llu,"
               "\"from\":%llu,\"busy\":%s,\"password\":%s,\"ckLen\":%llu,\"ckCols\":%d,\"ckRows\":%d,\"label\":\"%s\","
               "\"revived\":%s,\"cols\":%d,\"rows\":%d%s%s%s}",
               s.name.c_str(), static_cast<int>(s.shell_pid), flag(s.exited), reported_status(s),
               static_cast<unsigned long long>(s.base), static_cast<unsigned long long>(s.size),
               static_cast<unsigned long long>(c.stream_pos), flag(s.busy), flag(s.password),
               static_cast<unsigned long long>(s.ck_len), s.ck_cols, s.ck_rows, label.c_str(), flag(s.revived),
               static_cast<int>(now.ws_col), static_cast<int>(now.ws_row), tail_asked ? ",\"modes\":\"" : "",
               modes.c_str(), tail_asked ? "\"" : "");
    s.revived = false;
    pump_output(ci);
}

const TerminalModes& Daemon::modes_at(int si, std::uint64_t at) {
    SessionRecord& s = session(si);
    // Read on from what was worked out last time, if that is still in the
    // log and not past the offset asked for; else from the log's start.
    if (s.modes_at < s.base || s.modes_at > at) {
        s.modes = TerminalModes{};
        s.modes_at = s.base;
    }
    char buf[kMaxDataPayload];
    while (s.modes_at < at) {
        std::uint64_t left = at - s.modes_at;
        std::size_t m = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        const ssize_t r = read_log(s, s.modes_at, buf, m);
        // What cannot be read leaves the modes as far as they were read.
        if (r <= 0) break;
        s.modes.feed(std::span<const char>(buf, static_cast<std::size_t>(r)));
        s.modes_at += static_cast<std::uint64_t>(r);
    }
    return s.modes;
}

void Daemon::op_detach(int ci, const FrameFields&) {
    detach_client(ci);
    send_frame(client(ci).out_buf, "{\"op\":\"ok\"}");
}

void Daemon::take_input(int ci, std::span<const char> payload) {
    ClientRecord& c = client(ci);
    SessionRecord& s = session(c.session);
    if (c.watch || !s.master_fd || s.pty_input.pending() > kPtyInputLimit) return;
    buf_append(s.pty_input, payload.data(), payload.size());
    // A keystroke reaches the program now instead of after the next poll; what
    // the terminal does not take waits for it to become writable.
    buf_flush(s.pty_input, s.master_fd.get());
}

void Daemon::output_arrived(int si) {
    if (attached_count(si) == 0) return;
    collect_status(si, false);
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        pump_output(ci);
        // Output leaves now rather than one poll later; an error is found by
        // the loop's own flush.
        if (c.out_buf.pending()) buf_flush(c.out_buf, c.fd.get());
    });
}

void Daemon::queue_output(ClientRecord& c, const char* bytes, std::size_t n) {
    if (c.announce_from) {
        queue_data_frame(c.out_buf, bytes, n, c.stream_pos);
        c.announce_from = false;
    } else {
        queue_data_frame(c.out_buf, bytes, n);
    }
    c.stream_pos += n;
}

void Daemon::pump_output(int ci) {
    ClientRecord& c = client(ci);
    if (c.session < 0 || c.out_buf.pending() > kClientBacklog) return;
    SessionRecord& s = session(c.session);
    char buf[kMaxDataPayload];
    while (c.stream_pos < s.size) {
        if (c.stream_pos < s.base) {
            c.stream_pos = s.base;
            c.announce_from = true;
        }
        std::uint64_t left = s.size - c.stream_pos;
        std::size_t m = left < sizeof buf ? static_cast<std::size_t>(left) : sizeof buf;
        const ssize_t r = read_log(s, c.stream_pos, buf, m);
        if (r <= 0) return;
        queue_output(c, buf, static_cast<std::size_t>(r));
        if (c.out_buf.pending() > kClientBacklog) return;
    }
}

}  // namespace morv
