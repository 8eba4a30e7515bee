// The user's terminal while a session is shown: raw mode, non-blocking
// standard streams, and the promise that both are undone on every way out,
// including the signals that end the process.
#pragma once

#include <optional>
#include <string_view>
#include <termios.h>

namespace morv::tty {

struct WindowSize {
    int cols = 0;
    int rows = 0;
};

class Terminal {
public:
    Terminal();
    ~Terminal() { restore(); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool is_tty() const { return tty_fd_ >= 0; }
    std::optional<WindowSize> size() const;

    // Raw mode on the terminal (when there is one) and non-blocking standard
    // input and output. Idempotent.
    void enter();
    // Everything back as it was. Idempotent.
    void restore();
    bool active() const { return active_; }

private:
    int tty_fd_ = -1;
    bool active_ = false;
};

// Signals reach the loop as bytes on one pipe: each byte is the number of a
// signal that arrived. Installed once; the descriptors live for the process.
namespace signals {
void install();
int read_fd();
// Calls back with every signal number pending on the pipe.
template <typename F>
void drain(F&& on_signal);
int read_one();  // next pending signal number, or 0 when none
// What a crash writes to the terminal before it puts the modes back.
void set_crash_words(std::string_view bytes);
}  // namespace signals

template <typename F>
void signals::drain(F&& on_signal) {
    for (int sig = read_one(); sig != 0; sig = read_one()) on_signal(sig);
}

}  // namespace morv::tty
