#include "morv/cli/read_commands.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "common/wire/frame.h"
#include "morv/agent_link/session_watch.h"
#include "morv/read/capture.h"
#include "morv/read/events.h"
#include "morv/read/history.h"
#include "morv/read/render.h"
#include "morv/tty/failure.h"
#include "morv/tty/screen.h"
#include "morv/tty/text.h"

namespace morv::cli {

using link::SessionWatch, link::WatchEvent;

namespace {

// The size a screen is read at when the session cannot say (it has ended).
constexpr int kFallbackCols = 80;
constexpr int kFallbackRows = 24;
// Output is written out in pieces of about this much.
constexpr std::size_t kOutPiece = 1 << 16;
// Lines gathered for a capture's history are looked through this many at a time.
constexpr std::size_t kLineBatch = 4096;

int fail(const std::string& line) {
    tty::failure(line);
    return 1;
}

// Standard output, written in large pieces. A reader that went away (a pipe
// into head) ends the command quietly.
class Out {
public:
    bool put(std::string_view s) {
        buf_ += s;
        return buf_.size() < kOutPiece || flush();
    }
    bool flush() {
        bool ok = write_all(1, buf_.data(), buf_.size());
        buf_.clear();
        return ok;
    }

private:
    std::string buf_;
};

std::uint64_t unum(const link::Frame& f, std::string_view key) {
    std::int64_t v = f.num(key);
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

// The text of a session's log as a watch brings it. A checkpoint at the
// start of the log (a drawn screen that stands for the history before it)
// reads as that screen's rows.
class LogText {
public:
    void start(const link::Frame& reply) {
        std::uint64_t base = unum(reply, "base"), from = unum(reply, "from"), ck = unum(reply, "ckLen");
        int cols = static_cast<int>(reply.num("ckCols")), rows = static_cast<int>(reply.num("ckRows"));
        if (ck > 0 && from == base && cols > 0 && rows > 0) {
            ck_start_ = base;
            ck_end_ = base + ck;
            checkpoint_.emplace(rows, cols);
            text_ = read::TextRenderer(ck_end_);
        } else {
            text_ = read::TextRenderer(from);
        }
    }
    // How many of these bytes, at this offset, are checkpoint.
    std::size_t checkpoint_part(std::uint64_t offset, std::size_t n) const {
        return checkpoint_ && offset < ck_end_ ? static_cast<std::size_t>(std::min<std::uint64_t>(n, ck_end_ - offset))
                                               : 0;
    }
    void output(std::uint64_t offset, std::string_view bytes) {
        if (std::size_t ck = checkpoint_part(offset, bytes.size())) {
            checkpoint_->feed(bytes.substr(0, ck));
            bytes.remove_prefix(ck);
            if (offset + ck >= ck_end_) end_checkpoint();
        }
        if (!bytes.empty()) text_.feed(bytes);
    }
    void skip_to(std::uint64_t offset) {
        if (checkpoint_) end_checkpoint();
        text_.skip_to(offset);
    }
    void finish() {
        if (checkpoint_) end_checkpoint();
        text_.finish();
    }
    std::vector<read::TextLine> take() {
        std::vector<read::TextLine> out = std::exchange(early_, {});
        for (read::TextLine& l : text_.take_lines()) out.push_back(std::move(l));
        return out;
    }
    const read::TextRenderer& renderer() const { return text_; }

private:
    void end_checkpoint() {
        for (std::string& row : checkpoint_->text()) early_.push_back({ck_start_, std::move(row)});
        checkpoint_.reset();
    }

    read::TextRenderer text_;
    std::optional<tty::Screen> checkpoint_;
    std::uint64_t ck_start_ = 0, ck_end_ = 0;
    std::vector<read::TextLine> early_;
};

// The watch's next event, waiting as long as it takes. On a failure what
// was printed goes out first, then the failure's line; nullopt.
std::optional<WatchEvent> next_event(SessionWatch& watch, Out& out) {
    WatchEvent e;
    if (watch.next(e, view::kNever) == SessionWatch::Next::event) return e;
    out.flush();
    fail(watch.error());
    return std::nullopt;
}

std::string json_line(const read::TextLine& l) {
    return "{\"offset\":" + std::to_string(l.offset) + ",\"text\":" + read::json_text(l.text) + "}\n";
}

std::string bad_offset(std::uint64_t since, const std::string& name, std::uint64_t size) {
    return "bad offset " + std::to_string(since) + ": the output of " + name + " ends at " + std::to_string(size);
}

}  // namespace

std::optional<std::uint64_t> parse_offset(std::string_view text) {
    std::uint64_t v = 0;
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

int run_log(const LogOptions& o) {
    SessionWatch watch({o.target, o.name, o.since.value_or(0)});
    LogText text;
    Out out;
    bool started = false, exited = false;
    std::uint64_t end = 0, exit_size = 0;
    const std::uint64_t until = o.until.value_or(std::numeric_limits<std::uint64_t>::max());
    std::optional<read::CastWriter> cast;
    // A log whose start was trimmed begins inside a line: text starts at
    // the first whole one.
    std::optional<std::uint64_t> cut_line;
    auto print_lines = [&] {
        for (const read::TextLine& l : text.take()) {
            if (cut_line && l.offset == *cut_line) {
                cut_line.reset();
                continue;
            }
            if (!out.put(o.json ? json_line(l) : l.text + "\n")) return false;
        }
        return true;
    };
    while (true) {
        auto got = next_event(watch, out);
        if (!got) return 1;
        WatchEvent& e = *got;
        bool ended = false;
        switch (e.kind) {
            case WatchEvent::Kind::Attached:
                if (started) break;
                started = true;
                end = unum(e.frame, "size");
                if (o.since && *o.since > end) return fail(bad_offset(*o.since, o.name, end));
                if (e.frame.flag("exited")) exited = true, exit_size = end;
                text.start(e.frame);
                if (const std::uint64_t from = unum(e.frame, "from"), base = unum(e.frame, "base");
                    !o.raw && !o.cast && base > 0 && from == base && e.frame.num("ckLen") == 0) {
                    out.flush();
                    if (o.since && *o.since < base)
                        fail("output of " + o.name + " before offset " + std::to_string(base) +
                             " is no longer in its log (trimmed); it starts there, in the middle of a line, and the "
                             "text at the next line");
                    else
                        fail("the log of " + o.name + " starts at offset " + std::to_string(base) +
                             ", in the middle of a line (older output was trimmed); the text starts at the next line");
                    cut_line = from;
                } else if (o.since && *o.since < from) {
                    out.flush();
                    fail("output of " + o.name + " before offset " + std::to_string(from) +
                         " is no longer in its log; it starts there");
                }
                if (o.cast) {
                    const std::uint64_t from = unum(e.frame, "from");
                    int cols = static_cast<int>(e.frame.num("cols")), rows = static_cast<int>(e.frame.num("rows"));
                    if (cols <= 0 || rows <= 0)
                        cols = static_cast<int>(e.frame.num("ckCols")), rows = static_cast<int>(e.frame.num("ckRows"));
                    cast.emplace(cols, rows, read::time_of(o.times, from), o.name);
                    if (!out.put(cast->header())) return 1;
                }
                break;
            case WatchEvent::Kind::Output:
                // Nothing from the end asked for on.
                if (e.offset >= until) break;
                if (e.bytes.size() > until - e.offset) e.bytes.resize(static_cast<std::size_t>(until - e.offset));
                if (cast) {
                    std::size_t at = 0;
                    for (const auto& [length, ms] : read::timed_pieces(o.times, e.offset, e.bytes.size())) {
                        if (!out.put(cast->output(std::string_view(e.bytes).substr(at, length), ms))) return 1;
                        at += length;
                    }
                } else if (o.raw) {
                    if (!out.put(e.bytes)) return 1;
                } else {
                    text.output(e.offset, e.bytes);
                    if (!print_lines()) return 1;
                }
                break;
            case WatchEvent::Kind::Skipped:
                out.flush();
                fail("output of " + o.name + " up to offset " + std::to_string(e.offset) +
                     " was lost: the log was trimmed past it");
                text.skip_to(e.offset);
                break;
            case WatchEvent::Kind::State:
                if (e.frame.flag("exited")) exited = true, exit_size = unum(e.frame, "size");
                break;
            case WatchEvent::Kind::Ended: ended = true; break;
            case WatchEvent::Kind::Pushed:
            case WatchEvent::Kind::Reply: break;  // nothing asked for them
        }
        std::uint64_t pos = watch.position();
        if (ended || pos >= until || (!o.follow && started && pos >= end) || (o.follow && exited && pos >= exit_size))
            break;
        // While following, what has come is shown before waiting for more.
        if (o.follow && !out.flush()) return 1;
    }
    if (cast) return out.put(cast->finish(read::time_of(o.times, watch.position()))) && out.flush() ? 0 : 1;
    text.finish();
    if (!o.raw && !print_lines()) return 1;
    return out.flush() ? 0 : 1;
}

int run_capture(const CaptureOptions& o) {
    SessionWatch watch({o.target, o.name, 0});
    LogText text;
    std::optional<tty::Screen> screen;
    std::uint64_t end = 0;
    int cols = kFallbackCols, rows = kFallbackRows;
    bool started = false;
    std::vector<read::TextLine> lines;
    Out out;
    while (!started || watch.position() < end) {
        auto got = next_event(watch, out);
        if (!got) return 1;
        WatchEvent& e = *got;
        if (e.kind == WatchEvent::Kind::Ended) return fail("session " + o.name + " was ended");
        if (e.kind == WatchEvent::Kind::Attached && !started) {
            started = true;
            end = unum(e.frame, "size");
            // The terminal's own size; an ended session's is gone, and its
            // checkpoint's, if any, is the best guess.
            int c = static_cast<int>(e.frame.num("cols")), r = static_cast<int>(e.frame.num("rows"));
            int ck_cols = static_cast<int>(e.frame.num("ckCols")), ck_rows = static_cast<int>(e.frame.num("ckRows"));
            if (c > 0 && r > 0)
                cols = c, rows = r;
            else if (ck_cols > 0 && ck_rows > 0)
                cols = ck_cols, rows = ck_rows;
            text.start(e.frame);
            // A checkpoint is read at the size it was drawn for.
            bool ck = text.checkpoint_part(unum(e.frame, "from"), 1) > 0;
            screen.emplace(ck ? ck_rows : rows, ck ? ck_cols : cols);
        } else if (e.kind == WatchEvent::Kind::Output && screen) {
            std::size_t ck = text.checkpoint_part(e.offset, e.bytes.size());
            screen->feed(std::string_view(e.bytes).substr(0, ck));
            if (ck > 0 && text.checkpoint_part(e.offset + ck, 1) == 0) screen->resize(rows, cols);
            screen->feed(std::string_view(e.bytes).substr(ck));
            text.output(e.offset, e.bytes);
            if (!o.history) {
                text.take();
                continue;
            }
            for (read::TextLine& l : text.take()) lines.push_back(std::move(l));
            // Only the last rows can be on the screen: the lines before them
            // are history for sure. Printed as text, all of it goes out now;
            // otherwise only as many are kept as can be shown.
            std::size_t window = static_cast<std::size_t>(rows) + 2;
            bool all = *o.history >= std::numeric_limits<std::size_t>::max() - window;
            if (lines.size() < 2 * window + kLineBatch || (all && o.json)) continue;
            std::size_t spill = lines.size() - (all ? window : std::min(lines.size(), *o.history + window));
            for (std::size_t i = 0; all && i < spill; ++i)
                if (!out.put(lines[i].text + "\n")) return 1;
            lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(spill));
        } else if (e.kind == WatchEvent::Kind::Skipped) {
            text.skip_to(e.offset);
        }
    }
    watch.close();
    if (screen->rows() != rows || screen->cols() != cols) screen->resize(rows, cols);

    read::ScreenCapture c;
    c.name = o.name;
    c.cols = cols;
    c.rows = rows;
    std::tie(c.cursor_row, c.cursor_col) = screen->cursor();
    c.title = text.renderer().title();
    c.alternate = screen->alternate();
    std::vector<std::string> plain = screen->text();
    plain.resize(static_cast<std::size_t>(rows));
    c.lines = o.escapes ? screen->styled_rows() : plain;
    if (o.history) {
        for (read::TextLine& l : text.take()) lines.push_back(std::move(l));
        c.history = read::history_above(std::move(lines), plain, cols, *o.history);
    }
    return out.put(o.json ? read::capture_json(c, o.history.has_value()) : read::capture_text(c)) && out.flush() ? 0 : 1;
}

int run_events(const EventsOptions& o) {
    // Without --since, from the end of the stream as it is now.
    link::WatchOptions options{o.target, o.name, o.since.value_or(std::numeric_limits<std::int64_t>::max())};
    options.commands = true;
    SessionWatch watch(options);
    std::optional<read::EventTracker> tracker;
    std::vector<read::SessionState> early;  // reports that came before the first reply
    Out out;
    while (true) {
        auto got = next_event(watch, out);
        if (!got) return 1;
        WatchEvent& e = *got;
        switch (e.kind) {
            case WatchEvent::Kind::Attached:
                if (tracker) break;
                if (o.since && *o.since > unum(e.frame, "size"))
                    return fail(bad_offset(*o.since, o.name, unum(e.frame, "size")));
                tracker.emplace(unum(e.frame, "from"));
                if (o.since && o.record) {
                    for (const read::CommandInfo& c : o.record()) {
                        if (c.from >= *o.since) tracker->command(c, false);
                        if (c.to >= *o.since && !c.running) tracker->command(c, true);
                    }
                }
                for (const read::SessionState& s : early) tracker->state(s);
                if (e.frame.flag("exited")) {
                    // An ended session sends no more reports: the reply is the last.
                    read::SessionState s;
                    s.exited = true;
                    s.status = static_cast<int>(e.frame.num("status"));
                    s.size = unum(e.frame, "size");
                    tracker->state(s);
                }
                break;
            case WatchEvent::Kind::State:
                if (tracker)
                    tracker->state(read::read_state(e.frame.object));
                else
                    early.push_back(read::read_state(e.frame.object));
                break;
            case WatchEvent::Kind::Output:
                if (tracker) tracker->output(e.bytes);
                break;
            case WatchEvent::Kind::Skipped:
                if (tracker) tracker->skip_to(e.offset);
                break;
            case WatchEvent::Kind::Ended:
                if (tracker) tracker->flush();
                break;
            case WatchEvent::Kind::Pushed:
                if (const auto* c = e.frame.get("command"); tracker && c && e.frame.op() == op::kCommand) {
                    if (auto info = read::read_command(*c)) tracker->command(*info, e.frame.str("event") == "end");
                }
                break;
            case WatchEvent::Kind::Reply: break;  // nothing asked for them
        }
        if (tracker)
            for (const read::Event& ev : tracker->take())
                if (!out.put(ev.line())) return 1;
        if (!out.flush()) return 1;
        if (e.kind == WatchEvent::Kind::Ended || (tracker && tracker->ended())) return 0;
    }
}

}  // namespace morv::cli
