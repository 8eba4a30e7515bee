#include "morv/agent_link/link.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/base/spawn.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"
#include "common/wire/rendezvous.h"
#include "morv/agent_link/install_agent.h"
#include "morv/agent_link/ssh_master.h"
#include "morv/tty/failure.h"
#include "morv/tty/programs.h"
#include "morv/tty/text.h"

namespace morv::link {

namespace {

constexpr std::size_t kKeptErrorText = 4096;

std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto nl = text.find_last_of("\r\n");
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
    std::string out;
    for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return out;
}

}  // namespace


std::vector<std::string> relay_command(const Target& t) {
    if (!t.ssh.empty()) {
        std::string agent = !t.agent.empty() ? t.agent : t.found_agent;
        // No terminal on the far side: the stream is binary. "--" keeps the
        // destination from ever being read as an option. Until the agent
        // there is known, a finder looks for it first.
        // A reader asks the relay not to start a daemon where none runs.
        const std::string words = t.start_daemon ? std::string() : std::string(kRelayNoStart);
        std::string remote = agent.empty() ? agent_finder_command(words)
                                           : tty::shell_quote(agent) + " relay" + (words.empty() ? "" : " " + words);
        std::vector<std::string> cmd = t.ssh_command;
        cmd.push_back("-T");
        cmd.insert(cmd.end(), t.ssh_options.begin(), t.ssh_options.end());
        // Behind the user's own: ssh takes the first of each, so theirs win.
        std::vector<std::string> shared = ssh_master_options(t);
        cmd.insert(cmd.end(), shared.begin(), shared.end());
        cmd.insert(cmd.end(), {"--", t.ssh, remote});
        return cmd;
    }
    if (!t.agent.empty()) {
        if (t.agent.find('/') != std::string::npos) {
            if (!tty::executable(t.agent)) throw tty::Failure("no agent found: " + t.agent + " is not an executable file");
            return std::vector<std::string>{t.agent, "relay"};
        }
        if (auto p = tty::search_path(t.agent)) return std::vector<std::string>{*p, "relay"};
        throw tty::Failure("no agent found: " + t.agent + " is not on PATH");
    }
    std::string dir = tty::own_dir();
    if (!dir.empty()) {
        // Installed side by side, or in the build tree (morv/ beside agent/).
        for (const char* rel : {"/morv-agent", "/../agent/morv-agent"}) {
            std::string candidate = dir + rel;
            if (tty::executable(candidate)) return std::vector<std::string>{candidate, "relay"};
        }
    }
    if (auto p = tty::search_path("morv-agent")) return std::vector<std::string>{*p, "relay"};
    throw tty::Failure("no agent found: morv-agent is neither beside morv nor on PATH");
}

Link Link::open(const Target& t) {
    const std::vector<std::string> argv = relay_command(t);
    if (t.ssh.empty()) return open_direct(argv, t);
    return open_relay(argv, t);
}

namespace {

// The daemon's socket, if a daemon of this user answers there: one at the
// short /tmp name could be anybody's. replaced: whether the executable the
// daemon runs has since been replaced by another file (a newer agent
// installed over it).
UniqueFd connect_daemon(const char* path, bool* replaced = nullptr) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || std::strlen(path) >= sizeof addr.sun_path) return {};
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    if (retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr); }) != 0)
        return {};
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return {};
    if (replaced) {
        char exe[4096];
        std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
        ssize_t n = ::readlink(link.c_str(), exe, sizeof exe);
        constexpr std::string_view kGone = " (deleted)";
        *replaced = n > 0 && std::string_view(exe, static_cast<std::size_t>(n)).ends_with(kGone);
    }
    return fd;
}

// A relay that only starts the daemon has this long to do it and leave.
constexpr int kDaemonStartMs = 10000;

}  // namespace

Link Link::open_direct(const std::vector<std::string>& relay_argv, const Target& t) {
    FixedText<1024> dir;
    if (agent_state_dir([](const char* name) -> const char* { return std::getenv(name); }, dir)) {
        FixedText<1100> path;
        agent_socket_path(dir.view(), static_cast<unsigned>(::getuid()), path);
        bool replaced = false;
        UniqueFd fd = connect_daemon(path.c_str(), &replaced);
        if (!fd && !t.start_daemon) throw NoDaemon();
        if (!fd || replaced) {
            // Nobody answers: the agent's relay starts the daemon, as it does
            // for every connection, and given no input it leaves at once. A
            // daemon whose executable was replaced is asked by that relay to
            // become the newer agent, as every relay does.
            fd.reset();
            Link starter = open_relay(relay_argv, t);
            starter.to_.reset();
            starter.close(kDaemonStartMs);
            fd = connect_daemon(path.c_str());
        }
        if (fd) {
            Link l;
            l.to_.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
            if (!l.to_) throw tty::Failure(std::string("cannot reach the agent: ") + std::strerror(errno));
            l.from_ = std::move(fd);
            set_nonblocking(l.from_.get());
            l.direct_ = true;
            return l;
        }
    }
    // Whatever stands in the way, the relay says what it is: it is the link then.
    return open_relay(relay_argv, t);
}

