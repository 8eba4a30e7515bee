#include "morv/drive/typed_run.h"

#include "common/shell/shell_hooks.h"

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <functional>
#include <termios.h>
#include <vector>

#include "common/base/clock.h"
#include "common/wire/protocol.h"
#include "morv/tty/failure.h"
#include "morv/drive/paste.h"
#include "morv/read/render.h"
#include "morv/tty/screen.h"
#include "morv/tty/text.h"

namespace morv::drive {

using link::Frame;
using link::Json;
using link::SessionWatch;
using link::json_number;

namespace {

constexpr std::string_view kEndMark = "\x1b]133;D";
// The end of the shell's prompt, where typing starts, as the agent leaves
// the shell's mark in the stream.
constexpr std::string_view kTypingMark = "\x1b]133;B\x07";
// What a run reads of the log before it types: the modes the shell set (a
// paste, or keys) and what is left typed at its prompt.
constexpr std::uint64_t kLookBack = 65536;
// A terminal in canonical mode takes at most this much of one line.
constexpr std::size_t kLongestLine = 4095;
// The shell says it started the line this soon, or it cannot run it.
constexpr std::uint64_t kLineStartsMs = 10000;

// What of bytes may begin the end mark at their end: held until the next
// bytes tell.
std::size_t safe_length(std::string_view bytes) {
    std::size_t at = bytes.find(kEndMark);
    if (at != std::string_view::npos) return at;
    for (std::size_t n = std::min(bytes.size(), kEndMark.size() - 1); n > 0; --n)
        if (bytes.substr(bytes.size() - n) == kEndMark.substr(0, n)) return bytes.size() - n;
    return bytes.size();
}

// The lines of a command, without the empty ones it ends with.
std::vector<std::string_view> lines_of(std::string_view command) {
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at <= command.size();) {
        std::size_t nl = command.find('\n', at);
        if (nl == std::string_view::npos) nl = command.size();
        lines.push_back(command.substr(at, nl - at));
        at = nl + 1;
    }
    while (lines.size() > 1 && lines.back().empty()) lines.pop_back();
    return lines;
}

bool enters_full_screen(std::string_view bytes) {
    for (std::string_view s : {"\x1b[?1049h", "\x1b[?1047h", "\x1b[?47h"})
        if (bytes.find(s) != std::string_view::npos) return true;
    return false;
}

// The foreground job is a shell, or a client whose typing reaches a shell
// elsewhere: the agent may give it the hooks (or says why it cannot).
bool shell_holds(const read::SessionState& s) {
    if (!s.program.is_array() || s.program.empty() || !s.program[0].is_object()) return false;
    auto exe = s.program[0].find("exe");
    if (exe == s.program[0].end() || !exe->is_string()) return false;
    const std::string& name = exe->get_ref<const std::string&>();
    return is_shell_name(name) || name == "ssh";
}

// The shell is one run's at a time. Over ssh the claim is asked to stay a
// while with this run when its link breaks, so that the run takes it up
// again on its next connection before anybody else can.
std::string claim_text(bool keep, bool now) {
    std::string text = "{\"op\":\"claim\"";
    if (keep) text += ",\"keep\":true";
    if (now) text += ",\"now\":true";
    return text + "}";
}

// Everything a run learns from the agent while it waits: the replay of the
// log's end, the shell's place from the command events, the claim.
class Follower : public SessionWatch::Handler {
public:
    enum class Claim { asked, held, waiting, refused, unknown };
    enum class Install { none, asked, done, failed };

    Follower(const Frame& reply, OutputWriter& out, SessionWatch& watch, bool keep)
        : out_(out), watch_(watch), keep_(keep) {
        at = shell_at(reply.str("shell"));
        last = reply.num("command");
        hooks = reply.str("hooks");
        if (reply.num("cols") > 0 && reply.num("rows") > 0)
            screen_.resize(static_cast<int>(reply.num("rows")), static_cast<int>(reply.num("cols")));
        screen_.feed(reply.str("modes"));
        replay_end = static_cast<std::uint64_t>(reply.num("size"));
    }

    void ask_claim(bool now) {
        ask(Asked::claim, claim_text(keep_, now));
        claim = Claim::asked;
    }
    // The claim that went behind the first attach; its answer comes first.
    void claim_asked_first() {
        asked_.push_back(Asked::claim);
        claim = Claim::asked;
    }

