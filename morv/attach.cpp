#include "attach.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <poll.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/wire/frame.h"
#include "terminal.h"

namespace morv::cli {

namespace {

// Output waiting for the screen beyond this stops reading from the agent, so
// a stalled terminal holds the session's output back in the agent's log.
constexpr std::size_t kScreenBacklog = 524288;
// Typing waiting for the agent beyond this stops reading the keyboard.
constexpr std::size_t kLinkBacklog = 1048576;
constexpr std::uint64_t kFirstBackoffMs = 100;
constexpr std::uint64_t kMaxBackoffMs = 2000;
// An agent that does not confirm a detach in this time is left anyway.
constexpr std::uint64_t kDetachGraceMs = 2000;
// After the program has ended, the rest of its output is normally a known
// number of bytes; when the agent skipped some (its log was trimmed past this
// client), silence for this long ends the wait.
constexpr std::uint64_t kExitQuietMs = 1000;
constexpr unsigned char kCtrlC = 0x03;

enum class Phase { Connecting, Attached, Detaching, Down, Done };
enum class Expect { Hello, Attach, Resize, Detach };

bool plain_word(std::string_view w) {
    if (w.empty()) return false;
    return std::all_of(w.begin(), w.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::strchr("@%+=:,./_-~", c) != nullptr;
    });
}

std::string word(std::string_view w) { return plain_word(w) ? std::string(w) : shell_quote(w); }

class Attacher {
public:
    Attacher(const AttachOptions& o, Terminal& term) : o_(o), term_(term) {}

    int run();

private:
    void connect();
    void lose_link();
    void drop_link(int grace_ms);
    void send(std::string_view text, std::optional<Expect> e);
    void on_frame(const Frame& f);
    void on_reply(const Frame& f, Expect e);
    void on_attached(const Frame& f);
    void on_keys(const char* bytes, std::size_t n);
    void on_signal(int sig);
    void start_detach();
    void check_exit();
    void nudge_redraw();
    void show_line(std::string_view line);
    void screen_out(const char* bytes, std::size_t n);
    void read_link();
    void finish(int code, std::string line, bool error = false);
    void detached() { finish(0, "[detached from " + o_.name + ": " + attach_command(o_.target, o_.name) + "]"); }
    void give_up() {
        finish(1, "morv: gave up reconnecting; " + o_.name + " may still run: " + attach_command(o_.target, o_.name),
               true);
    }
    bool reconnecting() const { return ever_attached_ && (phase_ == Phase::Down || phase_ == Phase::Connecting); }

