// Reading the shell's marks out of a session's output and keeping what they
// tell; the record's text formats (command_record.h).
#include "agent/daemon/command_record.h"

#include <algorithm>
#include <cstdio>

namespace morv {

namespace {

constexpr std::string_view kHead = "\x1b]133;";
// A lone ESC ending a read is held too: a mark whose ESC went out alone
// would leave the key in the stream.
constexpr std::size_t kShortestHeld = 1;

std::string_view pending_view(const ByteQueue& q) {
    return q.pending() ? std::string_view(q.head(), q.pending()) : std::string_view{};
}

void set_queue(ByteQueue& q, std::string_view bytes) {
    q.reset();
    if (!bytes.empty()) buf_append(q, bytes.data(), bytes.size());
}

enum class Found { none, partial, full };

// Letters compared as a terminal may have turned them: with `stty olcuc` the
// shell's marks come out upper-case, key and parameter names too (the key is
// lower-case hex, so nothing of its strength is lost).
bool same_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// The mark at `at` (which starts with kHead) when it is one of this key's.
Found parse_mark(std::string_view at, std::string_view key, bool expect_ready, std::size_t& length, MarkEvent& ev) {
    if (at.size() < kHead.size() + 2) return Found::partial;
    const char letter = at[kHead.size()];
    if (letter == 'I' && expect_ready && at[kHead.size() + 1] == '\x07') {
        ev = MarkEvent{};
        ev.kind = MarkEvent::ready;
        length = kHead.size() + 2;
        return Found::full;
    }
    if (letter < 'A' || letter > 'D' || at[kHead.size() + 1] != ';') return Found::none;
    const std::size_t params = kHead.size() + 2;
    std::size_t end = params;
    for (;; ++end) {
        if (end == at.size()) return end > kMaxMarkLength ? Found::none : Found::partial;
        if (end > kMaxMarkLength) return Found::none;
        auto c = static_cast<unsigned char>(at[end]);
        if (c == 0x07) {
            length = end + 1;
            break;
        }
        if (c == 0x1b) {
            if (end + 1 == at.size()) return Found::partial;
            if (at[end + 1] != '\\') return Found::none;
            length = end + 2;
            break;
        }
        if (c < 0x20 || c == 0x7f) return Found::none;
    }
    std::string_view rest = at.substr(params, end - params);
    auto next_field = [&rest]() {
        std::size_t semi = rest.find(';');
        std::string_view f = rest.substr(0, semi);
        rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi + 1);
        return f;
    };
    ev = MarkEvent{};
    if (letter == 'D') {
        std::string_view digits = next_field();
        if (digits.empty() || digits.size() > 3) return Found::none;
        int status = 0;
        for (char d : digits) {
            if (d < '0' || d > '9') return Found::none;
            status = status * 10 + (d - '0');
        }
        ev.status = status;
    }
    bool keyed = false, continuation = false;
    while (!rest.empty()) {
        std::string_view f = next_field();
        if (same_letters(f.substr(0, 5), "morv=")) {
            keyed = same_letters(f.substr(5), key);
        } else if (same_letters(f, "k=s")) {
            continuation = true;
        } else if (same_letters(f, "clear=1")) {
            ev.clears = true;
        } else if (same_letters(f.substr(0, 4), "cmd=")) {
            ev.line = percent_decode(f.substr(4));
        } else if (f.substr(0, 6) == "hooks=") {
            ev.hooks = hook_kind_named(f.substr(6));
        }
    }
    if (!keyed) return Found::none;
    switch (letter) {
        case 'A': ev.kind = continuation ? MarkEvent::continuation : MarkEvent::prompt; break;
        case 'B': ev.kind = continuation ? MarkEvent::typed_more : MarkEvent::typed; break;
        case 'C': ev.kind = MarkEvent::output; break;
        default: ev.kind = MarkEvent::end; break;
    }
    return Found::full;
}

// The mark as the stream keeps it: the convention's own, without the key.
void append_plain(std::string& out, const MarkEvent& ev) {
    switch (ev.kind) {
        case MarkEvent::prompt: out += "\x1b]133;A\x07"; break;
        case MarkEvent::continuation: out += "\x1b]133;A;k=s\x07"; break;
        case MarkEvent::typed:
        case MarkEvent::typed_more: out += "\x1b]133;B\x07"; break;
        case MarkEvent::output: out += "\x1b]133;C\x07"; break;
        case MarkEvent::end: out += "\x1b]133;D;" + std::to_string(ev.status) + "\x07"; break;
        case MarkEvent::ready: break;  // the agent's own business
    }
}

// How much of what comes at a fish command's start is fish's own (see
// FishStart), the state moved on: its title (OSC 0), its reset ("ESC[30m"
// and the terminal's own reset), and behind these when a title came, a
// carriage return. Anything else ends it: that is the command's.
std::size_t pass_fish_start(FishStart& state, std::string_view s) {
    static constexpr std::string_view kResets[] = {"\x1b(B", "\x1b[m", "\x1b[0m", "\x0f"};
    auto reset_at = [](std::string_view rest) -> std::size_t {
        for (std::string_view reset : kResets)
            if (rest.starts_with(reset)) return reset.size();
        return 0;
    };
    std::size_t n = 0;
    while (n < s.size() && state != FishStart::none) {
        const std::string_view rest = s.substr(n);
        const bool after_colour = state == FishStart::return_after_reset || state == FishStart::resets;
        if (state == FishStart::title_or_reset && rest.starts_with("\x1b]0;") &&
            rest.find('\x07') != std::string_view::npos) {
            n += rest.find('\x07') + 1;
            state = FishStart::reset_after_title;
        } else if (!after_colour && rest.starts_with("\x1b[30m")) {
            n += 5;
            state = state == FishStart::reset_after_title ? FishStart::return_after_reset : FishStart::resets;
        } else if (const std::size_t reset = after_colour ? reset_at(rest) : 0) {
            n += reset;
        } else if (state == FishStart::return_after_reset && rest[0] == '\r') {
            n += 1;
            state = FishStart::none;
        } else {
            state = FishStart::none;
        }
    }
    return n;
}

bool is_blank_text(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Plain decimal numbers, the first field of a line signed where asked.
bool read_u64(std::string_view& s, std::uint64_t& v) {
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    v = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        auto d = static_cast<std::uint64_t>(s[0] - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        s.remove_prefix(1);
    }
    return true;
}

bool read_space(std::string_view& s) {
    if (s.empty() || s[0] != ' ') return false;
    s.remove_prefix(1);
    return true;
}

}  // namespace

const char* hook_name(HookKind kind) noexcept {
    switch (kind) {
        case HookKind::bash: return "bash";
        case HookKind::zsh: return "zsh";
        case HookKind::fish: return "fish";
        case HookKind::posix: return "sh";
        case HookKind::none: break;
    }
    return "";
}

HookKind hook_kind_named(std::string_view name) noexcept {
    for (HookKind k : {HookKind::bash, HookKind::zsh, HookKind::fish, HookKind::posix})
        if (name == hook_name(k)) return k;
    return HookKind::none;
}

const char* phase_name(ShellPhase phase) noexcept {
    switch (phase) {
        case ShellPhase::prompt: return "prompt";
        case ShellPhase::continuation: return "continuation";
        case ShellPhase::command: return "command";
        case ShellPhase::unknown: break;
    }
    return "unknown";
}

void scan_marks(ShellMarks& marks, std::string_view block, std::string& out, std::vector<MarkEvent>& events) {
    std::string joined;
    std::string_view data = block;
    if (marks.held.pending()) {
        joined.assign(pending_view(marks.held));
        joined.append(block);
        data = joined;
        marks.held.reset();
    }
    std::size_t copied = 0, hold_from = data.size();
    for (std::size_t pos = 0; (pos = data.find(kHead, pos)) != std::string_view::npos;) {
        std::size_t length = 0;
        MarkEvent ev;
        Found f = parse_mark(data.substr(pos), marks.key.view(), marks.expect_ready, length, ev);
        if (f == Found::partial) {
            hold_from = pos;
            break;
        }
        if (f == Found::none) {
            ++pos;
            continue;
        }
        out.append(data, copied, pos - copied);
        ev.pos = out.size();
        append_plain(out, ev);
        ev.after = out.size();
        events.push_back(std::move(ev));
        copied = pos = pos + length;
    }
    if (hold_from == data.size()) {
        // The block may end in the first bytes of a mark's head.
        for (std::size_t k = kHead.size() - 1; k >= kShortestHeld; --k) {
            if (data.size() - copied >= k && data.substr(data.size() - k) == kHead.substr(0, k)) {
                hold_from = data.size() - k;
                break;
            }
        }
    }
    out.append(data, copied, hold_from - copied);
    set_queue(marks.held, data.substr(hold_from));
}

namespace {

class MarkWalk {
public:
    MarkWalk(ShellMarks& m, std::uint64_t now, CommandSink& sink)
        : cur_open_(m.cur_n != 0 && m.cur_n != m.last_n), m_(m), now_(now), sink_(sink) {}