    // The agent gives the shell at the terminal morv's hooks.
    void ask_hooks(const std::string& text) {
        ask(Asked::hooks, text);
        install = Install::asked;
    }

    void output(std::string_view bytes, std::uint64_t offset) override {
        reached = offset + bytes.size();
        if (broken) return;
        if (!recorded) {
            screen_.feed(bytes);
            // What follows the prompt's end is what is typed there.
            std::size_t mark = bytes.rfind(kTypingMark);
            if (mark != std::string_view::npos) {
                typed.clear();
                bytes.remove_prefix(mark + kTypingMark.size());
            }
            typed.append(bytes);
            if (typed.size() > kLookBack) typed.erase(0, typed.size() - kLookBack);
            return;
        }
        recorded->output(bytes, offset);
        print();
    }
    void skipped(std::uint64_t from, std::uint64_t to) override {
        if (recorded) out_.lost(to - from);
        reached = to;
    }
    void state(const read::SessionState& s) override { exited = s.exited; }
    // Attached again, after a reconnect: the answers the last connection
    // owed never come. What the run held is asked for again, unless the
    // agent kept it for this run ("claimed"); what the command did while
    // nobody listened is read from the record.
    void attached(const Frame& reply) override {
        at = shell_at(reply.str("shell"));
        asked_.clear();
        if (install == Install::asked) {
            install = Install::failed;
            refusal = "the link to the agent broke while the shell was given morv's hooks";
        }
        if (reply.flag("claimed")) {
            claim = Claim::held;
        } else if (claim != Claim::unknown && claim != Claim::refused) {
            ask_claim(false);
        }
        if (!recorded) {
            last = std::max(last, reply.num("command"));
        } else if (!recorded->complete()) {
            const std::int64_t since = mine ? mine : last + 1;
            ask(Asked::record, "{\"op\":\"commands\",\"since\":" + std::to_string(since) + "}");
        }
    }
    void frame(const Frame& f) override {
        const std::string_view op = f.op();
        if (op == op::kOk || op == op::kError) {
            if (asked_.empty()) return;
            const Asked what = asked_.front();
            asked_.pop_front();
            if (what == Asked::record) return read_record(f);
            if (what == Asked::hooks) return read_install(f);
            if (op == op::kError) {
                claim = Claim::unknown;  // an agent without claims
            } else {
                claim = f.flag("claimed") ? Claim::held : f.flag("queued") ? Claim::waiting : Claim::refused;
            }
        } else if (op == op::kClaimed) {
            claim = Claim::held;
        } else if (op == op::kHooked && install == Install::asked) {
            read_install(f);
        } else if (op == op::kCommand && f.str("event") == "hooks") {
            // The shell that marked is gone (a nested shell ended).
            hooks = f.str("hooks");
            at = ShellAt::unknown;
        } else if (op == op::kCommand) {
            if (auto e = command_event(f)) command(*e);
        }
    }
    bool done() const override { return exited || broken || (want && want()); }

    bool bracketed() {
        screen_.flush();
        return screen_.modes_so_far().on(2004);
    }
    // A full-screen program (an editor, a pager) shows its screen.
    bool full_screen_shown() {
        screen_.flush();
        return screen_.modes_so_far().alt_screen();
    }
    // The cursor's column, where the prompt ends.
    int column() {
        screen_.flush();
        return screen_.cursor().second;
    }
    bool line_left() const {
        read::TextRenderer text;
        text.feed(typed);
        text.take_lines();
        return !text.current().text.empty() || !text.take_lines().empty();
    }

