#include "morv/attach/attach.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/wire/frame.h"
#include "morv/agent_link/session_link.h"
#include "morv/attach/environment.h"
#include "morv/read/history.h"
#include "morv/read/render.h"
#include "morv/tty/programs.h"
#include "morv/tty/screen.h"
#include "morv/tty/terminal.h"
#include "morv/tty/failure.h"
#include "morv/tty/text.h"
#include "morv/view/crop.h"
#include "morv/view/session_view.h"
#include "morv/view/typing_echo.h"

namespace morv::cli {

namespace {

// The link is read whatever the terminal does: everything goes into the
// picture at once, and the terminal gets it at its own pace. One that falls
// further behind than this is jumped to the current screen, with a line
// naming what it was not shown; so is one behind by more than kTypedJumpMs
// when the user types, who wants to see what the typing does (a Ctrl-C
// under a flood settles at once).
constexpr std::uint64_t kJumpMs = 1000;
constexpr std::uint64_t kTypedJumpMs = 100;
// After such a typed jump the stream is held back from the terminal, which
// is drawn from the picture instead while the output goes on: what was in
// flight behind the typing would otherwise reach it at its pace, in front of
// what the typing did. A frame is drawn as soon as the output slows to what
// the terminal could take as it comes (a round of the loop brings at most a
// screenful) or stops for kSettleMs, and every kFrameMs while it floods on.
// The hold ends once no more than that has come for kHoldQuietMs.
constexpr std::uint64_t kSettleMs = 1;
constexpr std::uint64_t kFrameMs = 20;
constexpr std::uint64_t kHoldQuietMs = 50;
constexpr std::size_t kPictureLag = 256 << 10;
constexpr std::size_t kScreenBacklog = SIZE_MAX;
// Typing waiting for the agent beyond this stops reading the keyboard.
constexpr std::size_t kLinkBacklog = 1048576;
// An agent that does not confirm a detach in this time is left anyway.
constexpr std::uint64_t kDetachGraceMs = 2000;
// After the program has ended, the rest of its output is normally a known
// number of bytes; when the agent skipped some (its log was trimmed past this
// client), silence for this long ends the wait.
constexpr std::uint64_t kExitQuietMs = 1000;
constexpr unsigned char kCtrlC = 0x03;
// History that stops coming for this long is all there is (the log was
// trimmed past this client while it was being sent).
constexpr std::uint64_t kReplayQuietMs = 250;
// Without a record of how far this user got, the history written on a fresh
// attach is read from no further back than this; the lines the default
// keeps take far less.
constexpr std::uint64_t kUnseenTail = 4 << 20;
// A fresh attach reads only the end of the log, with the modes the rest left
// on: enough for a few full redraws of the screen in colour, and for each
// line of history asked for, room for a line of this many screen widths.
constexpr std::uint64_t kLeastTail = 64 << 10;
constexpr std::uint64_t kTailBytesPerCell = 32;
constexpr std::uint64_t kTailWidthsPerLine = 4;
// A window drawn by morv (its size is not the session's) is drawn again at
// most this often while output flows; output after a pause is drawn at once.
constexpr std::uint64_t kCropFrameMs = 15;

// A line in reverse video over the bottom row of a screen of rows rows, the
// cursor left where it was: the screen's own output takes the row back.
std::string over_bottom_row(int rows, std::string_view line) {
    std::string out = "\x1b" "7\x1b[" + std::to_string(rows) + ";1H\x1b[0;7m";
    out += line;
    return out + "\x1b[0m\x1b[K\x1b" "8";
}

enum class Phase { Connecting, Attached, Detaching, Down };
// This client's own requests whose answers it waits for.
enum Tag : int { kResize, kDetach, kQuiet, kMeasure };


class Attacher : public ShownSession, private SessionLink::Handler {
public:
    Attacher(const AttachOptions& o, Terminal& term);

    int run();

    // What a session of the agent adds to the view's loop.
    bool wants_keys() const override;
    void on_keys(std::string_view keys) override;
    void type(std::string_view keys) override;
    void on_signal(int sig) override;
    void plan(Round& round) override;
    void on_ready(const Round& round) override;
    void flush() override;
    // Output queued for the picture is read once nothing has happened for a
    // moment: during bulk output it then reads large pieces, which it skips
    // through fastest.
    bool idle_work_waiting() const override { return model_.queued() > 0; }
    void idle_work() override { model_.flush(); }
    void after_round() override;

private:
    // What the session link hands up.
    std::string attach_request(AttachRequest req) override;
    bool attached(const Frame& reply) override;
    void attach_refused(const Frame& reply) override;
    void output(std::string_view bytes, std::uint64_t offset) override;
    void skipped(std::uint64_t from, std::uint64_t to) override;
    void pushed(const Frame& f) override;
    void reply(const Frame& f, int tag) override;
    void down() override;
    void failed(std::string why) override { view_.fail(why); }
    bool listening() const override { return !view_.done(); }

