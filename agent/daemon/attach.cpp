// Attaching clients to sessions, their input, and output read back from the
// log: every client keeps its own position in the stream, so a slow one only
// falls behind in the file.
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <unistd.h>

#include "agent/daemon/daemon.h"
#include "common/base/clock.h"
#include "common/wire/frame.h"

namespace morv {

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }

// An input stream's id: 1 to 16 hexadecimal digits, not all zero; 0 for
// anything else, which names no stream.
std::uint64_t input_stream_id(std::optional<std::string_view> text) {
    if (!text || text->empty() || text->size() > 16) return 0;
    std::uint64_t id = 0;
    for (char ch : *text) {
        int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (d < 0) return 0;
        id = id << 4 | static_cast<std::uint64_t>(d);
    }
    return id;
}

InputStream* find_input_stream(SessionRecord& s, std::uint64_t id) {
    if (id == 0) return nullptr;
    for (InputStream& st : s.inputs)
        if (st.id == id) return &st;
    return nullptr;
}

// The stream of that id, or a fresh one in a free slot or in place of the
// one attached longest ago: a client that stayed away while eight others
// came starts again with what it says it has.
InputStream& input_stream(SessionRecord& s, std::uint64_t id, std::uint64_t at) {
    if (InputStream* st = find_input_stream(s, id)) return *st;
    InputStream* slot = &s.inputs[0];
    for (InputStream& st : s.inputs) {
        if (st.id == 0) {
            slot = &st;
            break;
        }
        if (st.used_at < slot->used_at) slot = &st;
    }
    *slot = InputStream{id, at, at, s.input_queued, 0};
    return *slot;
}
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
    c.wants_commands = field_number(f, "commands") != 0;
    if (auto pane = field_text(f, "pane")) {
        s.pane.assign(*pane);
        write_meta(si);
    }
    // Its typing: a stream the session may know from an earlier connection.
    c.input_id = c.watch ? 0 : input_stream_id(field_text(f, "input"));
    std::uint64_t input_written = 0;
    if (c.input_id) {
        const auto at = static_cast<std::uint64_t>(field_number(f, "inputAt"));
        InputStream& st = input_stream(s, c.input_id, at);
        st.used_at = c.attached_at;
        c.input_pos = at;
        c.in_told = input_written = st.written;
    }
    // A client back over a new connection holds its claim again.
    const bool claimed = take_up_claim(ci);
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
    FixedText<32> in_member;
    if (c.input_id) in_member.format(",\"in\":%llu", static_cast<unsigned long long>(input_written));
    // Asked for commands: how the shell's marks stand.
    FixedText<256> shell;
    if (c.wants_commands) {
        if (s.marks.hooked_count) check_hooked_shells(si);
        const bool running = s.marks.cur_n != 0 && s.marks.cur_n != s.marks.last_n;
        FixedText<32> clear;
        if (s.marks.clears) json_escape(clear, kClearLineKeys);
        shell.format(",\"hooks\":\"%s\",\"shell\":\"%s\",\"command\":%llu,\"running\":%s,\"lastStatus\":%d%s%s%s",
                     hook_name(s.marks.hooks), phase_name(s.marks.phase),
                     static_cast<unsigned long long>(s.marks.cur_n), flag(running && !s.exited),
                     s.marks.last_status, s.marks.clears ? ",\"clear\":\"" : "", clear.c_str(),
                     s.marks.clears ? "\"" : "");
    }
    send_frame(c.out_buf,
               "{\"op\":\"ok\",\"name\":\"%s\",\"pid\":%d,\"exited\":%s,\"status\":%d,\"base\":%llu,\"size\":%llu,"
               "\"from\":%llu,\"busy\":%s,\"password\":%s,\"ckLen\":%llu,\"ckCols\":%d,\"ckRows\":%d,\"label\":\"%s\","
               "\"revived\":%s,\"cols\":%d,\"rows\":%d%s%s%s%s%s%s}",
               s.name.c_str(), static_cast<int>(s.shell_pid), flag(s.exited), reported_status(s),
               static_cast<unsigned long long>(s.base), static_cast<unsigned long long>(s.size),
               static_cast<unsigned long long>(c.stream_pos), flag(s.busy), flag(s.password),
               static_cast<unsigned long long>(s.ck_len), s.ck_cols, s.ck_rows, label.c_str(), flag(s.revived),
               static_cast<int>(now.ws_col), static_cast<int>(now.ws_row), tail_asked ? ",\"modes\":\"" : "",
               modes.c_str(), tail_asked ? "\"" : "", in_member.c_str(), shell.c_str(),
               claimed ? ",\"claimed\":true" : "");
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

// Never two command lines typed into one prompt: a run holds the shell
// from before it types until it leaves. A run that finds it held waits its
// turn (told with "claimed" when it comes), or with "now" is told at once.
void Daemon::op_claim(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    if (c.session < 0 || c.watch) return send_error(c.out_buf, daemon_error::kNotAttached);
    c.claim_keeps = c.input_id != 0 && field_number(f, "keep") != 0;
    const bool taken = !take_up_claim(ci) && shell_taken(c.session, ci);
    if (!taken) {
        c.claim_held = true;
        c.claim_asked = 0;
        send_frame(c.out_buf, "{\"op\":\"ok\",\"claimed\":true}");
    } else if (field_number(f, "now") != 0) {
        send_frame(c.out_buf, "{\"op\":\"ok\",\"claimed\":false}");
    } else {
        if (!c.claim_asked) c.claim_asked = next_claim_++;
        send_frame(c.out_buf, "{\"op\":\"ok\",\"claimed\":false,\"queued\":true}");
    }
}

