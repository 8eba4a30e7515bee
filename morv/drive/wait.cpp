// `morv wait`: blocks until something holds in a session, on one watch
// connection that reacts to the agent's state and data frames.
#include "common/wire/frame.h"
#include "morv/drive/commands.h"

#include <cmath>
#include <optional>
#include <regex.h>
#include <string>
#include <string_view>

#include "morv/tty/failure.h"
#include "morv/drive/output_writer.h"
#include "morv/drive/typed_run.h"
#include "common/base/clock.h"
#include "morv/agent_link/session_watch.h"
#include "morv/read/events.h"
#include "morv/read/render.h"
#include "morv/tty/text.h"

namespace morv::drive {

using link::SessionWatch;
namespace {

using Until = WaitOptions::Until;

// False means standard output took no more, which makes a wait that succeeded still exit as a
// failure.
bool print_out(const std::string& text) { return write_all(1, text.data(), text.size()); }

// --idle, --busy, --exit: the session's events, as `morv events` sees them,
// until the awaited one.
struct EventWait : SessionWatch::Handler {
    EventWait(read::Event::Kind k, std::uint64_t start) : wanted(k), events(start) {}
    void output(std::string_view bytes, std::uint64_t) override {
        events.output(bytes);
        look();
    }
    void skipped(std::uint64_t, std::uint64_t to) override {
        events.skip_to(to);
        look();
    }
    void state(const read::SessionState& s) override {
        events.state(s);
        look();
    }
    // Called after output, a gap or a state frame alike. The first awaited event wins and later
    // ones are dropped. When Exit itself is awaited, the first test takes it, so ended stays
    // empty.
    void look() {
        for (read::Event& e : events.take()) {
            if (seen) break;
            if (e.kind == wanted) {
                seen = std::move(e);
            } else if (e.kind == read::Event::Kind::Exit) {
                ended = std::move(e);  // nothing else comes after it
            }
        }
    }
    // Stops on ended too: a wait for idle or busy would otherwise sleep on although the program is
    // gone.
    bool done() const override { return seen || ended; }

    read::Event::Kind wanted;
    read::EventTracker events;
    std::optional<read::Event> seen, ended;
};

// The echo of what is typed at a hooked shell's prompt, left out: the agent
// keeps the shell's marks in the stream without their key, so typing runs
// from the prompt's end (B) to where the command's output starts (C), or to
// the next prompt (A); a POSIX shell marks no start, and its typing ends with
// the line. A mark a program prints can only hide its own output here.
class TypingEcho {
public:
    TypingEcho(bool posix, bool at_prompt) : posix_(posix), typing_(at_prompt) {}
    std::string output(std::string_view bytes) {
        std::string data = std::move(held_) + std::string(bytes), out;
        held_.clear();
        std::size_t at = 0;
        while (at < data.size()) {
            std::size_t mark = data.find(kMark, at);
            if (typing_ && posix_) {
                std::size_t nl = data.find('\n', at);
                if (nl != std::string::npos && (mark == std::string::npos || nl < mark)) {
                    typing_ = false;
                    out += "\r\n";
                    at = nl + 1;
                    continue;
                }
            }
            if (mark == std::string::npos) {
                // The start of a mark cut by the block's end waits for the rest.
                std::size_t keep = data.size();
                for (std::size_t n = std::min(data.size() - at, kMark.size() - 1); n > 0; --n)
                    if (std::string_view(data).substr(data.size() - n) == kMark.substr(0, n)) {
                        keep = data.size() - n;
                        break;
                    }
                leave(data, at, keep, out);
                held_ = data.substr(keep);
                break;
            }
            leave(data, at, mark, out);
            std::size_t end = data.find('\x07', mark);
            if (end == std::string::npos && data.size() - mark < kLongestMark) {
                held_ = data.substr(mark);
                break;
            }
            if (end == std::string::npos || end - mark >= kLongestMark) {
                // No mark of the shell's: output like any other.
                if (!typing_) out.append(data, mark, kMark.size());
                at = mark + kMark.size();
                continue;
            }
            const char kind = mark + kMark.size() < data.size() ? data[mark + kMark.size()] : ' ';
            if (kind == 'B') typing_ = true;
            if ((kind == 'A' || kind == 'C') && typing_) {
                // The line typed there ended: what the terminal shows next
                // is on a line of its own, not over the prompt's.
                if (entered_) out += "\r\n";
                typing_ = entered_ = false;
            }
            at = end + 1;
        }
        return out;
    }

private:
    // Output is kept, typing left out but for whether it ended its line.
    void leave(const std::string& data, std::size_t from, std::size_t to, std::string& out) {
        if (!typing_)
            out.append(data, from, to - from);
        else if (data.find('\n', from) < to)
            entered_ = true;
    }