    std::string attach_text(AttachRequest req, bool create);
    void on_attached(const Frame& f);
    void start_detach();
    void check_exit();
    void nudge_redraw();
    void end_replay();
    void plan_history(const Frame& reply);
    std::uint64_t first_tail() const;
    void replay_bytes(std::string_view bytes, std::uint64_t at);
    read::SessionKey cache_key() const;
    void show_notice(std::string_view line);
    // The data of one frame, at stream offset at, for the picture and the terminal.
    void take_output(std::string_view bytes, std::uint64_t at, bool skipped);
    // The stream goes through to the terminal as it comes: guesses of the
    // echo of typing may be drawn over it.
    bool passing_through() const { return painted_ && !replaying_ && !crop_ && !holding_ && phase_ == Phase::Attached; }
    // Drops what the terminal has not been shown yet and draws the current
    // screen instead, behind one line that names the bytes it missed (those
    // waiting, and n more from offset at that are in the picture only).
    void jump_to_screen(std::uint64_t at, std::size_t n);
    std::string jump_line(std::uint64_t first, std::uint64_t missed) const;
    // The hold that follows typing into a flood (see kSettleMs): its start,
    // each round's output and a frame from the picture when one is due, and
    // its end, where the line naming what was not shown goes into the
    // terminal's history.
    void start_hold();
    void hold_round();
    void end_hold();
    void screen_out(std::string_view bytes) { view_.show(bytes); }

    // A window whose size is not the session's (morv/view/crop.h). The
    // picture has the session's size as the agent last told it; while this
    // window's differs, morv draws the window from the picture instead of
    // passing the stream through.
    void session_size_from(const Frame& f);
    // The picture takes the session's size, where it is known, else the window's.
    void fit_picture();
    // After either size changed: the picture follows the session, and the
    // window goes over to being drawn, or back to the stream. True when that
    // drew the whole window.
    bool fit_to_sizes();
    // Once the terminal shows the session: the window is drawn by morv if
    // the sizes differ (with_modes: the terminal still has the user's own
    // modes); false when the stream may be passed through.
    bool start_crop(bool with_modes);
    void crop_output(std::string_view bytes);
    void draw_crop();
    void redraw_whole();  // after the terminal's screen was covered or its queue dropped
    bool resize_pending() const { return link_.waiting_for(kResize); }
    std::pair<int, int> window_size() const {
        auto ws = term_.size();
        return ws ? std::pair{ws->rows, ws->cols} : std::pair{model_.rows(), model_.cols()};
    }
    void finish(int code, std::string line, bool error = false) { view_.finish(code, std::move(line), error); }
    void detached() {
        if (o_.watch)
            return finish(0, "[detached from " + o_.name + " (watching: typing went nowhere): " +
                                 watch_command(o_.target, o_.name) + "]");
        finish(0, "[detached from " + o_.name + ": " + attach_command(o_.target, o_.name) + "]");
    }
    std::string watch_words() const { return "[watching " + o_.name + ": typing goes nowhere]"; }
    void exited_line() {
        int code = exit_status_ >= 0 && exit_status_ <= 255 ? exit_status_ : 1;
        std::string line = "[" + o_.name + " exited with status " + std::to_string(exit_status_);
        // An ended session found on attach stays as it is, output and all,
        // until the user asks for a new one.
        if (found_ended_) line += "; start it again: " + new_command(o_.target, o_.name);
        finish(code, line + "]");
    }
    void give_up() {
        view_.fail("gave up reconnecting; " + o_.name + " may still run: " + attach_command(o_.target, o_.name));
    }
    bool reconnecting() const { return entered_ && (phase_ == Phase::Down || phase_ == Phase::Connecting); }

