#include "morv/view/session_view.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/base/fd.h"
#include "common/wire/frame.h"
#include "morv/tty/failure.h"
#include "morv/tty/screen.h"
#include "morv/tty/terminal.h"

namespace morv::view {

namespace {

// A loop with nothing armed still wakes now and then; nothing depends on it.
constexpr int kLongestSleepMs = 60000;
// Output queued for the terminal within this time counts as one piece.
constexpr std::uint64_t kPieceMs = 5;
// An empty queue for the terminal keeps a block up to this size; a larger
// one, left by a burst, is given back once the loop has a quiet moment
// (giving back tens of MiB takes milliseconds, which a jump cannot spare).
constexpr std::size_t kKeptScreenBlock = 1 << 20;

}  // namespace

void follow_modes_for_crash(const tty::Screen& picture, unsigned& seen) {
    if (picture.mode_changes() == seen) return;
    seen = picture.mode_changes();
    tty::signals::set_crash_words(picture.undo_so_far());
}

SessionView::SessionView(std::size_t screen_backlog, unsigned char detach_key)
    : screen_backlog_(screen_backlog), detach_key_(detach_key) {
    // From here on a signal is a byte for the loop, not the end of morv.
    tty::signals::install();
    literal_next_ = timers_.add("a Ctrl-V that nothing followed", [this] {
        detach_key_.release([this](std::string_view keys) {
            if (session_) session_->type(keys);
        });
    });
}

// One round: what to wait on, the wait, then signals first (so that a window
// change is passed on before keys typed after it), the session's own
// descriptors, the keys, the queues out, the timers.
void SessionView::run(ShownSession& session) {
    session_ = &session;
    while (!done_) {
        Round round;
        const Round::Slot signalled = round.watch(tty::signals::read_fd(), POLLIN);
        Round::Slot keys = stdin_open_ && session.wants_keys() ? round.watch(0, POLLIN) : Round::kNone;
        session.plan(round);
        if (screen_.pending() > 0) round.watch(1, POLLOUT);

        int timeout = timers_.timeout(now_ms(), kLongestSleepMs);
        const bool idle_work = session.idle_work_waiting() || screen_block_to_give_back();
        // Only a wait that no timer cut short is a quiet moment.
        const bool quiet_wait = idle_work && (timeout < 0 || timeout >= kIdleMs);
        if (quiet_wait) timeout = kIdleMs;
        int ready = round.wait(timeout);
        if (ready < 0 && errno != EINTR) {
            fail(std::string("cannot wait for the terminal and the session: poll: ") + std::strerror(errno));
            break;
        }
        if (ready == 0 && session.idle_work_waiting()) session.idle_work();
        if (ready == 0 && quiet_wait && screen_block_to_give_back()) screen_.reset();

        // The pipe is read only when it has something: a keystroke's round
        // costs no read that finds nothing. A wait cut short by a signal
        // reports no descriptor, so the pipe is looked at then too.
        if (round.ready(signalled) || ready < 0) tty::signals::drain([&](int sig) { session.on_signal(sig); });
        if (!done_) session.on_ready(round);
        if (!done_ && round.ready(keys)) read_keys(session);
        if (!done_) session.flush();
        if (screen_.pending() > 0) {
            const std::size_t before = screen_.pending();
            if (!buf_flush(screen_, 1)) {
                // The terminal went away; nobody is left to tell.
                screen_.reset();
                finish(1, "");
            }
            written(before - screen_.pending());
        }
        if (!done_) timers_.fire_due(now_ms());
        session.after_round();
    }
    session_ = nullptr;
}

void SessionView::read_keys(ShownSession& session) {
    char buf[65536];
    ssize_t n = retry_eintr([&] { return ::read(0, buf, sizeof buf); });
    if (n > 0)
        session.on_keys(std::string_view(buf, static_cast<std::size_t>(n)));
    else if (n == 0 || errno != EAGAIN)
        stdin_open_ = false;
}

void SessionView::finish(int code, std::string line, bool error) {
    if (done_) return;
    done_ = true;
    code_ = code;
    line_ = std::move(line);
    line_is_error_ = error;
}

void SessionView::fail(std::string_view what) { finish(1, tty::failure_line(what), true); }

void SessionView::show(std::string_view bytes) { queue_screen(bytes, kOwn); }

void SessionView::show_stream(std::string_view bytes, std::uint64_t offset) { queue_screen(bytes, offset); }

void SessionView::queue_screen(std::string_view bytes, std::uint64_t offset) {
    if (bytes.empty()) return;
    buf_append(screen_, bytes.data(), bytes.size());
    last_screen_byte_ = bytes.back();
    queued_total_ += bytes.size();
    const std::uint64_t now = now_ms();
    // Pieces queued within a few milliseconds of each other that follow each
    // other in the stream count as one: the age of the oldest needs no finer grain.
    if (!pieces_.empty()) {
        Piece& last = pieces_.back();
        const bool follows = offset == kOwn ? last.offset == kOwn : last.offset != kOwn && last.offset + last.length == offset;
        if (follows && now - last.queued_at < kPieceMs) {
            last.end = queued_total_;
            last.length += bytes.size();
            return;
        }
    }
    pieces_.push_back(Piece{queued_total_, bytes.size(), now, offset});
}

void SessionView::written(std::size_t n) {
    written_total_ += n;
    while (!pieces_.empty() && pieces_.front().end <= written_total_) pieces_.pop_front();
}

bool SessionView::screen_block_to_give_back() const {
    return screen_.pending() == 0 && screen_.capacity > kKeptScreenBlock;
}

std::uint64_t SessionView::screen_behind_ms(std::uint64_t now) const {
    if (pieces_.empty()) return 0;
    const std::uint64_t at = pieces_.front().queued_at;
    return now > at ? now - at : 0;
}

std::optional<std::uint64_t> SessionView::drop_screen() {
    std::optional<std::uint64_t> first;
    for (const Piece& p : pieces_) {
        if (p.offset == kOwn) continue;
        // The part of the piece not yet written.
        const std::uint64_t start = p.end - p.length;
        first = p.offset + (written_total_ > start ? written_total_ - start : 0);
        break;
    }
    // The block stays for now (see kKeptScreenBlock).
    screen_.consume(screen_.pending());
    pieces_.clear();
    written_total_ = queued_total_;
    return first;
}

void SessionView::show_line(std::string_view line) {
    std::string text = last_screen_byte_ == '\n' ? std::string() : std::string("\r\n");
    text += line;
    text += "\r\n";
    show(text);
}

void SessionView::write_last_output() {
    if (screen_.pending() == 0) return;
    set_nonblocking(1, false);
    write_all(1, screen_.head(), screen_.pending());
    written(screen_.pending());
    screen_.reset();
}

void SessionView::print_closing_line(bool at_line_start) {
    if (line_.empty()) return;
    std::string out = at_line_start ? std::string() : std::string("\n");
    out += line_ + "\n";
    write_all(line_is_error_ ? 2 : 1, out.data(), out.size());
}

}  // namespace morv::view