    ShellAt at = ShellAt::unknown;
    std::string hooks;        // the hooks the agent reads the marks as, "" for none
    Install install = Install::none;
    std::string refusal;      // why the agent gave the shell no hooks
    std::int64_t last = 0;    // the index of the last command that started
    std::int64_t mine = 0;    // the index of the run's own, once started
    bool mine_ended = false;
    // Typing a command line by line: the shell asks for the next, and a line
    // typed at the prompt has not started its command yet.
    bool asks_line = false;
    bool awaiting_start = false;
    std::int64_t status = -1;
    Claim claim = Claim::asked;
    std::uint64_t replay_end = 0;
    std::uint64_t reached = 0;
    bool exited = false;
    bool broken = false;       // standard output takes no more
    std::uint64_t stopped_at = 0;
    std::string typed;         // what the stream shows behind the last prompt
    RecordedOutput* recorded = nullptr;  // once the command is typed
    std::function<bool()> want;

private:
    enum class Asked { claim, record, hooks };
    void ask(Asked what, const std::string& text) {
        asked_.push_back(what);
        watch_.request(text);
    }
    // The answer to "hooks", and the "hooked" frame pushed when the
    // install took a while.
    void read_install(const Frame& reply) {
        if (reply.op() == op::kError || reply.get("error")) {
            install = Install::failed;
            refusal = reply.op() == op::kError ? reply.str("message") : reply.str("error");
            return;
        }
        if (reply.flag("installing")) return;
        install = Install::done;
        hooks = reply.str("hooks");
        at = shell_at(reply.str("shell"));
        last = std::max(last, reply.num("command"));
    }
    // The record's commands from the run's own on, as their events.
    void read_record(const Frame& reply) {
        const Json* commands = reply.get("commands");
        if (!commands || !commands->is_array()) return;
        for (const Json& c : *commands) {
            if (!c.is_object()) continue;
            CommandEvent e = command_of("start", c);
            command(e);
            const auto running = c.find("running");
            if (running == c.end() || !running->is_boolean() || running->get<bool>()) continue;
            e.event = "end";
            command(e);
        }
    }
    void command(const CommandEvent& event) {
        const CommandEvent* e = &event;
        if (e->event == "prompt") {
            at = ShellAt::prompt;
        } else if (e->event == "continuation") {
            at = ShellAt::continuation;
        } else if (e->event == "start") {
            at = ShellAt::command;
            if (recorded && (!mine || mine_ended) && e->n > last) {
                mine = e->n;
                mine_ended = false;
                awaiting_start = false;
                recorded->started(e->from);
                print();
            }
            last = std::max(last, e->n);
        } else if (e->event == "moved" && mine && e->n == mine && !mine_ended) {
            recorded->moved(e->from);
        } else if (e->event == "end" && mine && e->n == mine) {
            status = e->status;
            mine_ended = true;
            recorded->ended(e->to);
            print();
        }
        // The shell asks for the run's next line: at a continuation prompt
        // of its command, or at the prompt once that ended.
        if (e->event == "continuation" && mine && !mine_ended) {
            recorded->reading();
            asks_line = true;
        } else if (e->event == "prompt" && mine && mine_ended) {
            awaiting_start = false;
            asks_line = true;
        }
    }
    void print() {
        if (broken || !recorded) return;
        std::string bytes = recorded->take();
        if (!bytes.empty() && !out_.write(bytes)) {
            broken = true;
            stopped_at = reached;
        }
    }

    OutputWriter& out_;
    SessionWatch& watch_;
    const bool keep_;
    std::deque<Asked> asked_;  // the answers this connection still owes, in order
    tty::Screen screen_{24, 80};
};

}  // namespace

std::optional<CommandEvent> command_event(const Frame& f) {
    if (f.op() != op::kCommand) return std::nullopt;
    const std::string event(f.str("event"));
    if (event == "moved") {
        CommandEvent e;
        e.event = event;
        e.n = f.num("n");
        e.from = static_cast<std::uint64_t>(std::max<std::int64_t>(f.num("from"), 0));
        return e;
    }
    const Json* c = f.get("command");
    if (!c || !c->is_object()) {
        if (event == "start" || event == "end") return std::nullopt;
        CommandEvent e;
        e.event = event;
        return e;
    }
    return command_of(event, *c);
}

CommandEvent command_of(std::string_view event, const Json& c) {
    auto num = [&](const char* key, std::int64_t def) {
        auto it = c.find(key);
        return json_number(it == c.end() ? nullptr : &*it, def);
    };
    CommandEvent e;
    e.event = std::string(event);
    e.n = num("n", 0);
    e.from = static_cast<std::uint64_t>(std::max<std::int64_t>(num("from", 0), 0));
    e.to = static_cast<std::uint64_t>(std::max<std::int64_t>(num("to", 0), 0));
    e.status = num("status", -1);
    return e;
}