    const AttachOptions& o_;
    Terminal& term_;
    Screen model_;
    SessionView view_;
    SessionLink link_;  // after the view, whose timers it arms
    // Typing's echo guessed on a slow link, drawn over the stream.
    TypingEcho echo_;
    Phase phase_ = Phase::Connecting;
    bool entered_ = false;  // the first attach was answered: the terminal is the session's
    bool skip_next_ = false;  // the agent moved this client past output it never sent
    bool exited_ = false;
    int exit_status_ = 0;
    std::uint64_t exit_size_ = 0;
    bool rest_lost_ = false;  // an ended program's last output stopped coming short of exit_size_
    // The history sent on the first attach is read into the screen without
    // being shown, up to this offset; then the screen is drawn once.
    bool replaying_ = false;
    std::uint64_t replay_end_ = 0;
    bool painted_ = false;      // the user's terminal shows the session
    bool notice_shown_ = false;  // a notice covers the bottom row of the session's screen
    bool tried_create_ = false;  // asked for a new session after "no such session"
    bool found_ended_ = false;   // the session had ended before this attach
    std::uint64_t last_data_ = 0;  // when output last came
    std::uint64_t base_ = 0;  // the oldest offset in the session's log, as the last attach reply said
    // The history written above the screen on a fresh attach: the stream read
    // as text from history_from_ on, while the first replay runs.
    bool history_wanted_ = false;
    std::uint64_t history_from_ = 0;
    bool history_cut_ = false;        // history_from_ may fall inside a line, whose start is not read
    bool history_alternate_ = false;  // a full-screen program had the terminal at history_from_
    bool tail_only_ = false;  // the first replay is the end of the log, behind the modes before it
    std::optional<read::TextRenderer> history_text_;
    std::vector<read::TextLine> history_;
    read::HistoryCache cache_{read::HistoryCache::default_dir()};
    unsigned crash_words_at_ = ~0u;  // the picture's mode count when the crash words were last set
    // The deadlines, each a timer of the view's loop.
    Timers::Id detach_grace_;  // a detach the agent does not confirm is left anyway
    Timers::Id replay_quiet_;  // history that stops coming is all there is
    Timers::Id exit_quiet_;    // the rest of an ended program's output stops coming
    Timers::Id behind_;        // the terminal falls a second behind without more output coming
    Timers::Id frame_;         // the next frame of a hold is due
    Timers::Id hold_quiet_;    // output has stopped for long enough to end a hold
    // A hold: the terminal is drawn from the picture, not given the stream.
    bool holding_ = false;
    std::uint64_t held_from_ = 0;   // the first stream offset the terminal has not been given
    bool frame_wanted_ = false;        // the picture has changed since the last frame
    std::uint64_t frame_at_ = 0;       // when the last frame was drawn
    std::uint64_t held_at_ = 0;        // when output last came
    std::size_t round_output_ = 0;     // held output that came in this round
    bool slowing_ = false;             // the last round with output brought at most a screenful
    CreationEnvironment env_;  // what a session created by this client gets
    // The session's terminal size as the agent last told it; 0 until it does
    // (an ended session's, or an older agent's).
    int session_rows_ = 0, session_cols_ = 0;
    bool sizes_told_ = false;  // its state frames say the size (an older agent's do not)
    std::optional<Crop> crop_;  // while morv draws the window itself
    bool crop_dirty_ = false;   // the picture changed since the window was drawn
    std::uint64_t crop_drawn_at_ = 0;
    Timers::Id crop_frame_;     // the next drawing of the window is due
};

Attacher::Attacher(const AttachOptions& o, Terminal& term)
    : o_(o),
      term_(term),
      model_(term.size() ? term.size()->rows : 24, term.size() ? term.size()->cols : 80),
      view_(kScreenBacklog, o.detach_key),
      link_(SessionLinkOptions{.target = o.target, .name = o.name, .input = !o.watch}, view_.timers(), *this),
      echo_(o.predict, view_, model_, [this] { link_.request(hello_request(), kMeasure); }) {
    Timers& t = view_.timers();
    detach_grace_ = t.add("detach grace", [this] {
        if (phase_ == Phase::Detaching) detached();
    });
    replay_quiet_ = t.add("replay quiet", [this] {
        if (phase_ != Phase::Attached || !replaying_) return;
        end_replay();
        if (exited_) check_exit();
    });
    // (Checked in after_round, which also arms it again.)
    behind_ = t.add("terminal behind", [] {});
    crop_frame_ = t.add("window drawn again", [] {});
    frame_ = t.add("next frame", [] {});
    hold_quiet_ = t.add("hold quiet", [this] {
        if (holding_) end_hold();
    });
    exit_quiet_ = t.add("exit quiet", [this] {
        if (phase_ != Phase::Attached || !exited_) return;
        rest_lost_ = true;
        check_exit();
    });
}

std::string Attacher::attach_request(AttachRequest req) {
    phase_ = Phase::Connecting;
    // A session that is there is joined as it is; only a missing one is
    // created, so an ended session keeps its output until the user asks.
    return attach_text(req, false);
}

std::string Attacher::attach_text(AttachRequest req, bool create) {
    req.name = o_.name;
    req.watch = o_.watch;
    if (auto ws = term_.size()) {
        req.cols = ws->cols;
        req.rows = ws->rows;
    }
    std::string dir;
    // Once attached, exactly where this client stopped ("since"); never
    // "new", which would start a fresh session if the old one has gone.
    if (!req.since) req.tail = first_tail();
    if (!req.since && create) {
        req.create = true;
        req.argv = &o_.argv;
        if (const char* shell = std::getenv("SHELL")) req.shell = shell;
        // A new session starts where the user is, as a new shell would; a
        // directory of this host means nothing on another.
        if (o_.target.ssh.empty()) dir = current_directory();
        req.dir = dir;
        env_ = creation_environment(o_.target.ssh.empty());
        req.env = &env_.items;
        req.whole_env = env_.whole;
    }
    return cli::attach_request(req);
}

void Attacher::down() {
    screen_out(echo_.forget());
    if (holding_) end_hold();
    if (phase_ == Phase::Detaching) return detached();
    if (phase_ == Phase::Attached) show_notice("[connection lost; reconnecting...]");
    phase_ = Phase::Down;
}

void Attacher::skipped(std::uint64_t, std::uint64_t) {
    // Moved on in the middle of the stream (not by a reattach, whose screen
    // is drawn again anyway): the output does not follow what the terminal has.
    if (phase_ == Phase::Attached || phase_ == Phase::Detaching) skip_next_ = true;
}

void Attacher::output(std::string_view bytes, std::uint64_t at) {
    if (phase_ != Phase::Attached && phase_ != Phase::Detaching) return;
    last_data_ = now_ms();
    if (replaying_) {
        view_.timers().after(replay_quiet_, kReplayQuietMs);
        replay_bytes(bytes, at);
        if (link_.position() >= replay_end_) end_replay();
    } else {
        take_output(bytes, at, std::exchange(skip_next_, false));
    }
    if (exited_) check_exit();
}

void Attacher::pushed(const Frame& f) {
    const std::string_view op = f.op();
    if (op == op::kState) {
        // Nobody echoes typing in canonical input without echo (a password
        // prompt); an agent that does not say the line discipline says that much.
        if (f.get("echo"))
            echo_.line_discipline(f.flag("echo"), f.flag("canonical"));
        else
            echo_.line_discipline(!f.flag("password"), f.flag("password"));
        session_size_from(f);
        fit_to_sizes();
        if (f.flag("exited")) {
            exited_ = true;
            exit_status_ = static_cast<int>(f.num("status"));
            exit_size_ = static_cast<std::uint64_t>(f.num("size"));
            if (phase_ == Phase::Attached) check_exit();
        }
        return;
    }
    if (op == op::kDetached) return finish(0, "[" + o_.name + " was ended]");
    if (op == op::kApi) {
        // Pane calls are for the terminal application; answer so that the
        // program that asked is not left waiting.
        link_.send("{\"op\":\"apiReply\",\"id\":" + std::to_string(f.num("id")) +
                   ",\"error\":\"unsupported\",\"message\":\"this terminal does not answer pane calls\"}");
    }
}

bool Attacher::attached(const Frame& f) {
    if (o_.fresh && !tried_create_) {
        // `morv new`: an ended session of that name is replaced, as asked; a
        // running one is the user's mistake.
        if (!f.flag("exited")) {
            view_.fail("session " + o_.name + " already exists: " + attach_command(o_.target, o_.name));
            return false;
        }
        tried_create_ = true;
        // Off it first, or its end would be told to this client too.
        link_.request("{\"op\":\"detach\"}", kQuiet);
        link_.attach(attach_text(link_.attach_base(), true));
        return false;
    }
    if (o_.stay_detached) {
        link_.send("{\"op\":\"detach\"}");
        finish(0, "");
        return false;
    }
    on_attached(f);
    return true;
}

void Attacher::attach_refused(const Frame& f) {
    const std::string msg(f.str("message"));
    if (msg == daemon_error::kNoSuchSession && !entered_ && !o_.watch && !tried_create_) {
        tried_create_ = true;
        return link_.attach(attach_text(link_.attach_base(), true));
    }
    if (entered_ && msg == daemon_error::kNoSuchSession)
        return view_.fail("session " + o_.name + " is gone: it ended or its agent restarted while the connection was down");
    if (msg == daemon_error::kNoSuchSession || msg == daemon_error::kBadSessionName)
        return view_.fail(msg + ": " + o_.name);
    view_.fail("cannot attach to " + o_.name + ": " + msg);
}

void Attacher::reply(const Frame&, int tag) {
    switch (tag) {
        case kResize:
            // The sizes that came meanwhile were for this window's own
            // resizes; now they count.
            if (!resize_pending()) fit_to_sizes();
            return;
        case kDetach: return detached();
        case kMeasure: return echo_.answered();
        default: return;
    }
}

void Attacher::on_attached(const Frame& f) {
    phase_ = Phase::Attached;
    // The round trip is measured on each link afresh; on this host it is
    // too short to guess over.
    echo_.linked(o_.target.ssh.empty());
    const std::uint64_t pos = link_.position();
    base_ = static_cast<std::uint64_t>(f.num("base"));
    if (f.flag("exited")) {
        exited_ = true;
        exit_status_ = static_cast<int>(f.num("status"));
        exit_size_ = static_cast<std::uint64_t>(f.num("size"));
    }
    if (!entered_) {
        entered_ = true;
        found_ended_ = exited_;
        term_.enter();
        // The history is read into the screen, not shown: it holds the
        // program's old terminal queries, which the user's terminal would
        // answer into the session as if typed. The screen is drawn when it
        // has all been read.
        replay_end_ = static_cast<std::uint64_t>(f.num("size"));
        replaying_ = true;
        // Only the end of the log comes: the picture first takes the modes
        // the output before it left on.
        if (const Json* modes = f.get("modes"); modes && modes->is_string()) {
            tail_only_ = true;
            model_.feed(modes->get_ref<const std::string&>());
        }
        // A checkpoint that starts the history was drawn for a terminal of
        // its own size; it is read at that size, and the picture then takes
        // the session's.
        int ck_cols = static_cast<int>(f.num("ckCols")), ck_rows = static_cast<int>(f.num("ckRows"));
        session_size_from(f);
        if (f.num("ckLen") > 0 && pos == base_ && ck_cols > 0 && ck_rows > 0)
            model_.resize(ck_rows, ck_cols);
        else
            fit_picture();
        plan_history(f);
        last_data_ = now_ms();
        view_.timers().after(replay_quiet_, kReplayQuietMs);
        if (pos >= replay_end_) end_replay();
        // A session that was already there: a full-screen program is asked
        // to paint itself again, at this terminal's size.
        if (!o_.watch && !exited_ && f.num("size") > 0) nudge_redraw();
    } else if (painted_) {
        // The notice goes, and the screen is the session's again; what it
        // missed meanwhile follows as it came. (A link lost during the first
        // history simply goes on with it.)
        session_size_from(f);
        if (!fit_to_sizes()) redraw_whole();
        notice_shown_ = false;
    }
    // A link lost during the first history goes on with it, waiting again
    // for the rest.
    if (replaying_) view_.timers().at(replay_quiet_, last_data_ + kReplayQuietMs);
    if (exited_) check_exit();
}

read::SessionKey Attacher::cache_key() const {
    const char* dir = std::getenv("MORV_AGENT_DIR");
    return {o_.target.ssh, o_.target.ssh.empty() && dir ? dir : "", o_.name};
}

// Where the history starts: where this user's terminal left the session,
// else a tail of the log; all of the log for a number of lines asked for.
void Attacher::plan_history(const Frame& reply) {
    if (o_.history.value_or(kDefaultHistory) == 0) return;
    const std::uint64_t pos = link_.position();
    std::uint64_t from = pos;
    // A checkpoint is a picture of a screen, not lines.
    if (reply.num("ckLen") > 0 && pos == base_) from += static_cast<std::uint64_t>(reply.num("ckLen"));
    history_wanted_ = true;
    history_from_ = from;
    // The end of the log may start inside a line, whose start is not read.
    history_cut_ = tail_only_ && pos > base_;
    if (o_.history) return;
    if (auto seen = cache_.load(cache_key())) {
        // Past the end, the offset is of another session of that name, and
        // all this one holds is new; before the oldest byte read, all is new too.
        if (seen->offset >= from && seen->offset <= replay_end_) {
            history_from_ = seen->offset;
            history_alternate_ = seen->alternate;
            history_cut_ = false;
        }
    } else if (replay_end_ > from + kUnseenTail) {
        history_from_ = replay_end_ - kUnseenTail;
        history_cut_ = true;
    }
}

// How much of the log a fresh attach reads: the screen's worth, and the
// history's when it writes one.
std::uint64_t Attacher::first_tail() const {
    const auto ws = term_.size();
    const std::uint64_t rows = ws && ws->rows > 0 ? ws->rows : 24, cols = ws && ws->cols > 0 ? ws->cols : 80;
    std::uint64_t tail = std::max(kLeastTail, rows * cols * kTailBytesPerCell);
    const auto lines = std::min<std::uint64_t>(o_.history.value_or(kDefaultHistory), std::uint64_t{1} << 32);
    return tail + lines * cols * kTailWidthsPerLine;
}

// Output of the first replay: into the picture and, from history_from_ on,
// into the history's text.
void Attacher::replay_bytes(std::string_view bytes, std::uint64_t at) {
    if (history_wanted_ && !history_text_ && at + bytes.size() > history_from_) {
        auto lead = static_cast<std::size_t>(history_from_ > at ? history_from_ - at : 0);
        model_.feed(bytes.substr(0, lead));
        // Where the text starts in the middle of the log, the picture knows
        // whether a full-screen program had the terminal there.
        bool alternate = history_cut_ ? model_.alternate() : history_alternate_;
        history_text_.emplace(at + lead, alternate);
        // Where this terminal left the session, the output goes on with the
        // line the cursor was on. (From a cut, that line's start is not read.)
        if (!history_cut_ && !alternate) history_text_->continue_line(model_.text_before_cursor());
        bytes.remove_prefix(lead);
    }
    model_.feed(bytes);
    if (!history_text_) return;
    history_text_->feed(bytes);
    history_text_->take_marks();
    for (read::TextLine& l : history_text_->take_lines()) history_.push_back(std::move(l));
    // Only the last lines can be written; a screenful more tells which of
    // them the screen shows.
    std::size_t keep = o_.history.value_or(kDefaultHistory) + static_cast<std::size_t>(model_.rows());
    if (history_.size() > 2 * keep) history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(keep));
}

void Attacher::take_output(std::string_view bytes, std::uint64_t at, bool skipped) {
    if (crop_) return crop_output(bytes);
    // The cells guessed at are the picture's again before the real output
    // reaches them: it goes through untouched, and nothing guessed ever
    // scrolls into the terminal's history.
    if (passing_through()) echo_.before_output();
    model_.feed(bytes);
    if (holding_) {
        round_output_ += bytes.size();
        return;
    }
    // After a skip the bytes do not follow what the terminal has; behind by
    // too much, it would show them long after they came.
    const std::uint64_t behind = view_.screen_behind_ms(now_ms());
    if (skipped || behind > kJumpMs) return jump_to_screen(at, bytes.size());
    // A terminal this far behind may be jumped at any moment (by typing into
    // it): the picture then keeps close to the stream, so that the jump is
    // drawn at once rather than after reading megabytes.
    if (behind > kTypedJumpMs / 2 && model_.queued() >= kPictureLag) model_.flush();
    view_.show_stream(bytes, at);
    echo_.after_output(link_.given());
}

void Attacher::jump_to_screen(std::uint64_t at, std::size_t n) {
    // A window drawn by morv shows no stream to skip: only its drawing waits.
    if (crop_) {
        view_.drop_screen();
        screen_out("\x18\x1b[0m");  // a drawing cut short may end inside a sequence
        return redraw_whole();
    }
    // The first byte the terminal does not get: the oldest one still waiting
    // for it, or else the output coming in now.
    const std::optional<std::uint64_t> waiting = view_.drop_screen();
    if (!waiting && n == 0) return;
    const std::uint64_t first = waiting ? std::min(*waiting, at) : at;
    const std::uint64_t missed = at + n - first;
    const std::string line = jump_line(first, missed);
    // What was dropped may end inside an escape sequence or a string: CAN
    // ends it on every terminal of this family. It may also have changed the
    // program's modes, which the terminal then never heard of.
    std::string out = "\x18\x1b[0m" + echo_.forget() + model_.settle_modes();
    if (model_.alternate()) {
        // A full-screen program: its screen, with the line over its bottom
        // row until the program draws there again.
        out += model_.paint(true);
        out += over_bottom_row(model_.rows(), line);
    } else {
        // The line stays in the terminal's own history where the gap is: the
        // rows below it scroll it up there before the screen is drawn.
        out += "\r\n" + line + "\r\n" + std::string(static_cast<std::size_t>(model_.rows()), '\n');
        out += model_.paint(true);
    }
    screen_out(out);
}

// ---- a window whose size is not the session's ----

void Attacher::session_size_from(const Frame& f) {
    if (f.op() == op::kState && f.num("cols", -1) >= 0) sizes_told_ = true;
    const std::int64_t cols = f.num("cols"), rows = f.num("rows");
    // 0 by 0: the terminal is gone, and its screen stays as it was.
    if (cols <= 0 || rows <= 0 || cols > 0xffff || rows > 0xffff) return;
    session_rows_ = static_cast<int>(rows);
    session_cols_ = static_cast<int>(cols);
}

void Attacher::fit_picture() {
    const auto [rows, cols] =
        session_rows_ > 0 && session_cols_ > 0 ? std::pair{session_rows_, session_cols_} : window_size();
    if (rows != model_.rows() || cols != model_.cols()) model_.resize(rows, cols);
}

bool Attacher::fit_to_sizes() {
    // The history is read at the size it has; its end draws the window.
    if (!painted_ || replaying_ || view_.done()) return false;
    // While this window's own resizes are on their way, the sizes they pass
    // through (a redraw is asked for with a row less, then the right size)
    // would only come and go.
    const bool settled = !resize_pending();
    if (settled) fit_picture();
    const auto [rows, cols] = window_size();
    const bool same = rows == model_.rows() && cols == model_.cols();
    if (!crop_) return same || !settled ? false : start_crop(false);
    if (same && settled) {
        // The stream fits again: drawn whole once, then passed through.
        screen_out(crop_->leave(model_));
        crop_.reset();
        crop_dirty_ = false;
        return true;
    }
    crop_dirty_ = true;
    return false;
}

bool Attacher::start_crop(bool with_modes) {
    const auto [rows, cols] = window_size();
    if (rows == model_.rows() && cols == model_.cols()) return false;
    if (holding_) end_hold();
    screen_out(echo_.forget());
    // Everything queued for the terminal goes out before the first drawing,
    // so the terminal has the picture's modes by then, or still the user's own.
    model_.flush();
    crop_.emplace(with_modes ? ModeTracker{} : model_.modes_so_far());
    draw_crop();
    return true;
}

void Attacher::crop_output(std::string_view bytes) {
    model_.feed(bytes);
    crop_dirty_ = true;
}

void Attacher::draw_crop() {
    const auto [rows, cols] = window_size();
    screen_out(crop_->draw(model_, rows, cols));
    crop_dirty_ = false;
    crop_drawn_at_ = now_ms();
}

void Attacher::redraw_whole() {
    if (!crop_) return screen_out(model_.paint(false));
    crop_->forget();
    draw_crop();
}

std::string Attacher::jump_line(std::uint64_t first, std::uint64_t missed) const {
    return "[morv: " + std::to_string(missed) + " bytes not shown; " + log_command(o_.target, o_.name) +
           " --since " + std::to_string(first) + "]";
}

void Attacher::start_hold() {
    const std::optional<std::uint64_t> waiting = view_.drop_screen();
    holding_ = true;
    held_from_ = waiting ? std::min(*waiting, link_.position()) : link_.position();
    // What was dropped may end inside an escape sequence or a string: CAN
    // ends it on every terminal of this family. The rows it left on the
    // screen go up into the terminal's history, as its output would have
    // scrolled them, and the picture takes their place. It may also have
    // changed the program's modes, which the terminal then never heard of.
    std::string out = "\x18\x1b[0m" + echo_.forget() + model_.settle_modes();
    if (!model_.alternate()) out += "\r" + std::string(static_cast<std::size_t>(model_.rows()), '\n');
    out += model_.paint(true);
    screen_out(out);
    // The next frame may follow at once: what the typing did is on its way.
    frame_at_ = 0;
    frame_wanted_ = false;
    slowing_ = false;
    round_output_ = 0;
    held_at_ = now_ms();
    view_.timers().after(hold_quiet_, kHoldQuietMs);
}

void Attacher::hold_round() {
    const std::uint64_t now = now_ms();
    if (round_output_ > 0) {
        frame_wanted_ = true;
        held_at_ = now;
        slowing_ = round_output_ <= static_cast<std::size_t>(model_.rows()) * static_cast<std::size_t>(model_.cols());
        if (!slowing_) view_.timers().after(hold_quiet_, kHoldQuietMs);
        round_output_ = 0;
    }
    // One frame at a time: the next waits until the terminal has taken the
    // last, so that frames never pile up in front of the newest.
    if (!frame_wanted_ || !view_.screen_idle()) return;
    if (!slowing_ && now < held_at_ + kSettleMs && now < frame_at_ + kFrameMs) {
        // The picture reads what came while the frame waits, not after.
        model_.flush();
        return view_.timers().at(frame_, std::min(held_at_ + kSettleMs, frame_at_ + kFrameMs));
    }
    // Modes the program changed between frames, both ways.
    screen_out(model_.settle_modes() + model_.paint(true));
    frame_at_ = now;
    frame_wanted_ = false;
}

void Attacher::end_hold() {
    holding_ = false;
    view_.timers().cancel(frame_);
    view_.timers().cancel(hold_quiet_);
    const std::uint64_t missed = link_.position() - held_from_;
    if (missed == 0) {
        if (frame_wanted_) screen_out(model_.settle_modes() + model_.paint(true));
        return;
    }
    const std::string line = jump_line(held_from_, missed);
    std::string out = model_.settle_modes();
    if (model_.alternate()) {
        // Over the bottom row of the full-screen program, until it draws there again.
        out += model_.paint(true);
        out += over_bottom_row(model_.rows(), line);
    } else {
        // The line goes into the terminal's history where the gap is, right
        // behind the rows the hold began with: on a cleared screen it is
        // the top row that the next line feed at the bottom scrolls away.
        out += "\x1b[0m\x1b[H\x1b[2J" + line + "\x1b[" + std::to_string(model_.rows()) + ";1H\n";
        out += model_.paint(true);
    }
    screen_out(out);
}

void Attacher::end_replay() {
    replaying_ = false;
    painted_ = true;
    fit_picture();
    if (history_text_) {
        for (read::TextLine& l : history_text_->take_lines()) history_.push_back(std::move(l));
        if (history_cut_ && !history_.empty() && history_.front().offset == history_from_) history_.erase(history_.begin());
        const std::size_t below = read::unfinished_row(history_text_->current(), model_.cursor().first, model_.cols());
        auto lines = read::history_above(std::move(history_), model_.text(), model_.cols(),
                                         o_.history.value_or(kDefaultHistory), below);
        screen_out(read::history_bytes(lines, window_size().first));
        history_text_.reset();
        history_.clear();
    }
    history_wanted_ = false;
    // An ended program's screen is shown as it left it, without turning on
    // the modes it had: nothing is left to turn them off.
    if (!start_crop(!exited_)) {
        std::string picture = model_.paint(!exited_);
        screen_out(picture);
    }
    // Said once, where the eye is when the session appears; the program's
    // own output takes the row back.
    if (o_.watch) {
        show_notice(watch_words());
        notice_shown_ = false;
    }
}

void Attacher::nudge_redraw() {
    auto ws = term_.size();
    if (!ws || ws->rows < 2) return;
    link_.request(resize_request(ws->cols, ws->rows - 1), kResize);
    link_.request(resize_request(ws->cols, ws->rows), kResize);
}

void Attacher::check_exit() {
    if (!exited_ || view_.done() || replaying_) return;
    if (link_.position() >= exit_size_ || rest_lost_) return exited_line();
    view_.timers().after(exit_quiet_, kExitQuietMs);
}

void Attacher::start_detach() {
    view_.detach_key().forget();
    link_.request("{\"op\":\"detach\"}", kDetach);
    phase_ = Phase::Detaching;
    view_.timers().after(detach_grace_, kDetachGraceMs);
}

bool Attacher::wants_keys() const {
    // While the link is down the keyboard is read on: the give-up key must
    // get through, whatever is kept.
    if (reconnecting()) return true;
    return phase_ == Phase::Attached && link_.queued() < kLinkBacklog && !link_.typing_full();
}

void Attacher::on_keys(std::string_view keys) {
    if (phase_ == Phase::Attached) {
        // Typing into a flood: the user wants to see what it does now, not
        // the backlog (a Ctrl-C settles at once).
        const bool into_flood = painted_ && !holding_ && view_.screen_behind_ms(now_ms()) > kTypedJumpMs;
        if (view_.read_detach_key(keys, [&](std::string_view typed) { type(typed); })) return start_detach();
        if (into_flood) {
            // The keys go out first: the program need not wait while the
            // screen is drawn. (A window morv draws itself has no stream to
            // hold back, only a drawing to cut short.)
            flush();
            if (phase_ == Phase::Attached) crop_ ? jump_to_screen(link_.position(), 0) : start_hold();
        }
        return;
    }
    if (reconnecting()) {
        // The way out counts at once; the rest is kept for the next link.
        if (keys.find(static_cast<char>(kCtrlC)) != std::string_view::npos) return give_up();
        if (keys.find(view_.detach_key().key()) != std::string_view::npos) return detached();
        type(keys);
    }
}

void Attacher::type(std::string_view keys) {
    // A watcher's typing goes nowhere; only the way out counts.
    if ((phase_ != Phase::Attached && !reconnecting()) || o_.watch) return;
    // A click in a window that shows a part of the screen is on the cell
    // of the session's screen that it shows.
    std::string moved;
    if (crop_) keys = moved = crop_->to_session(keys);
    if (link_.type(keys) && passing_through()) echo_.typed(keys, link_.typed_end());
}

void Attacher::on_signal(int sig) {
    switch (sig) {
        case SIGWINCH:
            // The guesses were drawn for the size the picture has.
            screen_out(echo_.forget());
            if (auto ws = term_.size()) {
                if (phase_ == Phase::Attached && !o_.watch) {
                    link_.request(resize_request(ws->cols, ws->rows), kResize);
                    // An agent that does not say the session's size: it is this window's now.
                    if (!sizes_told_) session_rows_ = ws->rows, session_cols_ = ws->cols;
                }
                if (holding_) frame_wanted_ = true;
                fit_to_sizes();
            }
            return;
        case SIGINT:
            if (reconnecting()) return give_up();
            if (!entered_) return finish(130, "");
            [[fallthrough]];
        default:
            finish(128 + sig, "[morv ended by a signal; " + o_.name + " still runs: " +
                                  attach_command(o_.target, o_.name) + "]");
    }
}

// Shown on the bottom row, over the session's screen; the repaint after the
// reconnect takes it away again.
void Attacher::show_notice(std::string_view line) {
    if (!painted_) return;
    notice_shown_ = true;
    const int rows = crop_ ? window_size().first : model_.rows();
    screen_out(over_bottom_row(rows, line));
    // The next output takes the row back.
    if (crop_) crop_->cover_row(rows - 1);
}

void Attacher::plan(Round& round) { link_.plan(round); }

void Attacher::on_ready(const Round& round) { link_.on_ready(round); }

void Attacher::flush() {
    link_.flush();
    // Before the screen's queue goes out: guesses drawn with the output they
    // follow, and the agent's word that the program has the keys.
    if (!passing_through()) return;
    if (auto given = link_.given()) echo_.acknowledged(*given);
    echo_.draw();
}

void Attacher::after_round() {
    // A burst that has all come may still take the terminal long to show:
    // it is jumped over too, once the terminal is a second behind.
    if (holding_ && !view_.done()) {
        hold_round();
    } else if (painted_ && !replaying_ && !view_.done() && !view_.screen_idle()) {
        const std::uint64_t behind = view_.screen_behind_ms(now_ms());
        if (behind > kJumpMs)
            jump_to_screen(link_.position(), 0);
        else
            view_.timers().after(behind_, kJumpMs - behind + 1);
    }
    if (crop_ && crop_dirty_ && !view_.done() && view_.screen_idle()) {
        // One drawing at a time, at most one a frame: a terminal slow to
        // take them gets fewer (its write wakes the loop again).
        const std::uint64_t now = now_ms();
        if (now - crop_drawn_at_ >= kCropFrameMs)
            draw_crop();
        else
            view_.timers().at(crop_frame_, crop_drawn_at_ + kCropFrameMs);
    }
    if (painted_) follow_modes_for_crash(model_, crash_words_at_);
}

int Attacher::run() {
    link_.start();
    if (!view_.done()) view_.run(*this);
    // A notice still on the bottom row (giving up a reconnect) goes first:
    // the screen is the session's again. The last output goes out as it
    // came, still in raw mode, and then whatever the program turned on is
    // turned off again.
    screen_out(echo_.forget());
    if (holding_) end_hold();
    if (painted_ && notice_shown_) redraw_whole();
    if (crop_ && crop_dirty_) draw_crop();
    if (painted_) screen_out(model_.undo());
    view_.write_last_output();
    term_.restore();
    view_.print_closing_line(!painted_ || model_.cursor().second == (crop_ ? crop_->offset().left : 0));
    // How far this terminal got, for the history of the next fresh attach.
    if (painted_) cache_.store(cache_key(), {link_.position(), model_.alternate()});
    // An orderly end: the relay sees its input close and leaves by itself.
    link_.close(1000);
    return view_.code();
}

}  // namespace

