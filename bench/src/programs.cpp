// The programs the benchmark runs inside sessions, identical for every peer.
// They talk to their terminal only and announce each phase with a marker that
// the client side waits for; markers use brackets, which the bulk output never
// contains, so a marker cannot be matched early.
#include "programs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace bench {

namespace {

// A session program must not outlive a benchmark that lost track of it.
constexpr int kMaxLifetimeMs = 300'000;

bool put(std::string_view s) {
    while (!s.empty()) {
        ssize_t w = ::write(1, s.data(), s.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
}

// Reads one byte from the terminal, or -1 at end of file, error or timeout.
int get_byte(int timeout_ms) {
    pollfd p{0, POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return -1;
    unsigned char c;
    ssize_t n;
    do {
        n = ::read(0, &c, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? c : -1;
}

// Keeps the session alive until its terminal goes away.
void linger() {
    while (get_byte(kMaxLifetimeMs) >= 0) {
    }
}

const char* option(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 0; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return fallback;
}

}  // namespace

int run_generator(int argc, char** argv) {
    const unsigned long long total = std::strtoull(option(argc, argv, "--bytes", "0"), nullptr, 10);
    const std::string tag = option(argc, argv, "--tag", "x");
    const int delay_ms = std::atoi(option(argc, argv, "--delay-ms", "0"));
    const char* done = option(argc, argv, "--done", nullptr);

    // Keystrokes arrive unechoed and one at a time; output processing stays as
    // a user's terminal has it (line feeds become CR LF).
    termios t{};
    if (::tcgetattr(0, &t) == 0) {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        ::tcsetattr(0, TCSANOW, &t);
    }
    if (!put(marker("ready", tag) + "\r\n")) return 1;
    // Any other keystroke asks again: a client that came after the first
    // marker sees nothing of it on a peer without history.
    while (true) {
        int c = get_byte(60'000);
        if (c < 0) return 1;
        if (c == 'g') break;
        if (!put(marker("ready", tag) + "\r\n")) return 1;
    }
    if (!put(marker("go", tag) + "\r\n")) return 1;
    if (delay_ms > 0) ::poll(nullptr, 0, delay_ms);

    // Lines of 79 letters, each line shifted by one letter so that screens differ.
    static char block[80 * 820];
    for (std::size_t i = 0; i < sizeof block; ++i) {
        std::size_t line = i / 80, col = i % 80;
        block[i] = col == 79 ? '\n' : static_cast<char>('a' + (line + col) % 26);
    }
    unsigned long long left = total;
    while (left > 0) {
        std::size_t n = left < sizeof block ? static_cast<std::size_t>(left) : sizeof block;
        if (!put(std::string_view(block, n))) return 1;
        left -= n;
    }
    if (!put("\r\n" + marker("end", tag) + "\r\n")) return 1;
    if (done) {
        int fd = ::open(done, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
    }
    linger();
    return 0;
}

int run_echo(int argc, char** argv) {
    const std::string tag = option(argc, argv, "--tag", "x");
    termios t{};
    if (::tcgetattr(0, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(0, TCSANOW, &t);
    }
    if (!put(marker("echo", tag) + "\r\n")) return 1;
    // Each keystroke comes back at the start of the line, so the screen never
    // scrolls and a peer that redraws cannot show an old keystroke as a new one.
    char in[256], out[512];
    while (true) {
        pollfd p{0, POLLIN, 0};
        int r = ::poll(&p, 1, kMaxLifetimeMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return 0;
        ssize_t n = ::read(0, in, sizeof in);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        for (ssize_t i = 0; i < n; ++i) {
            out[2 * i] = '\r';
            out[2 * i + 1] = in[i];
        }
        if (!put(std::string_view(out, static_cast<std::size_t>(2 * n)))) return 0;
    }
}

std::string marker(std::string_view what, std::string_view tag) {
    std::string out;
    out.reserve(what.size() + tag.size() + 3);
    out.append("[").append(what).append(":").append(tag).append("]");
    return out;
}

}  // namespace bench
