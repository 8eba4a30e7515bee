// The one loop for a session shown on this terminal, whoever keeps it (the
// agent for `morv attach`, Morv Helper for `morv hold`): signals, the keys
// typed with the detach key picked out, the screen's queue of output, named
// timers, and the closing line once the terminal is put back. What a kind
// of session adds (its descriptors, its frames, its way to detach) it says
// through ShownSession.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/byte_queue.h"
#include "morv/view/detach_key.h"
#include "morv/view/round.h"
#include "morv/view/timers.h"

namespace morv::tty {
class Screen;
}

namespace morv::view {

class ShownSession {
public:
    virtual ~ShownSession() = default;
    // Whether typing is read this round (the loop adds: while there is any).
    virtual bool wants_keys() const = 0;
    // Keys as typed; the session's own detach() is given the view's
    // DetachKey to read them with.
    virtual void on_keys(std::string_view keys) = 0;
    // Keys meant for the program that the detach-key reader let go later (a
    // Ctrl-V that nothing followed).
    virtual void type(std::string_view keys) = 0;
    virtual void on_signal(int sig) = 0;
    // Its own descriptors for this round, and what to do with the ready ones.
    virtual void plan(Round& round) = 0;
    virtual void on_ready(const Round& round) = 0;
    // After the keys: its own queues out.
    virtual void flush() = 0;
    // Work done only once nothing has happened for kIdleMs.
    virtual bool idle_work_waiting() const { return false; }
    virtual void idle_work() {}
    // At the end of every round, after the timers.
    virtual void after_round() {}
};

// Keeps what a crash writes to the terminal (the program's modes undone) in
// step with the picture; seen is the picture's mode count last time.
void follow_modes_for_crash(const tty::Screen& picture, unsigned& seen);

class SessionView {
public:
    // Work waiting for a quiet moment is done after this much of one.
    static constexpr int kIdleMs = 50;

    // screen_backlog: output waiting for the screen beyond this stops the
    // session's reader (ShownSession::plan asks screen_full()).
    SessionView(std::size_t screen_backlog, unsigned char detach_key);

    // Rounds until finish() is called.
    void run(ShownSession& session);

    // The way out: the exit status and the line to print once the terminal
    // is back (none when empty), on standard error when error. The first
    // call counts.
    void finish(int code, std::string line, bool error = false);
    // A failure, said in the one voice (morv/tty/failure.h), exit status 1.
    void fail(std::string_view what);
    bool done() const { return done_; }
    int code() const { return code_; }
    // The closing line may still be changed after finish().
    void set_ending(int code, std::string line) {
        code_ = code;
        line_ = std::move(line);
    }

    // The screen: output for the user's terminal. Bytes of the session's
    // stream say at which offset they start, so that what is dropped from
    // the queue (drop_screen) can be named.
    void show(std::string_view bytes);
    void show_stream(std::string_view bytes, std::uint64_t offset);
    bool screen_full() const { return screen_.pending() >= screen_backlog_; }
    // How long the oldest byte waiting for the terminal has waited: how far
    // the terminal is behind. 0 when nothing waits.
    std::uint64_t screen_behind_ms(std::uint64_t now) const;
    // Forgets everything waiting for the terminal, for a jump to the current
    // screen; gives the stream offset of the first stream byte forgotten, if
    // any was.
    std::optional<std::uint64_t> drop_screen();
    bool screen_idle() const { return screen_.pending() == 0; }
    char last_screen_byte() const { return last_screen_byte_; }
    // A line of its own below the output, while still in raw mode.
    void show_line(std::string_view line);

    DetachKey& detach_key() { return detach_key_; }
    // Reads keys for the detach key (see DetachKey::feed), timing a held
    // Ctrl-V; true when they mean detach.
    template <typename Pass>
    bool read_detach_key(std::string_view keys, Pass&& pass);

    Timers& timers() { return timers_; }

    // The end, in its order: the screen's last output goes out as it came,
    // blocking (still in raw mode); later, once the terminal is back, the
    // closing line, on a line of its own unless at_line_start.
    void write_last_output();
    void print_closing_line(bool at_line_start);

private:
    void read_keys(ShownSession& session);

    void queue_screen(std::string_view bytes, std::uint64_t offset);
    bool screen_block_to_give_back() const;
    void written(std::size_t n);

    std::size_t screen_backlog_;
    ByteQueue screen_;
    // What waits in screen_, piece by piece: where each piece ends in the
    // count of bytes ever queued, when it was queued, and, for a piece of
    // the session's stream, its first offset there (kOwn for morv's own).
    struct Piece {
        std::uint64_t end = 0;
        std::uint64_t length = 0;
        std::uint64_t queued_at = 0;
        std::uint64_t offset = 0;
    };
    static constexpr std::uint64_t kOwn = UINT64_MAX;
    std::deque<Piece> pieces_;
    std::uint64_t queued_total_ = 0;   // bytes ever queued for the terminal
    std::uint64_t written_total_ = 0;  // ... and written to it or dropped
    char last_screen_byte_ = '\n';
    DetachKey detach_key_;
    Timers timers_;
    Timers::Id literal_next_ = 0;  // lets a held Ctrl-V go
    ShownSession* session_ = nullptr;  // while run() runs
    bool stdin_open_ = true;
    bool done_ = false;
    int code_ = 0;
    std::string line_;
    bool line_is_error_ = false;
};

template <typename Pass>
bool SessionView::read_detach_key(std::string_view keys, Pass&& pass) {
    if (keys.empty()) return false;
    bool detach = detach_key_.feed(keys, pass);
    // Still held after some keys: a Ctrl-V of its own, timed afresh.
    if (detach || !detach_key_.pressed())
        timers_.cancel(literal_next_);
    else
        timers_.after(literal_next_, kLiteralNextMs);
    return detach;
}

}  // namespace morv::view
