#include "morv/hold/hold.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/base/files.h"
#include "common/base/spawn.h"
#include "common/shell/shell_hooks.h"
#include "common/wire/frame.h"
#include "morv/hold/plain_marks.h"
#include "morv/read/history.h"
#include "morv/read/render.h"
#include "morv/tty/failure.h"
#include "morv/tty/programs.h"
#include "morv/tty/screen.h"
#include "morv/tty/terminal.h"
#include "morv/tty/text.h"
#include "morv/view/session_view.h"

namespace morv::hold {

namespace {

// Output read from the program but not yet on the screen. Kept small: what
// is read is gone from the terminal, and if this morv dies the helper can
// only give back what it drains after that.
constexpr std::size_t kScreenBacklog = 65536;
// Typing the program has not read yet beyond this stops reading the keyboard.
constexpr std::size_t kKeyBacklog = 1048576;
// After the terminal closes, the helper's exit watch reports the status
// within moments; a program that closed its terminal but runs on is not
// waited for longer than this.
constexpr int kExitWaitMs = 3000;

// A program on a new pseudo-terminal that waits, before it starts, until the
// helper keeps its master: so the helper watches its pid from the start and
// sees its exit status whatever happens to this morv.
struct Parked {
    pid_t pid = -1;
    UniqueFd master;
    UniqueFd go;  // one byte starts the program; closing it ends it unstarted
};

std::vector<std::string> program_or_shell(const std::vector<std::string>& argv) {
    if (!argv.empty()) return argv;
    const char* shell = std::getenv("SHELL");
    return {shell && *shell ? shell : "/bin/sh"};
}

// How the program starts: its words, its environment (empty: morv's own),
// and for a shell with morv's hooks the pipe holding its key, which it
// reads on kShellKeyFd.
struct ProgramStart {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    UniqueFd key_read;
    std::string key;
};

// The default shell starts with morv's hooks, as the shells of the agent's
// sessions do, from start-up files in the helper's private directory: it
// writes the prompt and command marks, which a terminal that knows them
// uses. MORV_SHELL_HOOKS=0 starts it without them; so does anything that
// stands in the way of the files or the key.
ProgramStart program_start(const HoldOptions& o) {
    ProgramStart p;
    p.argv = program_or_shell(o.argv);
    const char* wanted = std::getenv("MORV_SHELL_HOOKS");
    const HookKind kind = hook_kind_of(p.argv[0]);
    if (!o.argv.empty() || (wanted && std::string_view(wanted) == "0") || kind == HookKind::none) return p;
    const std::string dir = helper_dir(o.place.socket) + "shell";
    const auto key = new_shell_key();
    int pipe_ends[2];
    if (key.empty() || !install_hook_files(dir) || ::pipe2(pipe_ends, O_CLOEXEC) != 0) return p;
    UniqueFd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
    const std::string line = std::string(key.view()) + "\n";
    if (!write_all(write_end.get(), line.data(), line.size())) return p;
    const HookedStart h = hooked_start(kind, dir);
    p.argv.insert(p.argv.end(), h.args.begin(), h.args.end());
    if (!h.swap_name.empty()) {
        // The start-up file puts back what the variable said before.
        const std::string name = h.swap_name + "=", saved = "MORV_USER_" + h.swap_name + "=";
        for (char** e = environ; *e; ++e) {
            const std::string_view item(*e);
            if (item.starts_with(saved)) continue;
            if (item.starts_with(name)) {
                p.env.push_back(saved + std::string(item.substr(name.size())));
                continue;
            }
            p.env.emplace_back(item);
        }
        p.env.push_back(name + h.swap_value);
    }
    p.key_read = std::move(read_end);
    p.key = std::string(key.view());
    return p;
}

// What the program's child does before exec, with only async-signal-safe
// calls: it takes the new terminal as its controlling terminal and its
// standard streams, then waits for the go.
struct ParkedStart {
    const char* slave;
    winsize size;
    bool sized;
    int go;
    int go_writer;  // this morv's end, which the fork copied into the child too
};

int take_terminal_and_wait(void* arg) {
    const auto& start = *static_cast<const ParkedStart*>(arg);
    int s = ::open(start.slave, O_RDWR);
    if (s < 0) return errno;
    ::ioctl(s, TIOCSCTTY, 0);
    if (start.sized) ::ioctl(s, TIOCSWINSZ, &start.size);
    // Without this the child keeps the pipe open itself and never sees the
    // end of a refused hold: it would wait for ever, unstarted.
    ::close(start.go_writer);
    char b = 0;
    ssize_t n;
    do {
        n = ::read(start.go, &b, 1);
    } while (n < 0 && errno == EINTR);
    // A closed go: the hold was refused, and the program never starts.
    if (n != 1) return ECANCELED;
    for (int i = 0; i < 3; ++i) ::dup2(s, i);
    if (s > 2) ::close(s);
    return 0;
}

Parked park_program(const ProgramStart& how, std::optional<tty::WindowSize> size) {
    const std::vector<std::string>& program = how.argv;
    Parked p;
    p.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.master || ::grantpt(p.master.get()) != 0 || ::unlockpt(p.master.get()) != 0)
        throw tty::Failure(std::string("cannot open a pseudo-terminal for ") + program[0] + ": " + std::strerror(errno));
    char slave[128];
    if (::ptsname_r(p.master.get(), slave, sizeof slave) != 0)
        throw tty::Failure(std::string("cannot name the pseudo-terminal for ") + program[0] + ": " + std::strerror(errno));
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        throw tty::Failure(std::string("cannot start ") + program[0] + ": " + std::strerror(errno));
    UniqueFd go_r(go[0]), go_w(go[1]);