    // Text between marks, at stream offset at.
    void text(std::string_view seg, std::uint64_t at) {
        if (m_.hooks == HookKind::posix)
            m_.lines_shown += static_cast<std::uint64_t>(std::count(seg.begin(), seg.end(), '\n'));
        if (m_.fish_start != FishStart::none && cur_open_ && at == m_.cur_from) {
            if (const std::size_t n = pass_fish_start(m_.fish_start, seg)) move(at + n);
        }
        typing(seg, at);
    }

    // The same text as the typing at a prompt, where the shell reads.
    void typing(std::string_view seg, std::uint64_t at) {
        if (seg.empty()) return;
        if (m_.phase != ShellPhase::prompt && m_.phase != ShellPhase::continuation) return;
        if (m_.hooks == HookKind::posix) {
            // The typing ends at its line feed: the command runs from there.
            std::size_t lf = seg.find('\n');
            keep_echo(seg.substr(0, lf));
            if (lf == std::string_view::npos) return;
            if (m_.phase == ShellPhase::continuation && m_.cur_n != 0 && cur_open_) {
                m_.phase = ShellPhase::command;
                if (m_.from_at_line_feed) move(at + lf + 1);
            } else {
                std::string line = echoed_line(pending_view(m_.echo), true);
                m_.echo.reset();
                if (!is_blank_text(line)) start(line, at + lf + 1);
            }
            typing(seg.substr(lf + 1), at + lf + 1);
            return;
        }
        keep_echo(seg);
    }

