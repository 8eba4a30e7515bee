// `morv attach`: a session of the agent shown on this terminal. Attacher is
// what such a session adds to the view's loop (ShownSession) and what it
// does with what its session link hands up (SessionLink::Handler), through
// its phases: Connecting (the link is up, its attach not answered), Attached,
// Detaching (asked to leave, waiting for the agent's word), Down (the link is
// lost and is tried again). Its parts each have a room of their own: the
// link (morv/agent_link/session_link.h), the first replay and the history
// above the screen (replay.h), keeping a slow terminal close to the stream
// (morv/view/catch_up.h) and a window whose size is not the session's
// (morv/view/crop.h); here is how they meet.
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
#include "morv/attach/replay.h"
#include "morv/read/history.h"
#include "morv/read/render.h"
#include "morv/tty/programs.h"
#include "morv/tty/screen.h"
#include "morv/tty/terminal.h"
#include "morv/tty/failure.h"
#include "morv/tty/text.h"
#include "morv/view/catch_up.h"
#include "morv/view/crop.h"
#include "morv/view/session_view.h"
#include "morv/view/typing_echo.h"

namespace morv::attach {

namespace {

// A terminal this far behind may be jumped at any moment (by typing into it):
// the picture then keeps within this much of the stream, so that the jump is
// drawn at once rather than after reading megabytes.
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
// Where the history cache keeps how far this user's terminal got.
read::SessionKey history_key(const AttachOptions& o) {
    const char* dir = std::getenv("MORV_AGENT_DIR");
    return {o.target.ssh, o.target.ssh.empty() && dir ? dir : "", o.name};
}

enum class Phase { Connecting, Attached, Detaching, Down };
// This client's own requests whose answers it waits for.
enum Tag : int { kResize, kDetach, kQuiet, kMeasure };


class Attacher : public view::ShownSession, private link::SessionLink::Handler {
public:
    Attacher(const AttachOptions& o, tty::Terminal& term);

    int run();

    // What a session of the agent adds to the view's loop.
    bool wants_keys() const override;
    void on_keys(std::string_view keys) override;
    void type(std::string_view keys) override;
    void on_signal(int sig) override;
    void plan(view::Round& round) override;
    void on_ready(const view::Round& round) override;
    void flush() override;
    // Output queued for the picture is read once nothing has happened for a
    // moment: during bulk output it then reads large pieces, which it skips
    // through fastest.
    bool idle_work_waiting() const override { return model_.queued() > 0; }
    void idle_work() override { model_.flush(); }
    void after_round() override;

private:
    // What the session link hands up. Every attach asks for this
    // terminal's size, the first for the end of the log only; a missing
    // session is created, and `morv new` replaces an ended one.
    std::string attach_request(link::AttachRequest req) override;
    bool attached(const link::Frame& reply) override;
    void attach_refused(const link::Frame& reply) override;
    void reply(const link::Frame& f, int tag) override;
    // Output goes to the first replay, or to the picture and the terminal.
    void output(std::string_view bytes, std::uint64_t offset) override;
    void skipped(std::uint64_t from, std::uint64_t to) override;
    // State (the session's size, its end), its ending, pane calls.
    void pushed(const link::Frame& f) override;
    // The notice on the bottom row while the link is tried again.
    void down() override;
    void failed(std::string why) override { view_.fail(why); }
    // Said on the bottom row once the session shows (at once if it does).
    void notice(std::string_view line) override {
        link_notice_ = line;
        if (painted_) show_link_notice();
    }
    void show_link_notice() {
        show_notice(link_notice_);
        notice_shown_ = false;
        link_notice_.clear();
    }
    bool listening() const override { return !view_.done(); }