ShellAt shell_at(std::string_view word) {
    if (word == "prompt") return ShellAt::prompt;
    if (word == "continuation") return ShellAt::continuation;
    if (word == "command") return ShellAt::command;
    return ShellAt::unknown;
}

void RecordedOutput::output(std::string_view bytes, std::uint64_t offset) {
    reached_ = std::max(reached_, offset + bytes.size());
    const std::uint64_t have_end = held_at_ + held_.size();
    if (offset + bytes.size() <= have_end) return;
    if (offset > have_end) {
        // Output lost in between (a trim): it goes on where it is.
        held_.clear();
        held_at_ = offset;
    }
    held_.append(bytes.substr(static_cast<std::size_t>(have_end > offset ? have_end - offset : 0)));
}

void RecordedOutput::started(std::uint64_t from) {
    to_.reset();
    moved(from);
}

void RecordedOutput::moved(std::uint64_t from) {
    reading_ = false;
    from_ = from;
    if (from > held_at_) {
        held_.erase(0, static_cast<std::size_t>(std::min<std::uint64_t>(from - held_at_, held_.size())));
        held_at_ = from;
    }
}

void RecordedOutput::ended(std::uint64_t to) {
    // Ended while still read (Ctrl-C at the continuation prompt): no output.
    if (reading_) moved(to);
    to_ = to;
}

std::string RecordedOutput::take() {
    if (!from_ || reading_) return {};
    std::size_t n = to_ ? static_cast<std::size_t>(std::min<std::uint64_t>(*to_ > held_at_ ? *to_ - held_at_ : 0,
                                                                           held_.size()))
                        : safe_length(held_);
    std::string out = held_.substr(0, n);
    held_.erase(0, n);
    held_at_ += n;
    if (enters_full_screen(out)) full_screen_ = true;
    return out;
}

bool is_shell_name(std::string_view name) {
    return hook_kind_of(name) != HookKind::none || name == "tcsh" || name == "csh";
}

std::optional<int> refused_by_state(const RunOptions& o, const read::SessionState& s) {
    if (s.exited) return tty::failure(o.name + " has ended (status " + std::to_string(s.status) + ")");
    if (s.busy)
        return tty::failure(o.name + ": " + tty::printable(read::program_text(s, "a program")) +
                                " has the terminal, not the shell",
                            tty::kExitUsage);
    if (s.password) return tty::failure(o.name + " waits at a password prompt", tty::kExitUsage);
    return std::nullopt;
}

// How long a run's leaving may take: handing its detach (the claim given
// back) to the link, or on a datagram link waiting for the agent's answer.
constexpr std::uint64_t kLeaveMs = 1000;

std::string claim_request(const RunOptions& o) { return claim_text(!o.target.ssh.empty(), o.now); }

LeaveOnExit::~LeaveOnExit() { watch.leave(now_ms() + kLeaveMs); }

// How long a shell that took the hooks has to show its prompt.
constexpr std::uint64_t kHookedPromptMs = 10000;