    void mark(const MarkEvent& ev, std::uint64_t at) {
        switch (ev.kind) {
            case MarkEvent::prompt:
                // Every shell writes the end mark before its next prompt;
                // a command still open here was never seen to end.
                if (open()) finish(-1, false, at + ev.pos);
                m_.phase = ShellPhase::unknown;
                m_.echo.reset();
                if (ev.hooks != HookKind::none) {
                    // Told while the marks are still read as the old hooks'.
                    sink_.hooks_taken(ev.hooks);
                    m_.hooks = ev.hooks;
                }
                break;
            case MarkEvent::ready:
                m_.expect_ready = false;
                sink_.stage_ready();
                break;
            case MarkEvent::continuation:
                m_.phase = ShellPhase::continuation;
                sink_.phase_changed(m_.phase, at + ev.after);
                break;
            case MarkEvent::typed:
                if (open()) finish(-1, false, at + ev.pos);
                m_.clears = ev.clears;
                m_.phase = ShellPhase::prompt;
                m_.echo.reset();
                m_.lines_shown = 0;
                sink_.phase_changed(m_.phase, at + ev.after);
                break;
            case MarkEvent::typed_more:
                // A POSIX shell reads another line of the command: nothing
                // so far was its output.
                if (m_.hooks != HookKind::posix || !open()) break;
                m_.echo.reset();
                if (++m_.lines_read <= m_.lines_shown) {
                    m_.phase = ShellPhase::command;
                    move(at + ev.after);
                } else {
                    m_.from_at_line_feed = true;
                }
                break;
            case MarkEvent::output:
                if (m_.phase == ShellPhase::command) break;
                start(ev.line.empty() ? echoed_line(pending_view(m_.echo), false) : ev.line, at + ev.after);
                m_.echo.reset();
                break;
            case MarkEvent::end:
                if (open()) finish(ev.status, true, at + ev.pos);
                m_.phase = ShellPhase::unknown;
                break;
        }
    }