    const AttachOptions& o_;
    Terminal& term_;
    Phase phase_ = Phase::Connecting;
    std::optional<Link> link_;
    unsigned link_gen_ = 0;
    FrameDecoder decoder_;
    ByteQueue to_link_;
    ByteQueue screen_;
    std::deque<Expect> expects_;
    bool ever_attached_ = false;
    bool stdin_open_ = true;
    std::uint64_t pos_ = 0;  // stream offset of the next byte this client is to receive
    bool exited_ = false;
    int exit_status_ = 0;
    std::uint64_t exit_size_ = 0;
    std::uint64_t exit_deadline_ = 0;
    std::uint64_t detach_deadline_ = 0;
    std::uint64_t backoff_ms_ = kFirstBackoffMs;
    std::uint64_t next_attempt_ = 0;
    char last_screen_byte_ = '\n';
    int code_ = 0;
    std::string line_;
    bool line_is_error_ = false;
};

void Attacher::send(std::string_view text, std::optional<Expect> e) {
    if (!link_) return;
    queue_text(to_link_, text);
    if (e) expects_.push_back(*e);
}

void Attacher::connect() {
    auto opened = Link::open(o_.target);
    if (auto* err = std::get_if<std::string>(&opened)) {
        if (!ever_attached_) return finish(1, "morv: " + *err, true);
        phase_ = Phase::Connecting;
        return lose_link();
    }
    link_.emplace(std::move(std::get<Link>(opened)));
    ++link_gen_;
    phase_ = Phase::Connecting;
    expects_.clear();
    decoder_.clear();
    to_link_.reset();

    AttachRequest req;
    req.name = o_.name;
    req.watch = o_.watch;
    if (auto ws = term_.size()) {
        req.cols = ws->cols;
        req.rows = ws->rows;
    }
    if (ever_attached_) {
        // Exactly where this client stopped; never "new", which would start
        // a fresh session if the old one has gone.
        req.since = pos_;
    } else {
        // A watcher looks at what is there and never creates or restarts.
        req.create = !o_.watch;
        req.argv = &o_.argv;
    }
    send(hello_request(), Expect::Hello);
    send(attach_request(req), Expect::Attach);
}

void Attacher::drop_link(int grace_ms) {
    if (!link_) return;
    link_->close(grace_ms);
    link_.reset();
    ++link_gen_;
    expects_.clear();
    decoder_.clear();
    to_link_.reset();
}

void Attacher::lose_link() {
    if (!ever_attached_) {
        // The first connection never got going: say why, from what the relay
        // or ssh left on its standard error and its exit status.
        int status = link_ ? link_->close(2000) : -1;
        std::string why = link_ ? link_->failure(o_.target, status) : std::string("cannot reach the agent");
        drop_link(0);
        return finish(1, "morv: " + why, true);
    }
    drop_link(0);
    if (phase_ == Phase::Detaching) return detached();
    if (phase_ == Phase::Attached) {
        show_line("[connection lost; reconnecting...]");
        backoff_ms_ = kFirstBackoffMs;
    } else if (phase_ == Phase::Connecting) {
        backoff_ms_ = std::min(backoff_ms_ * 2, kMaxBackoffMs);
    }
    phase_ = Phase::Down;
    next_attempt_ = now_ms() + backoff_ms_;
}

void Attacher::on_frame(const Frame& f) {
    std::string_view op = f.op();
    if (op == op::kOk || op == op::kError) {
        if (expects_.empty()) return;
        Expect e = expects_.front();
        expects_.pop_front();
        return on_reply(f, e);
    }
    if (op == op::kData) {
        if (phase_ != Phase::Attached && phase_ != Phase::Detaching) return;
        screen_out(f.payload.data(), f.payload.size());
        pos_ += f.payload.size();
        if (exited_) check_exit();
        return;
    }
    if (op == op::kState) {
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
        send("{\"op\":\"apiReply\",\"id\":" + std::to_string(f.num("id")) +
                 ",\"error\":\"unsupported\",\"message\":\"this terminal does not answer pane calls\"}",
             std::nullopt);
    }
}

void Attacher::on_reply(const Frame& f, Expect e) {
    bool ok = f.op() == op::kOk;
    std::string msg(f.str("message"));
    switch (e) {
        case Expect::Hello:
            if (!ok) finish(1, "morv: the agent refused the connection: " + msg, true);
            return;
        case Expect::Attach:
            if (ok) return on_attached(f);
            if (ever_attached_ && msg == daemon_error::kNoSuchSession)
                return finish(1,
                              "morv: session " + o_.name +
                                  " is gone: it ended or its agent restarted while the connection was down",
                              true);
            if (msg == daemon_error::kNoSuchSession || msg == daemon_error::kBadSessionName)
                return finish(1, "morv: " + msg + ": " + o_.name, true);
            return finish(1, "morv: cannot attach to " + o_.name + ": " + msg, true);
        case Expect::Resize: return;
        case Expect::Detach: return detached();
    }
}

void Attacher::on_attached(const Frame& f) {
    phase_ = Phase::Attached;
    backoff_ms_ = kFirstBackoffMs;
    pos_ = static_cast<std::uint64_t>(f.num("from"));
    if (f.flag("exited")) {
        exited_ = true;
        exit_status_ = static_cast<int>(f.num("status"));
        exit_size_ = static_cast<std::uint64_t>(f.num("size"));
    }
    if (!ever_attached_) {
        ever_attached_ = true;
        term_.enter();
        // A session that was already there: its replay shows how it got
        // here, and a full-screen program is asked to paint itself again.
        if (!o_.watch && !exited_ && f.num("size") > 0) nudge_redraw();
    }
    if (exited_) check_exit();
}

void Attacher::nudge_redraw() {
    auto ws = term_.size();
    if (!ws || ws->rows < 2) return;
    send(resize_request(ws->cols, ws->rows - 1), Expect::Resize);
    send(resize_request(ws->cols, ws->rows), Expect::Resize);
}

void Attacher::check_exit() {
    if (!exited_ || phase_ == Phase::Done) return;
    if (pos_ >= exit_size_) {
        int code = exit_status_ >= 0 && exit_status_ <= 255 ? exit_status_ : 1;
        return finish(code, "[" + o_.name + " exited with status " + std::to_string(exit_status_) + "]");
    }
    exit_deadline_ = now_ms() + kExitQuietMs;
}

void Attacher::start_detach() {
    send("{\"op\":\"detach\"}", Expect::Detach);
    phase_ = Phase::Detaching;
    detach_deadline_ = now_ms() + kDetachGraceMs;
}

void Attacher::on_keys(const char* bytes, std::size_t n) {
    std::string_view keys(bytes, n);
    if (phase_ == Phase::Attached) {
        auto k = keys.find(static_cast<char>(o_.detach_key));
        std::size_t typed = k == std::string_view::npos ? n : k;
        if (typed > 0 && !o_.watch) queue_input(to_link_, bytes, typed);
        if (k != std::string_view::npos) start_detach();
        return;
    }
    if (reconnecting()) {
        // Typing cannot reach the session now; only the way out counts.
        if (keys.find(static_cast<char>(kCtrlC)) != std::string_view::npos) return give_up();
        if (keys.find(static_cast<char>(o_.detach_key)) != std::string_view::npos) return detached();
    }
}

void Attacher::on_signal(int sig) {
    switch (sig) {
        case SIGWINCH:
            if (phase_ == Phase::Attached && !o_.watch) {
                if (auto ws = term_.size()) send(resize_request(ws->cols, ws->rows), Expect::Resize);
            }
            return;
        case SIGINT:
            if (reconnecting()) return give_up();
            if (!ever_attached_) return finish(130, "");
            [[fallthrough]];
        default:
            finish(128 + sig, "[morv ended by a signal; " + o_.name + " still runs: " +
                                  attach_command(o_.target, o_.name) + "]");
    }
}

void Attacher::show_line(std::string_view line) {
    std::string text = last_screen_byte_ == '\n' ? std::string() : std::string("\r\n");
    text += line;
    text += "\r\n";
    screen_out(text.data(), text.size());
}

void Attacher::screen_out(const char* bytes, std::size_t n) {
    if (n == 0) return;
    buf_append(screen_, bytes, n);
    last_screen_byte_ = bytes[n - 1];
}

void Attacher::finish(int code, std::string line, bool error) {
    if (phase_ == Phase::Done) return;
    phase_ = Phase::Done;
    code_ = code;
    line_ = std::move(line);
    line_is_error_ = error;
}

void Attacher::read_link() {
    char buf[65536];
    ssize_t n = retry_eintr([&] { return ::read(link_->from_agent(), buf, sizeof buf); });
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return lose_link();
    decoder_.feed(buf, static_cast<std::size_t>(n));
    unsigned gen = link_gen_;
    while (phase_ != Phase::Done && gen == link_gen_) {
        Frame f;
        auto r = decoder_.take(f);
        if (r == FrameDecoder::Result::NeedMore) return;
        // A stream that cannot be followed any more is as good as lost; the
        // reattach starts again from the last whole frame.
        if (r == FrameDecoder::Result::Bad) return lose_link();
        on_frame(f);
    }
}

int Attacher::run() {
    signals::install();
    connect();
    enum Slot { kSignals, kKeys, kFrom, kTo, kErr, kScreen, kSlots };
    while (phase_ != Phase::Done) {
        pollfd p[kSlots];
        for (auto& e : p) e = {-1, 0, 0};
        p[kSignals] = {signals::read_fd(), POLLIN, 0};
        bool keys_wanted = stdin_open_ && (phase_ == Phase::Attached || reconnecting());
        if (keys_wanted && to_link_.pending() < kLinkBacklog) p[kKeys] = {0, POLLIN, 0};
        if (link_) {
            if (screen_.pending() < kScreenBacklog) p[kFrom] = {link_->from_agent(), POLLIN, 0};
            if (to_link_.pending() > 0) p[kTo] = {link_->to_agent(), POLLOUT, 0};
            if (link_->errors() >= 0) p[kErr] = {link_->errors(), POLLIN, 0};
        }
        if (screen_.pending() > 0) p[kScreen] = {1, POLLOUT, 0};

        std::uint64_t now = now_ms();
        std::uint64_t wake = UINT64_MAX;
        if (phase_ == Phase::Down) wake = next_attempt_;
        if (phase_ == Phase::Detaching) wake = detach_deadline_;
        if (exited_ && phase_ == Phase::Attached) wake = std::min(wake, exit_deadline_);
        int timeout = -1;
        if (wake != UINT64_MAX) timeout = static_cast<int>(std::min<std::uint64_t>(wake > now ? wake - now : 0, 60000));

        if (::poll(p, kSlots, timeout) < 0 && errno != EINTR) {
            finish(1, std::string("morv: poll: ") + std::strerror(errno), true);
            break;
        }

        // Signals first, so that a window change is sent before keys typed
        // after it.
        signals::drain([&](int sig) { on_signal(sig); });
        unsigned gen = link_gen_;
        if (phase_ != Phase::Done && link_ && p[kErr].revents) link_->read_errors();
        if (phase_ != Phase::Done && link_ && gen == link_gen_ && p[kFrom].revents) read_link();
        if (phase_ != Phase::Done && p[kKeys].revents) {
            char buf[65536];
            ssize_t n = retry_eintr([&] { return ::read(0, buf, sizeof buf); });
            if (n > 0)
                on_keys(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN)
                stdin_open_ = false;
        }
        if (phase_ != Phase::Done && link_ && to_link_.pending() > 0 && !buf_flush(to_link_, link_->to_agent()))
            lose_link();
        if (screen_.pending() > 0 && !buf_flush(screen_, 1)) {
            // The terminal went away; nobody is left to tell.
            screen_.reset();
            finish(1, "");
        }

        now = now_ms();
        if (phase_ == Phase::Down && now >= next_attempt_) connect();
        if (phase_ == Phase::Detaching && now >= detach_deadline_) detached();
        if (phase_ == Phase::Attached && exited_ && exit_deadline_ && now >= exit_deadline_) {
            pos_ = exit_size_;
            check_exit();
        }
    }
    // The last output goes out as it came, still in raw mode.
    if (screen_.pending() > 0) {
        set_nonblocking(1, false);
        write_all(1, screen_.head(), screen_.pending());
        screen_.reset();
    }
    term_.restore();
    if (!line_.empty()) {
        std::string out = (last_screen_byte_ == '\n' || !ever_attached_) ? std::string() : std::string("\n");
        out += line_ + "\n";
        write_all(line_is_error_ ? 2 : 1, out.data(), out.size());
    }
    // An orderly end: the relay sees its input close and leaves by itself.
    drop_link(1000);
    return code_;
}

}  // namespace

std::optional<unsigned char> parse_detach_key(std::string_view key) {
    if (key.size() == 1) return static_cast<unsigned char>(key[0]);
    if (key.size() == 2 && key[0] == '^') {
        char c = key[1];
        if (c == '?') return 0x7f;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= '@' && c <= '_') return static_cast<unsigned char>(c - '@');
    }
    return std::nullopt;
}

std::string attach_command(const Target& t, const std::string& name) {
    std::string cmd = "morv attach";
    if (!t.ssh.empty()) cmd += " --ssh " + word(t.ssh);
    if (!t.agent.empty()) cmd += " --agent " + word(t.agent);
    return cmd + " " + name;
}

int run_attach(const AttachOptions& opts) {
    Terminal term;
    Attacher a(opts, term);
    return a.run();
}

}  // namespace morv::cli