bool Daemon::shell_taken(int si, int ci) {
    const std::uint64_t kept = session(si).claim_stream;
    bool taken = kept != 0 && kept != client(ci).input_id;
    for_each_attached(si, [&](int other, ClientRecord& o) { taken = taken || (other != ci && o.claim_held); });
    return taken;
}

// The claim of this client's input stream, kept since its last connection
// went, or still held by that connection (not yet seen to have gone).
bool Daemon::take_up_claim(int ci) {
    ClientRecord& c = client(ci);
    if (c.session < 0 || c.watch || !c.input_id) return false;
    if (c.claim_held) return true;
    SessionRecord& s = session(c.session);
    bool found = s.claim_stream == c.input_id;
    for_each_attached(c.session, [&](int other, ClientRecord& o) {
        if (other == ci || !o.claim_held || o.input_id != c.input_id) return;
        o.claim_held = false;
        c.claim_keeps = o.claim_keeps;
        found = true;
    });
    if (!found) return false;
    if (s.claim_stream == c.input_id) {
        s.claim_stream = 0;
        c.claim_keeps = true;
    }
    c.claim_held = true;
    c.claim_asked = 0;
    return true;
}

void Daemon::release_kept_claims() {
    const std::uint64_t now = now_ms();
    for (int si = 0; si < kMaxSessions; ++si) {
        SessionRecord& s = session(si);
        if (!s.in_use || !s.claim_stream || now < s.claim_kept_until) continue;
        s.claim_stream = 0;
        pass_claim(si, -1);
    }
}

int Daemon::kept_claims_wait() const {
    const std::uint64_t now = now_ms();
    int wait = -1;
    for (const SessionRecord& s : sessions_) {
        if (!s.in_use || !s.claim_stream) continue;
        const int left = s.claim_kept_until <= now ? 0 : static_cast<int>(s.claim_kept_until - now);
        if (wait < 0 || left < wait) wait = left;
    }
    return wait;
}

void Daemon::pass_claim(int si, int leaving) {
    if (session(si).claim_stream) return;  // kept for a client on its way back
    ClientRecord* next = nullptr;
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        if (ci != leaving && c.claim_asked && (!next || c.claim_asked < next->claim_asked)) next = &c;
    });
    if (!next) return;
    next->claim_held = true;
    next->claim_asked = 0;
    send_frame(next->out_buf, "{\"op\":\"claimed\"}");
}

void Daemon::op_detach(int ci, const FrameFields&) {
    detach_client(ci);
    send_frame(client(ci).out_buf, "{\"op\":\"ok\"}");
}

void Daemon::take_input(int ci, std::span<const char> payload) {
    ClientRecord& c = client(ci);
    SessionRecord& s = session(c.session);
    InputStream* st = c.watch ? nullptr : find_input_stream(s, c.input_id);
    if (c.input_id) {
        // What the stream has taken already came on an earlier connection.
        const std::uint64_t at = c.input_pos;
        c.input_pos += payload.size();
        if (st) {
            if (at < st->taken) payload = payload.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(st->taken - at, payload.size())));
            // A client that gave up bytes it never had acknowledged leaves a
            // gap: the stream goes on where it says.
            st->taken = std::max(st->taken, c.input_pos);
        }
    }
    if (!payload.empty() && !c.watch && s.master_fd && s.pty_input.pending() <= kPtyInputLimit) {
        buf_append(s.pty_input, payload.data(), payload.size());
        s.input_queued += payload.size();
        if (st) st->queued_end = s.input_queued;
    }
    // A keystroke reaches the program now instead of after the next poll; what
    // the terminal does not take waits for it to become writable.
    write_input(c.session);
}

void Daemon::write_input(int si) {
    SessionRecord& s = session(si);
    const std::size_t before = s.pty_input.pending();
    if (before && s.master_fd) buf_flush(s.pty_input, s.master_fd.get());
    s.input_written += before - s.pty_input.pending();
    bool moved = false;
    for (InputStream& st : s.inputs) {
        if (st.id == 0 || st.written == st.taken || s.input_written < st.queued_end) continue;
        st.written = st.taken;
        moved = true;
    }
    if (!moved) return;
    // The typists hear at once how far their typing got: what is
    // acknowledged need not be kept for another connection.
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        const InputStream* st = find_input_stream(s, c.input_id);
        if (!st || st->written == c.in_told) return;
        c.in_told = st->written;
        send_frame(c.out_buf, "{\"op\":\"inputAck\",\"in\":%llu}", static_cast<unsigned long long>(c.in_told));
        flush_client(ci);
    });
}

void Daemon::output_arrived(int si) {
    if (attached_count(si) == 0) return;
    collect_status(si, false);
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        pump_output(ci);
        // Output leaves now rather than one poll later; an error is found by
        // the loop's own flush.
        if (c.out_buf.pending()) flush_client(ci);
    });
}

void Daemon::queue_output(ClientRecord& c, const char* bytes, std::size_t n) {
    DataFrameExtras extras;
    if (c.announce_from) extras.from = c.stream_pos;
    c.announce_from = false;
    // The typing this output may answer: how much of the client's input
    // stream the terminal had been given when the block was read (for a
    // block read back from the log, when it was sent).
    if (const InputStream* st = find_input_stream(session(c.session), c.input_id)) {
        c.in_told = st->written;
        extras.in = c.in_told;
    }
    queue_data_frame(c.out_buf, bytes, n, extras);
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
