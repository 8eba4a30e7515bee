#include "morv/tty/terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/base/fd.h"

namespace morv::tty {

namespace {

// The signal pipe and what a dying process must put back on the terminal.
// Signal handlers can reach nothing else, so this is the one place the
// client keeps process-wide state.
struct SignalPlumbing {
    int pipe_r = -1;
    int pipe_w = -1;
    volatile sig_atomic_t armed = 0;
    int tty_fd = -1;
    termios saved{};
    int in_flags = -1;
    int out_flags = -1;
    // What turns off the program's modes, for a crash to write on its way
    // out; crash_len is 0 while the text is being replaced.
    char crash_words[512] = {};
    volatile sig_atomic_t crash_len = 0;
};
SignalPlumbing g_plumbing;

constexpr int kForwarded[] = {SIGWINCH, SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void put_back_terminal() noexcept {
    if (!g_plumbing.armed) return;
    g_plumbing.armed = 0;
    if (g_plumbing.in_flags >= 0) ::fcntl(0, F_SETFL, g_plumbing.in_flags);
    if (g_plumbing.out_flags >= 0) ::fcntl(1, F_SETFL, g_plumbing.out_flags);
    if (g_plumbing.tty_fd >= 0) ::tcsetattr(g_plumbing.tty_fd, TCSANOW, &g_plumbing.saved);
}

extern "C" void on_forwarded(int sig) {
    int saved = errno;
    auto b = static_cast<unsigned char>(sig);
    // A full pipe already holds enough wake-ups.
    (void)!::write(g_plumbing.pipe_w, &b, 1);
    errno = saved;
}

extern "C" void on_fatal(int sig) {
    // Standard output is blocking again once the terminal is put back, so the
    // words are written whole.
    bool armed = g_plumbing.armed;
    put_back_terminal();
    for (sig_atomic_t at = 0, n = armed ? g_plumbing.crash_len : 0; at < n;) {
        ssize_t w = ::write(1, g_plumbing.crash_words + at, static_cast<std::size_t>(n - at));
        if (w <= 0 && errno != EINTR) break;
        if (w > 0) at += static_cast<sig_atomic_t>(w);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

}  // namespace

Terminal::Terminal() {
    if (::isatty(0)) tty_fd_ = 0;
}

std::optional<WindowSize> Terminal::size() const {
    winsize ws{};
    for (int fd : {0, 1}) {
        if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0)
            return WindowSize{ws.ws_col, ws.ws_row};
    }
    return std::nullopt;
}

void Terminal::enter() {
    if (active_) return;
    g_plumbing.tty_fd = -1;
    if (tty_fd_ >= 0 && ::tcgetattr(tty_fd_, &g_plumbing.saved) == 0) g_plumbing.tty_fd = tty_fd_;
    g_plumbing.in_flags = ::fcntl(0, F_GETFL);
    g_plumbing.out_flags = ::fcntl(1, F_GETFL);
    g_plumbing.armed = 1;
    active_ = true;
    if (g_plumbing.tty_fd >= 0) {
        termios raw = g_plumbing.saved;
        ::cfmakeraw(&raw);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        retry_eintr([&] { return ::tcsetattr(tty_fd_, TCSANOW, &raw); });
    }
    set_nonblocking(0);
    set_nonblocking(1);
}

void Terminal::restore() {
    if (!active_) return;
    active_ = false;
    put_back_terminal();
}

namespace signals {

void install() {
    if (g_plumbing.pipe_r >= 0) return;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_plumbing.pipe_r = p[0];
    g_plumbing.pipe_w = p[1];
    struct sigaction sa {};
    sa.sa_handler = on_forwarded;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kForwarded) ::sigaction(sig, &sa, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = on_fatal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND;
    for (int sig : kFatal) ::sigaction(sig, &fatal, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}

int read_fd() { return g_plumbing.pipe_r; }

void set_crash_words(std::string_view bytes) {
    g_plumbing.crash_len = 0;
    std::size_t n = std::min(bytes.size(), sizeof g_plumbing.crash_words);
    std::memcpy(g_plumbing.crash_words, bytes.data(), n);
    g_plumbing.crash_len = static_cast<sig_atomic_t>(n);
}

int read_one() {
    if (g_plumbing.pipe_r < 0) return 0;
    unsigned char b = 0;
    ssize_t n = retry_eintr([&] { return ::read(g_plumbing.pipe_r, &b, 1); });
    return n == 1 ? b : 0;
}

}  // namespace signals

}  // namespace morv::tty