    static constexpr std::string_view kMark = "\x1b]133;";
    static constexpr std::size_t kLongestMark = 32;  // "ESC]133;D;255" and its end
    bool posix_;
    bool typing_;
    bool entered_ = false;  // the typing left out so far ended its line
    std::string held_;  // the start of a mark at the end of a block
};

// A POSIX extended regular expression, the C library's: std::regex's
// extended grammar is the same one, but it would bring the C++ library's
// locales into morv, an eighth of what an attached morv keeps resident.
class Pattern {
public:
    Pattern() = default;
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;
    ~Pattern() {
        if (compiled_) ::regfree(&re_);
    }

    // Why the text is not an expression, if it is not.
    std::optional<std::string> compile(const std::string& text) {
        if (int rc = ::regcomp(&re_, text.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
            char why[256];
            ::regerror(rc, &re_, why, sizeof why);
            return std::string(why);
        }
        compiled_ = true;
        return std::nullopt;
    }
    // Anywhere in the text, which may hold NUL bytes.
    bool found_in(std::string_view text) const {
        regmatch_t whole{0, static_cast<regoff_t>(text.size())};
        return ::regexec(&re_, text.data(), 1, &whole, REG_STARTEND) == 0;
    }

private:
    regex_t re_{};
    bool compiled_ = false;
};

// --match: lines of text, the one being written included, from where the
// wait began. In a shell with morv's hooks, never the echo of a typed line.
struct MatchWait : SessionWatch::Handler {
    MatchWait(const Pattern& r, std::uint64_t start, const link::Frame& reply) : re(r), text(start) {
        const std::string_view hooks = reply.str("hooks");
        if (!hooks.empty()) echo.emplace(hooks == "sh", reply.str("shell") == "prompt");
    }
    void output(std::string_view raw, std::uint64_t) override {
        std::string kept;
        std::string_view bytes = raw;
        if (echo) bytes = kept = echo->output(raw);
        text.feed(bytes);
        for (read::TextLine& l : text.take_lines()) {
            if (!found && re.found_in(l.text)) found = std::move(l.text);
        }
        if (!found) {
            read::TextLine now = text.current();
            if (!now.text.empty() && re.found_in(now.text)) found = std::move(now.text);
        }
    }
    void skipped(std::uint64_t, std::uint64_t to) override { text.skip_to(std::max(to, text.offset())); }
    void state(const read::SessionState& s) override { exited = s.exited; }
    bool done() const override { return found || exited; }

    const Pattern& re;
    std::optional<TypingEcho> echo;
    read::TextRenderer text;
    std::optional<std::string> found;
    bool exited = false;
};

// --prompt: the line at the cursor, written but not ended, once all the
// output there is has come (a program waiting for an answer, as `read -p`
// does); the wait begins with the line the cursor is on already.
struct PromptWait : SessionWatch::Handler {
    PromptWait(const Pattern& r, std::uint64_t start, std::uint64_t end) : re(r), text(start), caught_up(end) {
        text.keep_tabs_and_blanks();  // "name: " ends with its blank
    }
    void output(std::string_view bytes, std::uint64_t offset) override {
        text.feed(bytes);
        text.take_lines();
        if (offset + bytes.size() >= caught_up) look();
    }
    void skipped(std::uint64_t, std::uint64_t to) override { text.skip_to(to); }
    void state(const read::SessionState& s) override { exited = s.exited; }
    bool done() const override { return found || exited; }
    void look() {
        read::TextLine now = text.current();
        if (!now.text.empty() && re.found_in(now.text)) found = std::move(now.text);
    }