    void gone(std::uint64_t at) {
        if (open()) finish(-1, false, at);
        m_.phase = ShellPhase::unknown;
        m_.echo.reset();
    }

private:
    // A command began and has not ended: it runs, or its line goes on at a
    // continuation prompt.
    bool open() const { return cur_open_; }

    void keep_echo(std::string_view seg) {
        std::size_t room = kMaxEchoKept - std::min(kMaxEchoKept, m_.echo.pending());
        if (room) buf_append(m_.echo, seg.data(), std::min(room, seg.size()));
    }

    void start(std::string_view line, std::uint64_t from) {
        m_.cur_n = m_.next_n++;
        m_.cur_start_ms = now_;
        m_.cur_from = from;
        m_.cur_line.assign(line.substr(0, kMaxCommandLine));
        m_.phase = ShellPhase::command;
        m_.lines_read = 1;
        m_.from_at_line_feed = false;
        m_.fish_start = m_.hooks == HookKind::fish ? FishStart::title_or_reset : FishStart::none;
        cur_open_ = true;
        sink_.command_started(entry(false, -1, 0, from));
    }

    void move(std::uint64_t from) {
        m_.cur_from = from;
        m_.from_at_line_feed = false;
        sink_.command_moved(entry(false, -1, 0, from));
    }

    void finish(int status, bool seen, std::uint64_t to) {
        cur_open_ = false;
        m_.fish_start = FishStart::none;
        m_.last_n = m_.cur_n;
        m_.last_status = status;
        sink_.command_ended(entry(seen, status, now_, to < m_.cur_from ? m_.cur_from : to));
    }

    CommandEntry entry(bool ended, int status, std::uint64_t end_ms, std::uint64_t to) const {
        CommandEntry e;
        e.n = m_.cur_n;
        e.start_ms = m_.cur_start_ms;
        e.end_ms = end_ms;
        e.status = status;
        e.from = m_.cur_from;
        e.to = to;
        e.ended = ended;
        e.line.assign(m_.cur_line.view());
        return e;
    }

