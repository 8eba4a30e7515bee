#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace bench {

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

// Pids owned by a live Child: reap_orphans must leave them to their owner.
std::set<pid_t>& owned_pids() {
    static std::set<pid_t> pids;
    return pids;
}


std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const std::string& item : changes) {
        std::string key = item.substr(0, item.find('='));
        std::erase_if(env, [&](const std::string& s) { return s.starts_with(key + "="); });
        if (item.find('=') != std::string::npos) env.push_back(item);
    }
    return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* argv, char* const* envp) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argv[0], argv, envp);
    static const char msg[] = "morv-bench: cannot exec a peer program\n";
    ssize_t ignored = ::write(2, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
}

void place_fd(int from, int to) {
    if (from == to) {
        int fl = ::fcntl(to, F_GETFD);
        ::fcntl(to, F_SETFD, fl & ~FD_CLOEXEC);
    } else {
        ::dup2(from, to);
    }
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::uint64_t field_kib(const std::string& text, std::string_view key) {
    auto at = text.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

void fail(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    throw Failure(buf);
}

bool interrupted() { return g_interrupted != 0; }

void install_interrupt_handlers() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
}


int Deadline::poll_ms() const {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

void set_nonblocking(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void sleep_for(std::chrono::milliseconds d) {
    auto until = Clock::now() + d;
    while (!interrupted() && Clock::now() < until) {
        std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 50ms));
    }
}

bool wait_fd(int fd, short events, Deadline d) {
    while (true) {
        if (interrupted()) fail("interrupted");
        pollfd p{fd, events, 0};
        // poll_ms is capped at a second so that an interruption is noticed.
        int r = ::poll(&p, 1, d.poll_ms());
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) fail("poll: %s", std::strerror(errno));
        if (r == 0 && d.passed()) return false;
    }
}

void write_all(int fd, std::string_view bytes, Deadline d) {
    while (!bytes.empty()) {
        ssize_t w = ::write(fd, bytes.data(), bytes.size());
        if (w > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_fd(fd, POLLOUT, d)) fail("write timed out");
            continue;
        }
        fail("write: %s", std::strerror(errno));
    }
}

ssize_t read_once(int fd, std::string& out, std::size_t cap) {
    // Growing out by cap for every read would clear a megabyte per few
    // kilobytes from a terminal: the driver, not the peer, would be measured.
    constexpr std::size_t kScratch = 1 << 20;
    static const auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
    ssize_t r = retry_eintr([&] { return ::read(fd, scratch.get(), std::min(cap, kScratch)); });
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    // A pseudo-terminal whose other side has gone reports EIO: the same as end of file.
    if (r < 0 && errno != EIO) fail("read: %s", std::strerror(errno));
    if (r <= 0) return 0;
    out.append(scratch.get(), static_cast<std::size_t>(r));
    return r;
}

// ---- Child ----

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        end();
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
    }
    return *this;
}

Child Child::spawn(const std::vector<std::string>& argv_in, const Options& options) {
    std::vector<std::string> argv = argv_in, env = child_environment(options.env);
    auto cargv = c_strings(argv), cenv = c_strings(env);
    Fd null(retry_eintr([] { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }));
    int in = options.stdin_fd >= 0 ? options.stdin_fd : null.get();
    int out = options.stdout_fd >= 0 ? options.stdout_fd : null.get();
    int err = options.stderr_fd >= 0 ? options.stderr_fd : null.get();
    pid_t pid = ::fork();
    if (pid < 0) fail("fork: %s", std::strerror(errno));
    if (pid == 0) {
        // Each is either a standard stream already or close-on-exec.
        place_fd(in, 0);
        place_fd(out, 1);
        place_fd(err, 2);
        exec_child(cargv.data(), cenv.data());
    }
    Child c;
    c.pid_ = pid;
    owned_pids().insert(pid);
    return c;
}

Child Child::spawn_on_pty(const std::vector<std::string>& argv_in, const EnvChanges& env_changes, int cols, int rows,
                          Fd& master) {
    std::vector<std::string> argv = argv_in, env = child_environment(env_changes);
    auto cargv = c_strings(argv), cenv = c_strings(env);
    Fd m(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!m || ::grantpt(m.get()) != 0 || ::unlockpt(m.get()) != 0) fail("posix_openpt: %s", std::strerror(errno));
    char slave_name[128];
    if (::ptsname_r(m.get(), slave_name, sizeof slave_name) != 0) fail("ptsname: %s", std::strerror(errno));
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ::ioctl(m.get(), TIOCSWINSZ, &ws);
    pid_t pid = ::fork();
    if (pid < 0) fail("fork: %s", std::strerror(errno));
    if (pid == 0) {
        ::setsid();
        int s = ::open(slave_name, O_RDWR);  // the first terminal opened becomes the controlling one
        if (s < 0) ::_exit(127);
        ::ioctl(s, TIOCSCTTY, 0);
        ::dup2(s, 0);
        ::dup2(s, 1);
        ::dup2(s, 2);
        if (s > 2) ::close(s);
        exec_child(cargv.data(), cenv.data());
    }
    set_nonblocking(m.get());
    master = std::move(m);
    Child c;
    c.pid_ = pid;
    owned_pids().insert(pid);
    return c;
}