    std::vector<std::string> args = program;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = how.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ParkedStart start{slave, {}, size.has_value(), go_r.get(), go_w.get()};
    if (size) {
        start.size.ws_row = static_cast<unsigned short>(size->rows);
        start.size.ws_col = static_cast<unsigned short>(size->cols);
    }
    // Not this morv's child, so the system reaps it when it ends, whoever
    // holds it by then; its own session, with the new terminal as its
    // controlling terminal. It runs only after the go, so a failed exec is
    // said on that terminal.
    SpawnPlan plan;
    plan.argv = argv.data();
    plan.search_path = true;
    plan.detach = true;
    plan.new_session = true;
    plan.close_others = true;
    if (!env.empty()) plan.envp = envp.data();
    if (how.key_read) {
        plan.pass_fd = how.key_read.get();
        plan.pass_as = kShellKeyFd;
    }
    plan.prepare = take_terminal_and_wait;
    plan.prepare_arg = &start;
    plan.wait_for_exec = false;
    plan.say_prefix = "morv: ";
    Spawned started = spawn(plan);
    if (!started.ok()) throw tty::Failure(tty::cannot_run(program[0], started));
    p.pid = started.pid;
    p.go = std::move(go_w);
    return p;
}

// A picture is a screenful with its pen and modes; anything much larger is
// not one of ours.
constexpr std::size_t kMaxPicture = 4u << 20;

std::string read_file_if_any(const std::string& path) {
    std::string out;
    UniqueFd fd(open_cloexec(path.c_str(), O_RDONLY | O_NOFOLLOW));
    if (!fd) return out;
    char buf[65536];
    while (out.size() < kMaxPicture) {
        ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); });
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out.size() < kMaxPicture ? out : std::string();
}

std::string picture_path(const HoldOptions& o) { return held_picture_path(o.place.socket, o.name); }

// The key a hooked shell's marks carry, as the morv that started it kept it;
// empty when there is none.
std::string kept_key(const std::string& path) {
    std::string text = read_file_if_any(path);
    if (text.size() != kShellKeyLength + 1 || text.back() != '\n') return {};
    text.pop_back();
    return text;
}
std::string key_path(const HoldOptions& o) { return held_key_path(o.place.socket, o.name); }