    // A command is open while the current index has not ended: no field of
    // its own, so that the record cannot contradict itself.
    bool cur_open_;
    ShellMarks& m_;
    std::uint64_t now_;
    CommandSink& sink_;
};

}  // namespace

void follow_marks(ShellMarks& marks, std::string_view out, const std::vector<MarkEvent>& events,
                  std::uint64_t at, std::uint64_t now_ms, CommandSink& sink) {
    MarkWalk walk(marks, now_ms, sink);
    std::size_t p = 0;
    for (const MarkEvent& ev : events) {
        walk.text(out.substr(p, ev.pos - p), at + p);
        walk.mark(ev, at);
        p = ev.after;
    }
    walk.text(out.substr(p), at + p);
}

void shell_gone(ShellMarks& marks, const HookedShell& gone, std::uint64_t at, std::uint64_t now_ms,
                CommandSink& sink) {
    // The marks that came since may be the shell's around it (which has
    // hooks of its own), at its prompt again: they stand. A command of the
    // gone shell's that never ended, or a shell around it without hooks,
    // leaves nothing the marks can tell.
    const bool its_open = marks.cur_n != 0 && marks.cur_n != marks.last_n && marks.cur_n >= gone.first_n;
    if (!its_open && gone.before != HookKind::none) return;
    MarkWalk walk(marks, now_ms, sink);
    walk.gone(at);
}

std::string echoed_line(std::string_view echo, bool first_line_only) {
    std::vector<std::string> lines;
    std::vector<std::string> cells;
    std::size_t col = 0;
    auto end_line = [&]() {
        std::string text;
        for (const std::string& c : cells) text += c;
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
        lines.push_back(std::move(text));
        cells.clear();
        col = 0;
    };
    auto put = [&](std::string cell) {
        if (col >= cells.size()) cells.resize(col + 1, " ");
        cells[col++] = std::move(cell);
    };
    for (std::size_t i = 0; i < echo.size(); ++i) {
        auto c = static_cast<unsigned char>(echo[i]);
        if (c == '\n') {
            end_line();
            if (first_line_only) break;
        } else if (c == '\r') {
            col = 0;
        } else if (c == '\b') {
            if (col > 0) --col;
        } else if (c == '\t') {
            put("\t");
        } else if (c == 0x1b && i + 1 < echo.size() && echo[i + 1] == '[') {
            std::size_t j = i + 2;
            int n = -1;
            while (j < echo.size() && ((echo[j] >= '0' && echo[j] <= '9') || echo[j] == ';' || echo[j] == '?')) {
                if (echo[j] >= '0' && echo[j] <= '9') n = (n < 0 ? 0 : n * 10) + (echo[j] - '0');
                if (n > 10000) n = 10000;
                ++j;
            }
            if (j == echo.size()) break;
            const char fin = echo[j];
            const std::size_t count = n <= 0 ? 1 : static_cast<std::size_t>(n);
            switch (fin) {
                case 'K':
                    if (n <= 0) {
                        if (col < cells.size()) cells.resize(col);
                    } else if (n == 2) {
                        cells.clear();
                    }
                    break;
                case 'C': col += count; break;
                case 'D': col = col > count ? col - count : 0; break;
                case 'G': col = count - 1; break;
                case 'P':
                    if (col < cells.size())
                        cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(col),
                                    cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), col + count)));
                    break;
                case '@':
                    if (col < cells.size()) cells.insert(cells.begin() + static_cast<std::ptrdiff_t>(col), count, " ");
                    break;
                default: break;
            }
            i = j;
        } else if (c == 0x1b && i + 1 < echo.size() && echo[i + 1] == ']') {
            std::size_t j = i + 2;
            while (j < echo.size() && echo[j] != '\x07' && !(echo[j] == '\x1b' && j + 1 < echo.size())) ++j;
            if (j < echo.size() && echo[j] == '\x1b') ++j;
            i = j;
        } else if (c == 0x1b) {
            ++i;  // a two-byte escape
        } else if (c < 0x20 || c == 0x7f) {
            // a bell, a shift: nothing on the line
        } else {
            std::size_t len = 1;
            if (c >= 0xc0) {
                while (i + len < echo.size() && (static_cast<unsigned char>(echo[i + len]) & 0xc0) == 0x80 && len < 4)
                    ++len;
            }
            put(std::string(echo.substr(i, len)));
            i += len - 1;
        }
    }
    if (!cells.empty()) end_line();
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string out;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (k) out += '\n';
        out += lines[k];
        if (out.size() > kMaxCommandLine) break;
    }
    std::size_t lead = 0;
    while (lead < out.size() && (out[lead] == ' ' || out[lead] == '\n')) ++lead;
    return out.substr(lead, kMaxCommandLine);
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '%' || c == ';' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = -1, lo = -1;
        if (text[i] == '%' && i + 2 < text.size() && (hi = hex_value(text[i + 1])) >= 0 &&
            (lo = hex_value(text[i + 2])) >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string record_line(const CommandEntry& e) {
    char head[160];
    std::snprintf(head, sizeof head, "%llu %llu %llu %d %llu %llu %d ", static_cast<unsigned long long>(e.n),
                  static_cast<unsigned long long>(e.start_ms), static_cast<unsigned long long>(e.end_ms), e.status,
                  static_cast<unsigned long long>(e.from), static_cast<unsigned long long>(e.to), e.ended ? 1 : 0);
    return head + percent_encode(e.line) + "\n";
}

bool parse_record_line(std::string_view s, CommandEntry& e) {
    std::uint64_t status = 0, ended = 0;
    bool negative = false;
    if (!read_u64(s, e.n) || !read_space(s) || !read_u64(s, e.start_ms) || !read_space(s) ||
        !read_u64(s, e.end_ms) || !read_space(s))
        return false;
    if (!s.empty() && s[0] == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    if (!read_u64(s, status) || status > 255 || (negative && status != 1) || !read_space(s) ||
        !read_u64(s, e.from) || !read_space(s) || !read_u64(s, e.to) || !read_space(s) || !read_u64(s, ended) ||
        ended > 1 || !read_space(s) || e.n == 0 || e.to < e.from)
        return false;
    e.status = negative ? -1 : static_cast<int>(status);
    e.ended = ended == 1;
    e.line = percent_decode(s).substr(0, kMaxCommandLine);
    return true;
}

std::vector<CommandEntry> parse_record(std::string_view text) {
    std::vector<CommandEntry> out;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) break;  // cut short: never whole
        CommandEntry e;
        if (parse_record_line(text.substr(0, lf), e)) {
            auto it = std::lower_bound(out.begin(), out.end(), e.n,
                                       [](const CommandEntry& a, std::uint64_t n) { return a.n < n; });
            if (it != out.end() && it->n == e.n) {
                *it = std::move(e);
            } else {
                out.insert(it, std::move(e));
            }
        }
        text.remove_prefix(lf + 1);
    }
    if (out.size() > kCommandsKept) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kCommandsKept));
    return out;
}