namespace {

std::string command_line(std::string_view command, const Target& t, const std::string& name) {
    // As it can be typed again anywhere: a morv that PATH does not find
    // (the build tree's, after `make demo`) is named by its path.
    std::string cmd = shell_word(own_command()) + " " + std::string(command);
    if (!t.ssh.empty()) cmd += " --ssh " + shell_word(t.ssh);
    for (const auto& o : t.ssh_options) cmd += " --ssh-option " + shell_word(o);
    if (!t.agent.empty()) cmd += " --agent " + shell_word(t.agent);
    return cmd + " " + name;
}

}  // namespace

std::string attach_command(const Target& t, const std::string& name) { return command_line("attach", t, name); }
std::string log_command(const Target& t, const std::string& name) { return command_line("log", t, name); }
std::string new_command(const Target& t, const std::string& name) { return command_line("new", t, name); }
std::string watch_command(const Target& t, const std::string& name) { return command_line("attach --watch", t, name); }

std::string current_directory() {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return {};
    const char* pwd = std::getenv("PWD");
    struct stat a {}, b {};
    if (pwd && pwd[0] == '/' && ::stat(pwd, &a) == 0 && ::stat(buf, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        return pwd;
    return buf;
}

int run_attach(const AttachOptions& opts) {
    Terminal term;
    Attacher a(opts, term);
    return a.run();
}

}  // namespace morv::cli