class Holder : public view::ShownSession {
public:
    Holder(const HoldOptions& o, tty::Terminal& term)
        : o_(o),
          term_(term),
          view_(kScreenBacklog, o.detach_key),
          model_(term.size() ? term.size()->rows : 24, term.size() ? term.size()->cols : 80) {}
    ~Holder() override { restore_master(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    int run();

    // What a session kept by the helper adds to the view's loop.
    bool wants_keys() const override { return keys_.pending() < kKeyBacklog; }
    void on_keys(std::string_view keys) override;
    void type(std::string_view keys) override { buf_append(keys_, keys.data(), keys.size()); }
    void on_signal(int sig) override;
    void plan(view::Round& round) override;
    void on_ready(const view::Round& round) override;
    void flush() override;
    bool idle_work_waiting() const override { return model_.queued() > 0; }
    void idle_work() override { model_.flush(); }
    void after_round() override;

private:
    // The program's output, to the screen and into the picture.
    void show(std::string_view bytes) {
        const std::string plain = marks_.pass(bytes);
        view_.show(plain);
        model_.feed(plain);
    }
    // A reclaim draws the picture the last morv left, with what was drained
    // since, the program's modes included.
    void show_reclaimed();
    void keep_picture();
    void show_held();
    void take_session();
    bool start_program();
    void use_master(UniqueFd master);
    void restore_master();
    bool rejoin();
    void apply_size(bool nudge);
    void check_helper();
    void read_master();
    void finish_program();
    void detach();

    const HoldOptions& o_;
    tty::Terminal& term_;
    view::SessionView view_;
    // The helper that keeps the session while this morv shows it; none after
    // it went away and no helper could be had again.
    std::optional<HelperConnection> helper_;
    UniqueFd master_;
    int master_flags_ = -1;  // as the master was before this morv made it non-blocking
    pid_t pid_ = 0;
    std::string pending_output_;  // drained bytes of a reclaim, shown first
    bool drain_cut_ = false;      // ... which lost their start to a trim
    bool reclaimed_ = false;
    ByteQueue keys_;
    bool program_ended_ = false;
    // this round's
    view::Round::Slot from_program_ = view::Round::kNone, to_program_ = view::Round::kNone,
                      helper_slot_ = view::Round::kNone;
    // The session's terminal as shown here: what to turn off on the way out,
    // and the picture left for the next reclaim.
    tty::Screen model_;
    unsigned crash_words_at_ = ~0u;
    // The shell's marks, shown without their key.
    PlainMarks marks_;
};

// What a mark's first bytes held back at the end of the output are: output.
void Holder::show_held() {
    const std::string rest = marks_.flush();
    view_.show(rest);
    model_.feed(rest);
}

void Holder::take_session() {
    // A second round only when another morv held the name first, between
    // this one looking and holding: its program is the session then.
    for (int round = 0; round < 2; ++round) {
        if (auto entry = helper_->find(o_.name)) {
            // Two readers of one terminal would each get part of its output.
            if (entry->held) throw tty::Failure(o_.name + " is held by another client of the helper");
            if (auto r = helper_->reclaim(o_.name)) {
                pid_ = r->pid;
                // A drain file trimmed at its front no longer starts where
                // the last morv let the session go.
                drain_cut_ = entry->drained > static_cast<std::int64_t>(r->drained.size());
                pending_output_ = std::move(r->drained);
                marks_ = PlainMarks(kept_key(key_path(o_)));
                reclaimed_ = true;
                use_master(std::move(r->master));
                return;
            }
        }
        if (start_program()) return;
    }
    throw tty::Failure(o_.name + " is being started and ended by other clients of the helper");
}

bool Holder::start_program() {
    ProgramStart how = program_start(o_);
    Parked p = park_program(how, term_.size());
    // A refused hold closes the go pipe with p, and the program ends unstarted.
    if (!helper_->hold_new(o_.name, p.pid, p.master.get())) return false;
    char go = 'g';
    if (retry_eintr([&] { return ::write(p.go.get(), &go, 1); }) != 1)
        throw tty::Failure(std::string("cannot start the program: ") + std::strerror(errno));
    pid_ = p.pid;
    use_master(std::move(p.master));
    // Kept for a later reader of the session's marks, private like the
    // picture beside it; a shell without hooks has none.
    replace_whole(key_path(o_), how.key.empty() ? std::string() : how.key + "\n");
    marks_ = PlainMarks(how.key);
    return true;
}

void Holder::use_master(UniqueFd master) {
    // The flag belongs to the terminal's open file, which the helper shares:
    // it is put back before this morv lets the session go.
    int flags = ::fcntl(master.get(), F_GETFL);
    if (master_flags_ < 0) master_flags_ = flags & O_NONBLOCK;
    if (flags >= 0) ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK);
    master_ = std::move(master);
}

void Holder::restore_master() {
    if (!master_ || master_flags_ < 0) return;
    int flags = ::fcntl(master_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(master_.get(), F_SETFL, (flags & ~O_NONBLOCK) | master_flags_);
}

// The helper's connection ended under a live session: a newer helper has
// taken the sessions over (and drains this one since the old helper left), or
// the helper died. Reading the terminal waits until the session is back at a
// helper, so no byte is read by two.
bool Holder::rejoin() {
    helper_.reset();
    try {
        helper_ = reach_helper(o_.place);
        if (auto r = helper_->reclaim(o_.name)) {
            pid_ = r->pid;
            show(r->drained);
            use_master(std::move(r->master));
        } else {
            helper_->hold(o_.name, pid_, master_.get());
        }
        return true;
    } catch (const std::exception& e) {
        helper_.reset();
        view_.show_line("[morv: no helper keeps " + o_.name + " now (" + e.what() + "); it ends with this morv]");
        return false;
    }
}

void Holder::apply_size(bool nudge) {
    auto size = term_.size();
    if (!size) return;
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(size->cols);
    // A program that was already running is made to paint itself again by
    // a change of size, even when the size is what it was.
    if (nudge && size->rows >= 2) {
        ws.ws_row = static_cast<unsigned short>(size->rows - 1);
        ::ioctl(master_.get(), TIOCSWINSZ, &ws);
    }
    ws.ws_row = static_cast<unsigned short>(size->rows);
    ::ioctl(master_.get(), TIOCSWINSZ, &ws);
}

// The picture is where the terminal stood when the last morv let the
// session go, and turned the program's modes off on its way out. The drained
// bytes are read into it, never shown as they came: they may hold the
// program's terminal queries, which the user's terminal would answer into
// the session as if typed. What they printed on the normal screen is written
// as history, each line once, above the screen that is then drawn with the
// program's modes, as a fresh attach does.
void Holder::show_reclaimed() {
    std::string picture = read_file_if_any(picture_path(o_));
    ::unlink(picture_path(o_).c_str());
    model_.feed(picture);
    model_.flush();
    const std::size_t most = o_.history.value_or(read::kDefaultHistoryLines);
    read::TextRenderer text(0, model_.alternate());
    // The drained bytes go on with the line the cursor was on.
    if (most > 0 && !model_.alternate() && !drain_cut_) text.continue_line(model_.text_before_cursor());
    if (most > 0) text.feed(pending_output_);
    model_.feed(pending_output_);
    model_.flush();
    pending_output_.clear();
    if (!model_.alternate() && most > 0) {
        const std::size_t below = read::unfinished_row(text.current(), model_.cursor().first, model_.cols());
        std::vector<read::TextLine> lines = read::history_above(text.take_lines(), model_.text(), model_.cols(), most, below);
        if (!lines.empty()) view_.show(read::history_bytes(lines, model_.rows()));
    }
    view_.show(model_.paint(true));
}

// Only the picture of a session that goes on is kept; it is private like the
// drain file beside it.
void Holder::keep_picture() {
    std::string path = picture_path(o_);
    if (program_ended_ || !helper_) {
        ::unlink(path.c_str());
        if (program_ended_) ::unlink(key_path(o_).c_str());
        return;
    }
    std::string picture = model_.paint(true);
    std::string fresh = path + ".tmp";
    UniqueFd fd(open_cloexec(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
    if (fd && write_all(fd.get(), picture.data(), picture.size()) && ::rename(fresh.c_str(), path.c_str()) == 0) return;
    ::unlink(fresh.c_str());
}

void Holder::after_round() { view::follow_modes_for_crash(model_, crash_words_at_); }

void Holder::on_signal(int sig) {
    if (sig == SIGWINCH) {
        if (auto ws = term_.size()) model_.resize(ws->rows, ws->cols);
        return apply_size(false);
    }
    // The terminal has gone (SIGHUP) or this morv is told to end: the
    // session goes back to the helper, as with the detach key.
    std::string rest = helper_ ? " still runs: " + hold_command(o_) : " ends with it";
    view_.finish(128 + sig, "[morv ended by a signal; " + o_.name + rest + "]");
}

void Holder::detach() {
    if (!helper_ && !rejoin()) {
        view_.show_line("[cannot detach: no helper would keep " + o_.name + "]");
        return;
    }
    view_.finish(0, "[detached from " + o_.name + ": " + hold_command(o_) + "]");
}

void Holder::on_keys(std::string_view keys) {
    if (view_.read_detach_key(keys, [&](std::string_view typed) { type(typed); })) detach();
}

// The helper sends nothing unasked, so anything readable on its connection
// means it has ended (or broken the protocol, which ends it too).
void Holder::check_helper() {
    char b;
    ssize_t n = retry_eintr([&] { return ::recv(helper_->socket(), &b, 1, MSG_PEEK | MSG_DONTWAIT); });
    if (n < 0 && errno == EAGAIN) return;
    rejoin();
}

void Holder::read_master() {
    // A helper that has handed its sessions over leaves moments before the
    // new one starts draining this terminal; a look right before each read
    // keeps this morv from reading in that moment.
    if (helper_) {
        pollfd h{helper_->socket(), POLLIN, 0};
        if (retry_eintr([&] { return ::poll(&h, 1, 0); }) > 0) return check_helper();
    }
    char buf[65536];
    ssize_t n = retry_eintr([&] { return ::read(master_.get(), buf, sizeof buf); });
    if (n > 0) return show(std::string_view(buf, static_cast<std::size_t>(n)));
    if (n < 0 && errno == EAGAIN) return;
    // End of file, or EIO once every process has closed the terminal.
    program_ended_ = true;
    view_.finish(0, "");
}

// The terminal has closed: the helper's exit watch has the status, or will
// in a moment. The session is then of no more use to anyone and is let go.
void Holder::finish_program() {
    int code = 0;
    std::string line = "[" + o_.name + " closed its terminal]";
    if (!helper_) return view_.set_ending(code, "[" + o_.name + " ended]");
    try {
        using Is = HelperConnection::ProgramEnd::Is;
        HelperConnection::ProgramEnd end = helper_->wait_exit(o_.name, kExitWaitMs);
        if (end.is == Is::unknown) {
            // An older helper: what its list says now.
            std::optional<HeldEntry> entry = helper_->find(o_.name);
            end = !entry ? HelperConnection::ProgramEnd{Is::gone}
                         : HelperConnection::ProgramEnd{entry->exited ? Is::exited : Is::running, entry->status};
        }
        if (end.is == Is::exited) {
            int status = shell_status(end.status);
            code = status <= 255 ? status : 1;
            line = "[" + o_.name + " exited with status " + std::to_string(status) + "]";
        }
        if (end.is == Is::gone) line = "[" + o_.name + " was ended]";
        if (end.is != Is::gone) helper_->release(o_.name);
    } catch (const std::exception& e) {
        line = "[" + o_.name + " ended; its status is not known: " + e.what() + "]";
    }
    view_.set_ending(code, line);
}

void Holder::plan(view::Round& round) {
    from_program_ = view_.screen_full() ? view::Round::kNone : round.watch(master_.get(), POLLIN);
    to_program_ = keys_.pending() > 0 ? round.watch(master_.get(), POLLOUT) : view::Round::kNone;
    helper_slot_ = helper_ ? round.watch(helper_->socket(), POLLIN) : view::Round::kNone;
}

// The helper first: once it has gone, the terminal is not read until the
// session is back at a helper. A rejoin may bring another master, so this
// round's look at the terminal no longer counts.
void Holder::on_ready(const view::Round& round) {
    if (helper_ && round.ready(helper_slot_))
        check_helper();
    else if (round.ready(from_program_))
        read_master();
}

// A terminal that has closed shows as a failed write here and as the end of
// output on the next read.
void Holder::flush() {
    if (keys_.pending() > 0 && !buf_flush(keys_, master_.get())) keys_.reset();
}

int Holder::run() {
    try {
        helper_ = reach_helper(o_.place);
        take_session();
    } catch (const std::exception& e) {
        tty::failure(e.what());
        return 1;
    }
    term_.enter();
    if (reclaimed_) {
        show_reclaimed();
    } else {
        ::unlink(picture_path(o_).c_str());  // a new program: an old picture is of another
    }
    apply_size(reclaimed_);
    view_.run(*this);
    // The last output goes out as it came, still in raw mode, and then
    // whatever the program turned on is turned off again, as attach does.
    show_held();
    keep_picture();
    view_.show(model_.undo());
    view_.write_last_output();
    restore_master();
    term_.restore();
    if (program_ended_) finish_program();
    view_.print_closing_line(model_.cursor().second == 0);
    // Closing the connection hands the session back; the helper drains it.
    helper_.reset();
    return view_.code();
}

}  // namespace

std::string helper_dir(std::string_view helper_socket) {
    return std::string(helper_socket.substr(0, helper_socket.rfind('/') + 1));
}

std::string held_picture_path(std::string_view helper_socket, std::string_view name) {
    return helper_dir(helper_socket).append(name).append(".screen");
}

std::string held_key_path(std::string_view helper_socket, std::string_view name) {
    return helper_dir(helper_socket).append(name).append(".key");
}

std::string hold_command(const HoldOptions& opts) {
    std::string cmd = tty::shell_word(tty::own_command()) + " hold";
    if (!opts.place.executable.empty()) cmd += " --helper " + tty::shell_quote(opts.place.executable);
    return cmd + " " + opts.name;
}

int run_hold(const HoldOptions& opts) {
    tty::Terminal term;
    Holder h(opts, term);
    return h.run();
}

}  // namespace morv::hold