    const Pattern& re;
    read::TextRenderer text;
    std::uint64_t caught_up;  // the stream's end when the wait began: the replay is over there
    std::optional<std::string> found;
    bool exited = false;
};

// --quiet: the time of the last output.
struct QuietWait : SessionWatch::Handler {
    void output(std::string_view, std::uint64_t) override { last = now_ms(); }
    void state(const read::SessionState& s) override { exited = s.exited; }
    bool done() const override { return exited; }
    std::uint64_t last = now_ms();
    bool exited = false;
};

const char* condition_name(Until u) {
    switch (u) {
        case Until::idle: return "--idle";
        case Until::busy: return "--busy";
        case Until::exit: return "--exit";
        case Until::command: return "--command";
        case Until::match: return "--match";
        case Until::quiet: return "--quiet";
        case Until::prompt: return "--prompt";
    }
    return "";
}

// How a wait that did not get what it waited for ends.
int unmet(const WaitOptions& o, const SessionWatch& watch, SessionWatch::Outcome outcome) {
    switch (outcome) {
        case SessionWatch::Outcome::timeout:
            return tty::failure(o.name + ": " + condition_name(o.until) + " still not met at the timeout" +
                                    (o.until == Until::command ? " (commands are seen in a shell that writes the "
                                                                 "OSC 133 marks of shell integration)"
                                                               : ""),
                                tty::kExitTimeout);
        case SessionWatch::Outcome::lost: return tty::failure(watch.error());
        case SessionWatch::Outcome::ended:
        case SessionWatch::Outcome::done: break;
    }
    const read::SessionState& s = watch.state();
    if (s.exited) return tty::failure(o.name + " has ended (status " + std::to_string(s.status) + ")");
    return tty::failure(o.name + " has ended");
}

int wait_event(const WaitOptions& o, SessionWatch& watch, std::uint64_t until) {
    using Kind = read::Event::Kind;
    Kind kind = o.until == Until::idle ? Kind::Idle : o.until == Until::busy ? Kind::Busy : Kind::Exit;
    EventWait w(kind, watch.position());
    w.state(watch.state());
    auto outcome = w.done() ? SessionWatch::Outcome::done : watch.follow(w, until);
    // An ended session reads as idle too: that is no shell at a prompt.
    if (w.seen && !(kind != Kind::Exit && watch.state().exited)) {
        if (!print_out(w.seen->line())) return tty::kExitFailure;
        return kind == Kind::Exit ? w.seen->members.value("status", tty::kExitFailure) : tty::kExitOk;
    }
    return unmet(o, watch, outcome);
}

int wait_match(const WaitOptions& o, SessionWatch& watch, std::uint64_t until, const Pattern& re) {
    MatchWait w(re, watch.position(), watch.attach_reply());
    auto outcome = watch.follow(w, until);
    if (w.found) return print_out(tty::printable(*w.found) + "\n") ? tty::kExitOk : tty::kExitFailure;
    return unmet(o, watch, outcome);
}

// --command in a shell with morv's hooks: the next command to end, as the
// agent's record places it; output that prints marks of its own fools nothing.
struct RecordedCommandWait : SessionWatch::Handler {
    RecordedCommandWait(const link::Frame& reply, std::uint64_t at, bool raw) : recorded(at), out(raw) {
        last = reply.num("command");
        // A command that runs already is the next to end: from here on.
        if (reply.flag("running")) mine = last, recorded.started(at);
    }
    void output(std::string_view bytes, std::uint64_t offset) override {
        reached = offset + bytes.size();
        recorded.output(bytes, offset);
        print();
    }
    void skipped(std::uint64_t from, std::uint64_t to) override {
        if (mine) out.lost(to - from);
    }
    void state(const read::SessionState& s) override { exited = s.exited; }
    void frame(const link::Frame& f) override {
        auto e = command_event(f);
        if (!e) return;
        if (e->event == "start" && !mine && e->n > last) {
            mine = e->n;
            recorded.started(e->from);
        } else if (e->event == "end" && mine && e->n == mine) {
            status = e->status;
            recorded.ended(e->to);
        } else if (e->event == "moved" && mine && e->n == mine) {
            recorded.moved(e->from);
        } else if (e->event == "continuation" && mine) {
            recorded.reading();
        }
        print();
    }
    bool done() const override { return recorded.complete() || exited || broken; }
    void print() {
        std::string bytes = recorded.take();
        if (!broken && !bytes.empty() && !out.write(bytes)) broken = true, stopped_at = reached;
    }