    std::string attach_text(link::AttachRequest req, bool create);
    void on_attached(const link::Frame& f);
    void start_detach();
    void check_exit();
    void nudge_redraw();
    void end_replay();
    void show_notice(std::string_view line);
    // The data of one frame, at stream offset at, for the picture and the terminal.
    void take_output(std::string_view bytes, std::uint64_t at, bool skipped);
    // The stream goes through to the terminal as it comes: guesses of the
    // echo of typing may be drawn over it.
    bool passing_through() const {
        return painted_ && !replay_.running() && !window_.active() && !catch_up_.active() && phase_ == Phase::Attached;
    }
    // The terminal is jumped to the current screen (morv/view/catch_up.h);
    // a window morv draws itself has no stream to skip, only a drawing to
    // cut short.
    void jump_to_screen(std::uint64_t at, std::size_t n);
    std::string jump_line(std::uint64_t first, std::uint64_t missed) const;
    // A terminal a second behind is jumped, also when no more output comes.
    void keep_up();
    void screen_out(std::string_view bytes) { view_.show(bytes); }

    // A window whose size is not the session's (morv/view/crop.h).
    void session_size_from(const link::Frame& f);
    // After either size changed: the picture follows the session, and the
    // window goes over to being drawn, or back to the stream. True when that
    // drew the whole window.
    bool fit_to_sizes();
    // Once the terminal shows the session: the window is drawn by morv if
    // the sizes differ (with_modes: the terminal still has the user's own
    // modes); false when the stream may be passed through.
    bool start_crop(bool with_modes);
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
    tty::Terminal& term_;
    tty::Screen model_;
    view::SessionView view_;
    link::SessionLink link_;  // after the view, whose timers it arms, as the parts below do
    // Typing's echo guessed on a slow link, drawn over the stream.
    view::TypingEcho echo_;
    Replay replay_;
    view::CatchUp catch_up_;
    view::CroppedWindow window_;
    Phase phase_ = Phase::Connecting;
    bool entered_ = false;  // the first attach was answered: the terminal is the session's
    bool skip_next_ = false;  // the agent moved this client past output it never sent
    bool exited_ = false;
    int exit_status_ = 0;
    std::uint64_t exit_size_ = 0;
    bool rest_lost_ = false;  // an ended program's last output stopped coming short of exit_size_
    bool painted_ = false;      // the user's terminal shows the session
    bool notice_shown_ = false;  // a notice covers the bottom row of the session's screen
    std::string link_notice_;    // how the link goes, to be said once the session shows
    bool tried_create_ = false;  // asked for a new session after "no such session"
    bool found_ended_ = false;   // the session had ended before this attach
    std::uint64_t last_data_ = 0;  // when output last came
    std::uint64_t base_ = 0;  // the oldest offset in the session's log, as the last attach reply said
    unsigned crash_words_at_ = ~0u;  // the picture's mode count when the crash words were last set
    // The deadlines, each a timer of the view's loop.
    view::Timers::Id detach_grace_;  // a detach the agent does not confirm is left anyway
    view::Timers::Id replay_quiet_;  // history that stops coming is all there is
    view::Timers::Id exit_quiet_;    // the rest of an ended program's output stops coming
    view::Timers::Id behind_;        // the terminal falls a second behind without more output coming
    CreationEnvironment env_;  // what a session created by this client gets
};

Attacher::Attacher(const AttachOptions& o, tty::Terminal& term)
    : o_(o),
      term_(term),
      model_(term.size() ? term.size()->rows : 24, term.size() ? term.size()->cols : 80),
      view_(kScreenBacklog, o.detach_key),
      link_(link::SessionLinkOptions{.target = o.target, .name = o.name, .input = !o.watch, .ask_local = false},
            view_.timers(), *this),
      echo_(o.predict, view_, model_, [this] { link_.request(link::hello_request(), kMeasure); }),
      replay_(o.history, history_key(o)),
      catch_up_(
          model_, view_, [this] { return link_.position(); },
          [this](std::uint64_t first, std::uint64_t missed) { return jump_line(first, missed); }),
      window_(model_, view_, [this] { return window_size(); }) {
    view::Timers& t = view_.timers();
    detach_grace_ = t.add("detach grace", [this] {
        if (phase_ == Phase::Detaching) detached();
    });
    replay_quiet_ = t.add("replay quiet", [this] {
        if (phase_ != Phase::Attached || !replay_.running()) return;
        end_replay();
        if (exited_) check_exit();
    });
    behind_ = t.add("terminal behind", [this] {
        if (!catch_up_.active()) keep_up();
    });
    exit_quiet_ = t.add("exit quiet", [this] {
        if (phase_ != Phase::Attached || !exited_) return;
        rest_lost_ = true;
        check_exit();
    });
}

std::string Attacher::attach_request(link::AttachRequest req) {
    phase_ = Phase::Connecting;
    // A session that is there is joined as it is; only a missing one is
    // created, so an ended session keeps its output until the user asks.
    return attach_text(req, false);
}

std::string Attacher::attach_text(link::AttachRequest req, bool create) {
    req.name = o_.name;
    req.watch = o_.watch;
    if (auto ws = term_.size()) {
        req.cols = ws->cols;
        req.rows = ws->rows;
    }
    std::string dir;
    // Once attached, exactly where this client stopped ("since"); never
    // "new", which would start a fresh session if the old one has gone.
    if (!req.since) {
        const auto ws = term_.size();
        req.tail = replay_.tail(ws ? ws->rows : 0, ws ? ws->cols : 0);
    }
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
    return link::attach_request(req);
}

void Attacher::down() {
    screen_out(echo_.forget());
    if (catch_up_.active()) catch_up_.end();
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
    if (replay_.running()) {
        view_.timers().after(replay_quiet_, kReplayQuietMs);
        replay_.feed(bytes, at, model_);
        if (link_.position() >= replay_.end()) end_replay();
    } else {
        take_output(bytes, at, std::exchange(skip_next_, false));
    }
    if (exited_) check_exit();
}

void Attacher::pushed(const link::Frame& f) {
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

bool Attacher::attached(const link::Frame& f) {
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

void Attacher::attach_refused(const link::Frame& f) {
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

void Attacher::reply(const link::Frame&, int tag) {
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

void Attacher::on_attached(const link::Frame& f) {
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
        replay_.begin(f, model_);
        // A checkpoint that starts the history was drawn for a terminal of
        // its own size; it is read at that size, and the picture then takes
        // the session's.
        int ck_cols = static_cast<int>(f.num("ckCols")), ck_rows = static_cast<int>(f.num("ckRows"));
        session_size_from(f);
        if (f.num("ckLen") > 0 && pos == base_ && ck_cols > 0 && ck_rows > 0)
            model_.resize(ck_rows, ck_cols);
        else
            window_.fit_picture();
        last_data_ = now_ms();
        view_.timers().after(replay_quiet_, kReplayQuietMs);
        if (pos >= replay_.end()) end_replay();
        // A session that was already there: a full-screen program is asked
        // to paint itself again, at this terminal's size.
        if (!o_.watch && !exited_ && f.num("size") > 0) nudge_redraw();
    } else if (painted_) {
        // The notice goes, and the screen is the session's again; what it
        // missed meanwhile follows as it came. (A link lost during the first
        // history simply goes on with it.)
        session_size_from(f);
        if (!fit_to_sizes()) window_.redraw_whole();
        notice_shown_ = false;
    }
    // A link lost during the first history goes on with it, waiting again
    // for the rest.
    if (replay_.running()) view_.timers().at(replay_quiet_, last_data_ + kReplayQuietMs);
    if (exited_) check_exit();
}

void Attacher::take_output(std::string_view bytes, std::uint64_t at, bool skipped) {
    if (window_.active()) return window_.output(bytes);
    // The cells guessed at are the picture's again before the real output
    // reaches them: it goes through untouched, and nothing guessed ever
    // scrolls into the terminal's history.
    if (passing_through()) echo_.before_output();
    model_.feed(bytes);
    if (catch_up_.active()) return catch_up_.output(bytes.size());
    // After a skip the bytes do not follow what the terminal has; behind by
    // too much, it would show them long after they came.
    const std::uint64_t behind = view_.screen_behind_ms(now_ms());
    if (skipped || behind > view::kJumpMs) return jump_to_screen(at, bytes.size());
    // A terminal this far behind may be jumped at any moment (by typing into
    // it): the picture then keeps close to the stream, so that the jump is
    // drawn at once rather than after reading megabytes.
    if (behind > view::kTypedJumpMs / 2 && model_.queued() >= kPictureLag) model_.flush();
    view_.show_stream(bytes, at);
    echo_.after_output(link_.given());
}

void Attacher::jump_to_screen(std::uint64_t at, std::size_t n) {
    if (!window_.active()) return catch_up_.jump(at, n, [this] { return echo_.forget(); });
    view_.drop_screen();
    screen_out("\x18\x1b[0m");  // a drawing cut short may end inside a sequence
    window_.redraw_whole();
}

void Attacher::keep_up() {
    if (!painted_ || replay_.running() || view_.done() || view_.screen_idle()) return;
    // A burst that has all come may still take the terminal long to show:
    // it is jumped over too, once the terminal is a second behind.
    const std::uint64_t behind = view_.screen_behind_ms(now_ms());
    if (behind > view::kJumpMs) return jump_to_screen(link_.position(), 0);
    view_.timers().after(behind_, view::kJumpMs - behind + 1);
}

// ---- a window whose size is not the session's ----

void Attacher::session_size_from(const link::Frame& f) {
    if (f.op() == op::kState && f.num("cols", -1) >= 0) window_.sizes_told();
    window_.session_size(f.num("rows"), f.num("cols"));
}

bool Attacher::fit_to_sizes() {
    // The history is read at the size it has; its end draws the window.
    if (!painted_ || replay_.running() || view_.done()) return false;
    // While this window's own resizes are on their way, the sizes they pass
    // through (a redraw is asked for with a row less, then the right size)
    // would only come and go.
    const bool settled = !resize_pending();
    if (settled) window_.fit_picture();
    const bool same = !window_.differs();
    if (!window_.active()) return same || !settled ? false : start_crop(false);
    if (same && settled) {
        // The stream fits again: drawn whole once, then passed through.
        window_.leave();
        return true;
    }
    window_.changed();
    return false;
}

bool Attacher::start_crop(bool with_modes) {
    if (!window_.differs()) return false;
    if (catch_up_.active()) catch_up_.end();
    screen_out(echo_.forget());
    window_.start(with_modes);
    return true;
}

std::string Attacher::jump_line(std::uint64_t first, std::uint64_t missed) const {
    return "[morv: " + std::to_string(missed) + " bytes not shown; " + log_command(o_.target, o_.name) +
           " --since " + std::to_string(first) + "]";
}

void Attacher::end_replay() {
    painted_ = true;
    window_.fit_picture();
    screen_out(replay_.finish(model_, window_size().first));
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
    if (!link_notice_.empty()) show_link_notice();
}

void Attacher::nudge_redraw() {
    auto ws = term_.size();
    if (!ws || ws->rows < 2) return;
    link_.request(link::resize_request(ws->cols, ws->rows - 1), kResize);
    link_.request(link::resize_request(ws->cols, ws->rows), kResize);
}

void Attacher::check_exit() {
    if (!exited_ || view_.done() || replay_.running()) return;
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
        const bool into_flood = painted_ && !catch_up_.active() && view_.screen_behind_ms(now_ms()) > view::kTypedJumpMs;
        if (view_.read_detach_key(keys, [&](std::string_view typed) { type(typed); })) return start_detach();
        if (into_flood) {
            // The keys go out first: the program need not wait while the
            // screen is drawn. (A window morv draws itself has no stream to
            // hold back, only a drawing to cut short.)
            flush();
            if (phase_ == Phase::Attached) window_.active() ? jump_to_screen(link_.position(), 0) : catch_up_.start([this] { return echo_.forget(); });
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
    if (window_.active()) keys = moved = window_.crop().to_session(keys);
    if (link_.type(keys) && passing_through()) echo_.typed(keys, link_.typed_end());
}

void Attacher::on_signal(int sig) {
    switch (sig) {
        case SIGWINCH:
            // The guesses were drawn for the size the picture has.
            screen_out(echo_.forget());
            if (auto ws = term_.size()) {
                if (phase_ == Phase::Attached && !o_.watch) {
                    link_.request(link::resize_request(ws->cols, ws->rows), kResize);
                    // An agent that does not say the session's size: it is this window's now.
                    window_.resized(ws->rows, ws->cols);
                }
                if (catch_up_.active()) catch_up_.redraw();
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
    const int rows = window_.active() ? window_size().first : model_.rows();
    screen_out(view::over_bottom_row(rows, line));
    // The next output takes the row back.
    if (window_.active()) window_.crop().cover_row(rows - 1);
}

void Attacher::plan(view::Round& round) { link_.plan(round); }

void Attacher::on_ready(const view::Round& round) { link_.on_ready(round); }

void Attacher::flush() {
    link_.flush();
    // Before the screen's queue goes out: guesses drawn with the output they
    // follow, and the agent's word that the program has the keys.
    if (!passing_through()) return;
    if (auto given = link_.given()) echo_.acknowledged(*given);
    echo_.draw();
}

void Attacher::after_round() {
    if (catch_up_.active() && !view_.done())
        catch_up_.round();
    else
        keep_up();
    window_.after_round();
    if (passing_through()) echo_.after_round();
    if (painted_) view::follow_modes_for_crash(model_, crash_words_at_);
}

int Attacher::run() {
    link_.start();
    if (!view_.done()) view_.run(*this);
    // A notice still on the bottom row (giving up a reconnect) goes first:
    // the screen is the session's again. The last output goes out as it
    // came, still in raw mode, and then whatever the program turned on is
    // turned off again.
    screen_out(echo_.forget());
    if (catch_up_.active()) catch_up_.end();
    if (painted_ && notice_shown_) window_.redraw_whole();
    window_.finish();
    if (painted_) screen_out(model_.undo());
    view_.write_last_output();
    term_.restore();
    view_.print_closing_line(!painted_ || model_.cursor().second == (window_.active() ? window_.crop().offset().left : 0));
    // How far this terminal got, for the history of the next fresh attach.
    if (painted_) replay_.store(link_.position(), model_.alternate());
    // An orderly end: the relay sees its input close and leaves by itself.
    link_.close(1000);
    return view_.code();
}

}  // namespace

namespace {

std::string command_line(std::string_view command, const link::Target& t, const std::string& name) {
    // As it can be typed again anywhere: a morv that PATH does not find
    // (the build tree's, after `make demo`) is named by its path.
    std::string cmd = tty::shell_word(tty::own_command()) + " " + std::string(command);
    if (!t.ssh.empty()) cmd += " --ssh " + tty::shell_word(t.ssh);
    for (const auto& o : t.ssh_options) cmd += " --ssh-option " + tty::shell_word(o);
    if (!t.agent.empty()) cmd += " --agent " + tty::shell_word(t.agent);
    return cmd + " " + name;
}

}  // namespace

std::string attach_command(const link::Target& t, const std::string& name) { return command_line("attach", t, name); }
std::string log_command(const link::Target& t, const std::string& name) { return command_line("log", t, name); }
std::string new_command(const link::Target& t, const std::string& name) { return command_line("new", t, name); }
std::string watch_command(const link::Target& t, const std::string& name) { return command_line("attach --watch", t, name); }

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
    tty::Terminal term;
    Attacher a(opts, term);
    return a.run();
}

}  // namespace morv::attach