Link Link::open_relay(const std::vector<std::string>& argv, const Target& t) {
    int in[2], out[2], err[2];
    auto cannot = [&] { return tty::Failure("cannot run " + argv[0] + ": " + std::strerror(errno)); };
    if (::pipe2(in, O_CLOEXEC) != 0) throw cannot();
    UniqueFd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) throw cannot();
    UniqueFd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) throw cannot();
    UniqueFd err_r(err[0]), err_w(err[1]);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    SpawnPlan plan;
    plan.argv = cargv.data();
    plan.search_path = true;
    plan.stdio[0] = in_r.get();
    plan.stdio[1] = out_w.get();
    plan.stdio[2] = err_w.get();
    Spawned started = spawn(plan);
    if (!started.ok()) {
        if (t.ssh.empty()) throw tty::Failure(tty::cannot_run(argv[0], started));
        std::string line = "cannot start ssh: " + argv[0] + ": " + tty::why_not_started(started);
        if (std::getenv("MORV_SSH")) line += " (the command MORV_SSH names)";
        throw tty::Failure(line);
    }
    pid_t pid = started.pid;
    Link l;
    l.pid_ = pid;
    l.to_ = std::move(in_w);
    l.from_ = std::move(out_r);
    l.err_ = std::move(err_r);
    set_nonblocking(l.to_.get());
    set_nonblocking(l.from_.get());
    set_nonblocking(l.err_.get());
    if (!t.ssh.empty() && t.agent.empty()) {
        // The child's ends go first, so that its leaving is seen.
        in_r.reset();
        out_w.reset();
        err_w.reset();
        if (!t.found_agent.empty()) {
            l.found_agent_ = t.found_agent;
        } else {
            try {
                l.found_agent_ = settle_remote_agent(l, t);
            } catch (const tty::Failure&) {
                // The finder's end of input: it cleans up after itself and
                // leaves, and ssh with it, before the user hears why.
                l.close(2000);
                throw;
            }
        }
    }
    return l;
}

Link::Link(Link&& o) noexcept
    : to_(std::move(o.to_)),
      from_(std::move(o.from_)),
      err_(std::move(o.err_)),
      pid_(std::exchange(o.pid_, -1)),
      err_text_(std::move(o.err_text_)),
      found_agent_(std::move(o.found_agent_)),
      decoder_(std::move(o.decoder_)),
      direct_(o.direct_) {}

Link& Link::operator=(Link&& o) noexcept {
    if (this != &o) {
        close(0);
        to_ = std::move(o.to_);
        from_ = std::move(o.from_);
        err_ = std::move(o.err_);
        pid_ = std::exchange(o.pid_, -1);
        err_text_ = std::move(o.err_text_);
        found_agent_ = std::move(o.found_agent_);
        decoder_ = std::move(o.decoder_);
        direct_ = o.direct_;
    }
    return *this;
}

Link::~Link() { close(0); }

bool Link::read_errors() {
    if (!err_) return false;
    char buf[4096];
    while (true) {
        ssize_t n = retry_eintr([&] { return ::read(err_.get(), buf, sizeof buf); });
        if (n > 0) {
            err_text_.append(buf, static_cast<std::size_t>(n));
            if (err_text_.size() > kKeptErrorText) err_text_.erase(0, err_text_.size() - kKeptErrorText);
            continue;
        }
        if (n < 0 && errno == EAGAIN) return true;
        err_.reset();
        return false;
    }
}