    RecordedOutput recorded;
    OutputWriter out;
    std::int64_t last = 0, mine = 0, status = -1;
    std::uint64_t reached = 0, stopped_at = 0;
    bool exited = false, broken = false;
};

int wait_command(const WaitOptions& o, SessionWatch& watch, std::uint64_t until) {
    if (!o.since && !watch.attach_reply().str("hooks").empty()) {
        RecordedCommandWait w(watch.attach_reply(), watch.position(), o.raw);
        auto outcome = watch.follow(w, until);
        bool flushed = w.out.finish();
        if (w.broken || !flushed) return output_failed_status(w.out, w.stopped_at);
        if (w.recorded.complete()) return w.status >= 0 ? static_cast<int>(w.status) : tty::kExitFailure;
        return unmet(o, watch, outcome);
    }
    // A command that runs already is the next to finish.
    bool running = watch.state().busy && !o.since;
    // The marks of the shell's own integration (or of the hooks morv
    // installs), whatever their key.
    CommandOutput w(MarkReader("", running ? MarkReader::Begin::at_once : MarkReader::Begin::at_start_mark), o.raw);
    auto outcome = watch.follow(w, until);
    bool flushed = w.out.finish();
    if (w.broken || !flushed) return w.status_if_output_failed();
    if (w.marks.ended()) return w.marks.status();
    return unmet(o, watch, outcome);
}

int wait_quiet(const WaitOptions& o, SessionWatch& watch, std::uint64_t until) {
    QuietWait w;
    const auto quiet = static_cast<std::uint64_t>(std::ceil(std::max(o.quiet, 0.0) * 1000.0));
    while (true) {
        auto quiet_end = w.last + quiet;
        auto outcome = watch.follow(w, std::min(until, quiet_end));
        if (outcome == SessionWatch::Outcome::timeout && now_ms() >= w.last + quiet) return tty::kExitOk;
        if (outcome != SessionWatch::Outcome::timeout || now_ms() >= until) return unmet(o, watch, outcome);
    }
}

int wait_prompt(const WaitOptions& o, SessionWatch& watch, std::uint64_t until, const Pattern& re) {
    PromptWait w(re, watch.position(), watch.state().size);
    if (watch.position() >= watch.state().size) w.look();
    auto outcome = watch.follow(w, until);
    if (w.found) return print_out(tty::printable(*w.found) + "\n") ? tty::kExitOk : tty::kExitFailure;
    return unmet(o, watch, outcome);
}

// Where a prompt's line can begin before the end of the stream, at most.
constexpr std::uint64_t kPromptReach = 65536;

}  // namespace

int run_wait(const WaitOptions& o) {
    Pattern re;
    if (o.until == Until::match || o.until == Until::prompt) {
        if (auto why = re.compile(o.regex))
            return tty::failure("bad regular expression " + tty::printable(o.regex) + ": " + *why, tty::kExitUsage);
    }
    auto until = link::deadline_of(o.timeout);
    SessionWatch watch(o.target, o.name, SessionWatch::Mode::watch);
    if (o.until == Until::command || o.until == Until::match) watch.ask_commands();
    const bool prompt = o.until == Until::prompt;
    if (auto err = watch.open(prompt ? std::optional<std::uint64_t>(0) : o.since, until, prompt ? kPromptReach : 0))
        return tty::failure(*err);
    switch (o.until) {
        case Until::idle:
        case Until::busy:
        case Until::exit: return wait_event(o, watch, until);
        case Until::match: return wait_match(o, watch, until, re);
        case Until::prompt: return wait_prompt(o, watch, until, re);
        case Until::quiet: return wait_quiet(o, watch, until);
        case Until::command: return wait_command(o, watch, until);
    }
    return tty::kExitFailure;
}

}  // namespace morv::drive