bool Child::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r = retry_eintr([&] { return ::waitpid(pid_, &st, WNOHANG); });
    if (r == 0) return true;
    status_ = (r == pid_) ? (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st)) : -1;
    owned_pids().erase(pid_);
    pid_ = -1;
    return false;
}

std::optional<int> Child::wait(Deadline d) {
    while (running()) {
        if (d.passed() || interrupted()) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
    return status_;
}

void Child::end(std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (wait(Deadline::in(grace))) return;
    ::kill(pid_, SIGKILL);
    while (running()) std::this_thread::sleep_for(1ms);  // SIGKILL cannot be refused
}

std::string run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds timeout) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe: %s", std::strerror(errno));
    Fd rd(p[0]), wr(p[1]);
    Child c = Child::spawn(argv, {.env = env, .stdin_fd = -1, .stdout_fd = wr.get(), .stderr_fd = 2});
    wr.reset();
    set_nonblocking(rd.get());
    auto d = Deadline::in(timeout);
    std::string out;
    while (true) {
        ssize_t r = read_once(rd.get(), out, 4096);
        if (r == 0) break;
        if (r < 0 && !wait_fd(rd.get(), POLLIN, d)) fail("%s timed out", argv[0].c_str());
    }
    auto status = c.wait(d);
    if (!status) fail("%s did not finish", argv[0].c_str());
    if (*status != 0) fail("%s exited with %d", argv[0].c_str(), *status);
    return out;
}

TempDir::TempDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail("mkdtemp: %s", std::strerror(errno));
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// ---- /proc ----

std::string proc_cmdline(pid_t pid) {
    std::string s = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(s.begin(), s.end(), '\0', ' ');
    return s;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
            out.push_back(static_cast<pid_t>(pid));
        }
    }
    ::closedir(d);
    return out;
}

std::vector<pid_t> process_tree(pid_t pid) {
    std::vector<pid_t> out = {pid};
    for (std::size_t i = 0; i < out.size(); ++i) {
        for (pid_t child : children_of(out[i])) out.push_back(child);
    }
    return out;
}

Usage& Usage::operator+=(const Usage& o) {
    cpu_ns += o.cpu_ns;
    cpu_ticks += o.cpu_ticks;
    switches += o.switches;
    rss_kib += o.rss_kib;
    pss_kib += o.pss_kib;
    return *this;
}

Usage usage_of(pid_t pid) {
    Usage u;
    std::string base = "/proc/" + std::to_string(pid);
    std::string status = read_text(base + "/status");
    u.rss_kib = field_kib(status, "VmRSS:");
    u.switches = field_kib(status, "voluntary_ctxt_switches:") + field_kib(status, "nonvoluntary_ctxt_switches:");
    u.pss_kib = field_kib(read_text(base + "/smaps_rollup"), "Pss:");
    // Fields 14 and 15 (utime, stime) counted from the ")" that ends the command name.
    std::string stat = read_text(base + "/stat");
    if (auto close = stat.rfind(')'); close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i >= 14) u.cpu_ticks += std::strtoull(f.c_str(), nullptr, 10);
        }
    }
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
        u.cpu_ns += std::strtoull(read_text(task.path().string() + "/schedstat").c_str(), nullptr, 10);
    }
    return u;
}

Fd process_exit_fd(pid_t pid) {
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

void reap_orphans() {
    for (pid_t pid : children_of(::getpid())) {
        if (owned_pids().count(pid)) continue;
        retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
    }
}

void wait_adopted(pid_t pid, Deadline d) {
    while (true) {
        int st = 0;
        pid_t r = retry_eintr([&] { return ::waitpid(pid, &st, WNOHANG); });
        // Not our child (yet, or any more): it is gone once kill finds nothing.
        if (r == pid || (r < 0 && ::kill(pid, 0) != 0)) return;
        if (d.passed()) {
            ::kill(pid, SIGKILL);
            d = Deadline::in(2000ms);
        }
        std::this_thread::sleep_for(2ms);
    }
}

void end_all_adopted() {
    for (int round = 0; round < 20; ++round) {
        std::vector<pid_t> left;
        for (pid_t pid : children_of(::getpid())) {
            if (!owned_pids().count(pid)) left.push_back(pid);
        }
        if (left.empty()) return;
        for (pid_t pid : left) ::kill(pid, round < 2 ? SIGTERM : SIGKILL);
        auto d = Deadline::in(500ms);
        for (pid_t pid : left) {
            while (!d.passed()) {
                pid_t r = retry_eintr([&] { return ::waitpid(pid, nullptr, WNOHANG); });
                if (r != 0) break;
                std::this_thread::sleep_for(2ms);
            }
        }
    }
}

}  // namespace bench