std::string time_line(const TimeEntry& t) { return std::to_string(t.ms) + " " + std::to_string(t.offset) + "\n"; }

std::string times_text(const std::vector<TimeEntry>& times) {
    std::string text;
    for (const TimeEntry& t : times) text += time_line(t);
    return text;
}

std::vector<TimeEntry> halve_times(const std::vector<TimeEntry>& times) {
    std::vector<TimeEntry> out;
    for (std::size_t i = 0; i < times.size(); ++i)
        if (i % 2 == 0 || i + 1 == times.size()) out.push_back(times[i]);
    return out;
}

std::vector<TimeEntry> times_from(const std::vector<TimeEntry>& times, std::uint64_t base) {
    std::vector<TimeEntry> out;
    for (std::size_t i = 0; i < times.size(); ++i) {
        TimeEntry t = times[i];
        if (t.offset < base) {
            if (i + 1 < times.size() && times[i + 1].offset <= base) continue;
            t.offset = base;
        }
        out.push_back(t);
    }
    return out;
}

std::vector<TimeEntry> parse_times(std::string_view text) {
    std::vector<TimeEntry> out;
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        if (lf == std::string_view::npos) break;
        std::string_view line = text.substr(0, lf);
        TimeEntry t;
        if (read_u64(line, t.ms) && read_space(line) && read_u64(line, t.offset) && line.empty() &&
            (out.empty() || (t.offset >= out.back().offset && t.ms >= out.back().ms)))
            out.push_back(t);
        text.remove_prefix(lf + 1);
    }
    return out;
}

}  // namespace morv