int Link::close(int grace_ms) {
    to_.reset();
    from_.reset();
    if (pid_ <= 0) {
        err_.reset();
        return -1;
    }
    int status = 0;
    pid_t r = 0;
    std::uint64_t deadline = now_ms() + static_cast<std::uint64_t>(grace_ms > 0 ? grace_ms : 0);
    while (true) {
        read_errors();
        r = retry_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
        if (r != 0 || now_ms() >= deadline) break;
        // A short nap between looks; the child has no pipe left to us but
        // standard error, so there is nothing better to wait on.
        pollfd p{err_ ? err_.get() : -1, POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    if (r == 0) {
        ::kill(pid_, SIGKILL);
        r = retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
    }
    read_errors();
    err_.reset();
    pid_ = -1;
    if (r <= 0) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

void Link::let_go() {
    to_.reset();
    from_.reset();
    err_.reset();
    pid_ = -1;
}

namespace {

// The agent's state directory as the agent works it out from the same
// environment (its variables, in its order).
std::string local_state_dir() {
    FixedText<1024> dir;
    if (!agent_state_dir([](const char* name) -> const char* { return std::getenv(name); }, dir)) return {};
    return std::string(dir.view());
}

// Why a directory cannot be had: the first part of its path that is missing
// and cannot be made, or that is there but not a usable directory.
std::string why_no_dir(const std::string& dir) {
    std::string part;
    std::size_t at = 0;
    while (at != std::string::npos) {
        at = dir.find('/', at + 1);
        part = dir.substr(0, at);
        if (part.empty()) continue;
        struct stat st {};
        if (::stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return part + " is not a directory";
            continue;
        }
        if (errno != ENOENT) return part + ": " + std::strerror(errno);
        if (::mkdir(part.c_str(), 0700) != 0) return "cannot create " + part + ": " + std::strerror(errno);
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return dir + ": " + std::strerror(errno);
    return {};
}

// The agent's own last words, made into what failed and what to set.
std::string explain(std::string_view line, const Target& t) {
    std::string where = t.ssh.empty() ? std::string() : " on " + t.ssh;
    if (line.find("no HOME") != std::string_view::npos)
        return "the agent" + where + " cannot tell where to keep its state: HOME is not set" +
               " (set MORV_AGENT_DIR, or HOME, to a directory it may write)";
    if (line.find("the daemon did not start") == std::string_view::npos) return {};
    if (t.ssh.empty()) {
        std::string dir = local_state_dir();
        if (std::string why = dir.empty() ? std::string() : why_no_dir(dir); !why.empty())
            return "the agent's state directory cannot be used: " + why +
                   " (set MORV_AGENT_DIR to a directory you may write)";
        return "the agent's daemon did not start (state directory " + dir + ")";
    }
    return "the agent's daemon" + where +
           " did not start; its state directory there may not be writable (set MORV_AGENT_DIR there)";
}

}  // namespace

std::string Link::failure(const Target& t, int status) const {
    std::string line = last_line(err_text_);
    std::string where = t.ssh.empty() ? std::string() : " on " + t.ssh;
    if (std::string why = explain(line, t); !why.empty()) return why;
    if (!t.ssh.empty() && status == 255)
        return "ssh to " + t.ssh + " failed" + (line.empty() ? std::string() : ": " + line);
    if (status == 127)
        return "no agent found" + where + (line.empty() ? std::string() : ": " + line);
    if (!line.empty()) return "cannot reach the agent" + where + ": " + line;
    if (status > 0) return "the agent" + where + " ended with status " + std::to_string(status);
    return "the agent" + where + " closed the connection";
}

bool Link::says_no_daemon(int status) const {
    return status == kRelayNoDaemonExit && last_line(err_text_) == kRelayNoDaemon;
}

bool Link::flush(ByteQueue& q) {
    while (q.pending() > 0) {
        if (!to_ || !buf_flush(q, to_.get())) return false;
        if (q.pending() == 0) break;
        pollfd p{to_.get(), POLLOUT, 0};
        if (retry_eintr([&] { return ::poll(&p, 1, -1); }) < 0) return false;
    }
    return true;
}

bool Link::send(std::initializer_list<std::string_view> texts) {
    ByteQueue q;
    for (std::string_view text : texts) queue_text(q, text);
    return flush(q);
}

bool Link::send_input(std::string_view bytes) {
    ByteQueue q;
    // In frames the agent takes whole.
    for (std::size_t at = 0; at < bytes.size(); at += kMaxDataPayload)
        queue_input(q, bytes.data() + at, std::min(kMaxDataPayload, bytes.size() - at));
    return flush(q);
}

std::optional<Frame> Link::receive(std::uint64_t deadline_ms) {
    timed_out_ = false;
    while (true) {
        Frame f;
        switch (decoder_.take(f)) {
            case FrameDecoder::Result::Frame: return f;
            case FrameDecoder::Result::Bad: return std::nullopt;
            case FrameDecoder::Result::NeedMore: break;
        }
        if (!from_) return std::nullopt;
        pollfd p[2] = {{from_.get(), POLLIN, 0}, {err_ ? err_.get() : -1, POLLIN, 0}};
        int wait = -1;
        if (deadline_ms != UINT64_MAX) {
            std::uint64_t now = now_ms();
            if (now >= deadline_ms) {
                timed_out_ = true;
                return std::nullopt;
            }
            wait = static_cast<int>(std::min<std::uint64_t>(deadline_ms - now, 60000));
        }
        if (retry_eintr([&] { return ::poll(p, 2, wait); }) < 0) return std::nullopt;
        if (p[1].revents) read_errors();
        if (!p[0].revents) continue;
        char buf[65536];
        ssize_t n = retry_eintr([&] { return ::read(from_.get(), buf, sizeof buf); });
        if (n > 0)
            decoder_.feed(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EAGAIN)
            return std::nullopt;
    }
}

}  // namespace morv::link
