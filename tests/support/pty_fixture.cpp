/*
 * Runs a program on a pseudo-terminal and plays the terminal's part from the master side. The
 * master does not block: reads append what is there to one growing buffer, which waits search and
 * tests inspect. The program can stall once its unread output fills the terminal, so the methods
 * that wait for it keep reading meanwhile. The exit status is collected once and remembered, and
 * later signals are withheld, since the process id may by then belong to another process.
 */
#include "support/pty_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/agent_harness.h"

namespace morv::test {

PtyProcess PtyProcess::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int rows,
                             int cols) {
    // Both vectors are built before the fork, so the child only has to make system calls until
    // exec.
    std::vector<std::string> envs = child_environment(env);
    std::vector<char*> cargv = exec_vector(argv), cenv = exec_vector(envs);

    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        // Descriptors the test has open, such as other terminals' masters, must not leak into the
        // program. The child ends with 127 if exec fails, as a shell does for a command it cannot
        // find.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    PtyProcess p;
    p.pid_ = pid;
    p.master_ = master;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // O_NOCTTY keeps this terminal from becoming the test's own controlling terminal. With a slave
    // descriptor still open, reading the master after the program has ended finds no data rather
    // than a hangup error.
    p.slave_ = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    return p;
}

PtyProcess::PtyProcess(PtyProcess&& o) noexcept
    : master_(o.master_), slave_(o.slave_), pid_(o.pid_), reaped_(o.reaped_), status_(o.status_),
      screen_(std::move(o.screen_)) {
    // The source gives up its descriptors and process id, so its destructor neither closes the
    // terminal nor kills the program.
    o.master_ = o.slave_ = -1;
    o.pid_ = -1;
}

PtyProcess::~PtyProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
}

// A write may take only part of the keys, so off tracks what has gone in. After ten seconds, or on
// any other error, the rest is dropped without a report.
void PtyProcess::type(const std::string& keys) {
    std::size_t off = 0;
    auto deadline = Clock::now() + 10s;
    while (off < keys.size() && Clock::now() < deadline) {
        ssize_t w = ::write(master_, keys.data() + off, keys.size() - off);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
            pump();  // a full terminal drains only if its output is read
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 10);
        } else {
            break;
        }
    }
}

// Ends when a read finds nothing, which works only because spawn made the master non-blocking.
void PtyProcess::pump() {
    char buf[65536];
    while (true) {
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            screen_.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// Reads once and leaves the rest in the terminal, so a program that writes faster than this is
// called is held back.
void PtyProcess::pump_some(std::size_t cap) {
    std::string buf(cap, '\0');
    ssize_t n;
    do {
        n = ::read(master_, buf.data(), cap);
    } while (n < 0 && errno == EINTR);
    if (n > 0) screen_.append(buf.data(), static_cast<std::size_t>(n));
}

// Looks before it checks the time, so even a zero timeout searches once. Each pass searches again
// from the same byte, so a needle split between two reads is still found. Pass an earlier
// screen().size() as from to ignore older output.
bool PtyProcess::wait_for(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        pump();
        if (screen_.size() > from && screen_.find(needle, from) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{master_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
}

void PtyProcess::resize(int rows, int cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(master_, TIOCSWINSZ, &ws);
}

termios PtyProcess::modes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
}

bool PtyProcess::raw() const {
    termios t = modes();
    return (t.c_lflag & (ICANON | ECHO)) == 0;
}

// Not a plain query: it reaps the program when it has ended and stores the status that wait()
// reports.
bool PtyProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

// Output is read on every check, since a program stuck writing to a full terminal would never
// exit.
std::optional<int> PtyProcess::wait(std::chrono::milliseconds timeout) {
    bool done = wait_until(
        [&] {
            pump();
            return !running();
        },
        timeout);
    if (!done) return std::nullopt;
    // Picks up what the program wrote between the last read and its end.
    pump();
    // A program killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return WEXITSTATUS(status_);
}

void PtyProcess::kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// The kernel keeps this list for each thread, and this reads the main thread's, so children
// started by other threads are not in it.
std::vector<pid_t> child_pids(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::istringstream in(text);
    std::vector<pid_t> out;
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

// Columns are counted in bytes. Rows "abcdef" and "  gh" with top 0, left 2, height 3 and width 3
// give "cde" and "gh"; the third row does not exist, comes out empty and is dropped. An empty row
// above one with text stays, so positions hold.
std::vector<std::string> screen_part(const std::vector<std::string>& rows, int top, int left, int height, int width) {
    std::vector<std::string> out;
    for (int r = top; r < top + height; ++r) {
        const std::string row = r >= 0 && r < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(r)] : "";
        std::string text = static_cast<int>(row.size()) > left
                               ? row.substr(static_cast<std::size_t>(left), static_cast<std::size_t>(width))
                               : "";
        while (!text.empty() && text.back() == ' ') text.pop_back();
        out.push_back(text);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

}  // namespace morv::test