std::optional<int> run_typed(const RunOptions& o, SessionWatch& watch, std::uint64_t until) {
    const Frame reply = watch.attach_reply();
    // An agent that keeps no record of commands: the caller types its
    // wrapped line.
    if (!reply.get("hooks")) return std::nullopt;
    // Nor does a user who wants no hooks of morv's in a shell without them.
    if (const char* off = std::getenv("MORV_SHELL_HOOKS"); reply.str("hooks").empty() && off && *off == '0')
        return std::nullopt;
    LeaveOnExit leave{watch};

    OutputWriter out(o.raw);
    Follower f(reply, out, watch, !o.target.ssh.empty());
    auto follow = [&](std::function<bool()> want, std::uint64_t by) {
        f.want = std::move(want);
        return watch.follow(f, by);
    };
    auto lost = [&](SessionWatch::Outcome outcome) -> int {
        if (outcome == SessionWatch::Outcome::timeout)
            return tty::failure(o.name + ": the shell is still taken", tty::kExitTimeout);
        if (f.exited || outcome == SessionWatch::Outcome::ended) return tty::failure(o.name + " has ended");
        return tty::failure(watch.error());
    };

    auto at_prompt = [&] { return f.at == ShellAt::prompt || f.at == ShellAt::continuation; };
    // The claim went out behind the attach, so its answer comes once the
    // replay is in. A reconnect on the way may lose it to another run, which
    // then types first: this one waits its turn again, and the prompt after.
    f.claim_asked_first();
    SessionWatch::Outcome outcome;
    do {
        outcome = follow([&] { return f.claim != Follower::Claim::asked && f.claim != Follower::Claim::waiting; }, until);
        if (outcome != SessionWatch::Outcome::done) return lost(outcome);
        if (f.claim == Follower::Claim::refused)
            return tty::failure(o.name + ": another morv run has the shell (without --now, a run waits its turn)",
                                tty::kExitUsage);
        outcome = follow([&] { return f.reached >= f.replay_end; }, until);
        if (outcome != SessionWatch::Outcome::done) return lost(outcome);

        // A command the shell is still running (the last run's, a person's) ends first.
        if (!f.hooks.empty() && !at_prompt() && !watch.state().busy) {
            outcome = follow(
                [&] { return at_prompt() || watch.state().busy || watch.state().password || f.hooks.empty(); },
                until);
            if (outcome != SessionWatch::Outcome::done) return lost(outcome);
        }
    } while (f.claim != Follower::Claim::held && f.claim != Follower::Claim::unknown);
    const read::SessionState& s = watch.state();
    // A shell nested in the session's (or one at the end of an ssh) has
    // the terminal: it takes the hooks, or marks its prompts already.
    read::SessionState seen = s;
    if (seen.busy && (at_prompt() || shell_holds(s))) seen.busy = false;
    if (auto refused = refused_by_state(o, seen)) return refused;
    // The keys that empty the line, where the shell's hooks bind them.
    std::string clear(reply.str("clear"));
    if (f.hooks.empty() || (s.busy && !at_prompt())) {
        // Nothing is typed at the prompt the stages leave, and the keys of
        // the shell they went into are not known yet.
        clear.clear();
        // What is typed would be its keys (at the end of an ssh, say).
        if (f.full_screen_shown())
            return tty::failure(o.name + ": a full-screen program has the terminal, not a shell's prompt; morv "
                                         "attach " + o.name + " to get it back",
                                tty::kExitUsage);
        // A shell without morv's hooks: the agent gives it them first.
        std::string ask = "{\"op\":\"hooks\",\"column\":" + std::to_string(f.column());
        ask += f.bracketed() ? ",\"paste\":true}" : "}";
        f.ask_hooks(ask);
        outcome = follow([&] { return f.install != Follower::Install::asked; }, until);
        if (outcome != SessionWatch::Outcome::done) return lost(outcome);
        if (f.install == Follower::Install::failed) {
            const bool refused = f.refusal.find("has the terminal") != std::string::npos ||
                                 f.refusal.find("not at its prompt") != std::string::npos ||
                                 f.refusal.find("without echo") != std::string::npos;
            if (f.refusal == "unknown op")
                return tty::failure(o.name + ": the agent is too old to give this shell morv's hooks");
            return tty::failure(o.name + ": " + tty::printable(f.refusal),
                                refused ? tty::kExitUsage : tty::kExitFailure);
        }
        outcome = follow(at_prompt, std::min(until, now_ms() + kHookedPromptMs));
        if (outcome == SessionWatch::Outcome::timeout && !at_prompt())
            return tty::failure(o.name + ": the shell took morv's hooks but shows no prompt", tty::kExitTimeout);
        if (outcome != SessionWatch::Outcome::done) return lost(outcome);
    }
    const std::string& hooks = f.hooks;
    if (f.at == ShellAt::continuation)
        return tty::failure(o.name + ": the shell waits at a continuation prompt (the line typed there is not "
                                     "complete; morv send " + o.name + " --keys C-c abandons it)",
                            tty::kExitUsage);

    const bool paste = f.bracketed();
    if (!paste) {
        std::size_t longest = 0;
        for (std::string_view l : lines_of(o.command)) longest = std::max(longest, l.size());
        if (longest >= kLongestLine)
            return tty::failure(o.name + ": a line of the command is " + std::to_string(longest) +
                                    " bytes, more than the terminal takes in one line (" +
                                    std::to_string(kLongestLine) + ")",
                                tty::kExitUsage);
    }
    std::string line;
    // What is left typed at the prompt goes first, or it would run in front
    // of the command. The hooks' own keys empty the line in any keymap, vi's
    // command mode included, and ring no bell; without them the emacs keys
    // do, on a line with something on it (on an empty one they ring).
    if (!clear.empty())
        line += clear;
    else if (f.line_left())
        line += hooks == "sh" ? std::string(1, static_cast<char>(CKILL)) : std::string("\x05\x15");
    // A POSIX shell reads a line at a time and shows its continuation
    // prompt only once it has read one: each line is typed when it asks, so
    // that the terminal shows no line ahead of the shell's reading, and
    // where each command's output starts is exact.
    std::vector<std::string_view> later;
    if (paste) {
        line += paste_bytes(o.command, true);
    } else if (hooks == "sh") {
        later = lines_of(o.command);
        line += later.front();
        later.erase(later.begin());
    } else {
        line += o.command;
    }
    line += '\r';

    RecordedOutput recorded(watch.position());
    f.recorded = &recorded;
    f.at = ShellAt::unknown;
    if (!watch.type(line)) return tty::failure("the connection to the agent broke before the command was typed");

    const std::uint64_t started_by = std::min(until, now_ms() + kLineStartsMs);
    outcome = follow([&] { return f.mine != 0 || f.at == ShellAt::continuation; }, started_by);
    // A line the shell asks more of is abandoned as Ctrl-C abandons it; the
    // claim is kept until the shell is back at its prompt, for the next run.
    auto abandon = [&] {
        f.at = ShellAt::unknown;
        watch.type("\x03");
        watch.deliver_before_leaving();
        follow([&] { return f.at == ShellAt::prompt; }, std::min(until, now_ms() + kLineStartsMs));
        return tty::failure(o.name + ": the command line is not complete (the shell asked for more); it was abandoned",
                            tty::kExitUsage);
    };
    if (f.at == ShellAt::continuation && !f.mine) return abandon();
    if (outcome == SessionWatch::Outcome::timeout && started_by < until)
        return tty::failure(o.name + ": the shell did not start the command line");
    for (std::string_view next : later) {
        if (outcome != SessionWatch::Outcome::done || f.broken) break;
        outcome = follow([&] { return f.asks_line || recorded.full_screen(); }, until);
        // An interrupted command takes the lines typed behind it with it.
        if (outcome != SessionWatch::Outcome::done || recorded.full_screen() || (f.mine_ended && f.status == 130))
            break;
        f.awaiting_start = f.mine_ended;
        f.asks_line = false;
        if (!watch.type(std::string(next) + '\r'))
            return tty::failure("the connection to the agent broke before the command was typed");
    }
    if (outcome == SessionWatch::Outcome::done && !f.broken)
        outcome = follow([&] {
            return (recorded.complete() && !f.awaiting_start) || recorded.full_screen() ||
                   (f.asks_line && !f.mine_ended);
        }, until);
    if (outcome == SessionWatch::Outcome::done && f.asks_line && !f.mine_ended && !recorded.full_screen())
        return abandon();
    const bool flushed = out.finish();
    if (f.broken || !flushed) return output_failed_status(out, f.stopped_at);
    if (recorded.full_screen() && !recorded.complete())
        return tty::failure(o.name + ": " + tty::printable(read::program_text(watch.state(), "a program")) +
                            " took the whole screen; morv attach " + o.name + " to use it (the command goes on)");
    switch (outcome) {
        case SessionWatch::Outcome::done:
            if (recorded.complete() && f.status >= 0) return static_cast<int>(f.status);
            if (recorded.complete()) return tty::failure(o.name + ": the command's end was not seen (no status)");
            return watch.state().status;  // the command ended the shell itself
        case SessionWatch::Outcome::timeout:
            return tty::failure(o.name + ": the command is still running", tty::kExitTimeout);
        case SessionWatch::Outcome::ended: return tty::failure(o.name + " has ended before the command did");
        case SessionWatch::Outcome::lost: return tty::failure(watch.error());
    }
    return tty::kExitFailure;
}

}  // namespace morv::drive
