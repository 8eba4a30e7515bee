/*
 * Starts the helper as a child process, talks to it over a Unix socket, and runs programs on
 * pseudo-terminals whose descriptors tests can hand over. HelperProcess sends the helper's stderr
 * to a log file, which serve() and wait_log() poll to learn how far it has come. HelperClient uses
 * the same length-prefixed JSON frames as the agent harness, but through sendmsg and recvmsg, so
 * that a descriptor can travel with a frame. PtyProgram owns the terminal's master side and a
 * program leading its own session, and cleans that program up in its destructor.
 */
#include "support/helper_harness.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace morv::test {

const char* helper_binary() { return MORV_HELPER_BIN; }

namespace {

int count_fds(const std::string& dir) {
    // The descriptor that opendir itself holds shows up when the directory is /proc/self/fd, so
    // own_fd_count() is one higher than without the call. Compare two counts with each other and
    // not with a fixed number.
    DIR* d = ::opendir(dir.c_str());
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

}  // namespace

// ---- HelperProcess ----

HelperProcess::HelperProcess(const std::vector<std::string>& args, std::string log_path,
                             const std::vector<std::string>& launcher)
    : log_path_(std::move(log_path)) {
    // The launcher's words come first, then the helper, then its arguments, so a launcher such as
    // setpriv runs the helper as its own command.
    std::vector<std::string> argv = launcher;
    argv.push_back(helper_binary());
    argv.insert(argv.end(), args.begin(), args.end());
    // Opened for appending, so lines from an earlier helper with the same log path stay in the
    // file.
    UniqueFd log(::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    proc_ = Process::spawn(argv, {}, false, -1, -1, log.get());
}

HelperProcess HelperProcess::serve(const std::string& socket_path, const std::string& log_path,
                                   const std::vector<std::string>& extra, bool wait_listening) {
    std::vector<std::string> args{"--socket", socket_path};
    args.insert(args.end(), extra.begin(), extra.end());
    HelperProcess p(args, log_path);
    if (wait_listening) {
        // The pid keeps a line left by an earlier helper in the same log from matching, and the
        // newline makes sure the whole line has been written.
        std::string needle = "info: listening on " + socket_path + ", pid " + std::to_string(p.pid()) + "\n";
        EXPECT_TRUE(p.wait_log(needle)) << "helper did not listen; log:\n" << p.log();
    }
    return p;
}

std::string HelperProcess::log() const { return read_file(log_path_); }

std::vector<std::string> HelperProcess::log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool HelperProcess::wait_log(const std::string& needle, std::chrono::milliseconds timeout) const {
    // Searches the log from its start on every poll, so a line written before the call matches at
    // once.
    return wait_until([&] { return log().find(needle) != std::string::npos; }, timeout);
}

int HelperProcess::fd_count() const { return count_fds("/proc/" + std::to_string(pid()) + "/fd"); }

int own_fd_count() { return count_fds("/proc/self/fd"); }

// ---- HelperClient ----

HelperClient::HelperClient(const std::string& socket_path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to " << socket_path << ": " << std::strerror(errno);
        fd_.reset();
    }
}

void HelperClient::send_raw(const std::string& bytes, int fd) {
    // Fails the test on an error, where try_send() hands the result to the caller.
    if (!send_bytes(bytes, fd)) ADD_FAILURE() << "send failed: " << std::strerror(errno);
}

bool HelperClient::try_send(const nlohmann::json& j, int fd) { return send_bytes(encode_frame(j.dump()), fd); }

bool HelperClient::send_bytes(const std::string& bytes, int fd) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        iovec iov{const_cast<char*>(bytes.data() + off), bytes.size() - off};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The buffer must be aligned for cmsghdr. CMSG_SPACE includes the padding behind the data
        // and CMSG_LEN does not: on 64-bit Linux they are 24 and 20 bytes for one int.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // The descriptor goes with the first piece only; attaching it again after a short write
        // would give the receiver a second copy. After an interrupted call off is still 0, so it
        // is attached again, as nothing was sent. The kernel passes on a duplicate, so the caller
        // still has to close its own.
        if (fd >= 0 && off == 0) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
        }
        ssize_t w = ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
    }
    return true;
}

void HelperClient::send(const nlohmann::json& j, int fd) { send_raw(encode_frame(j.dump()), fd); }

bool HelperClient::read_exact(char* buf, std::size_t n, Clock::time_point deadline, UniqueFd* fd) {
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        iovec iov{buf, n};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        // Without a control buffer the kernel discards a descriptor that arrives, so a caller
        // passing null cannot receive one.
        if (fd) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
        }
        ssize_t got = ::recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        // recvmsg sets msg_controllen to what really arrived, which is 0 for plain bytes, so the
        // header is looked at only when it can hold a descriptor.
        if (fd && msg.msg_controllen >= CMSG_LEN(sizeof(int))) {
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                int received;
                std::memcpy(&received, CMSG_DATA(c), sizeof received);
                fd->reset(received);
            }
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<HelperFrame> HelperClient::read(std::chrono::milliseconds timeout) {
    if (!fd_) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    HelperFrame f;
    unsigned char len[4];
    // The sender attaches a descriptor to a frame's first byte, so it arrives with the length
    // prefix and is asked for only here.
    if (!read_exact(reinterpret_cast<char*>(len), 4, deadline, &f.fd)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
    std::string text(n, '\0');
    // The body gets at least 10 seconds even when the caller's timeout is nearly over, so a short
    // timeout does not cut a frame that has begun.
    if (!read_exact(text.data(), n, std::max(deadline, Clock::now() + 10s), nullptr)) {
        ADD_FAILURE() << "frame cut short";
        return std::nullopt;
    }
    f.json = nlohmann::json::parse(text, nullptr, false);
    if (!f.json.is_object()) ADD_FAILURE() << "frame is not an object: " << text;
    return f;
}

std::string HelperClient::read_bytes(std::size_t n, std::chrono::milliseconds timeout) {
    std::string out(n, '\0');
    // After a failure the string still has n bytes, with zeros for those that did not arrive.
    if (!read_exact(out.data(), n, Clock::now() + timeout, nullptr)) ADD_FAILURE() << "raw bytes cut short";
    return out;
}

nlohmann::json HelperClient::request(const nlohmann::json& j, int fd, std::chrono::milliseconds timeout) {
    send(j, fd);
    auto f = read(timeout);
    if (!f) {
        ADD_FAILURE() << "no reply to " << j.dump();
        // An empty object lets the caller go on with value() lookups, which would throw on a null
        // value.
        return nlohmann::json::object();
    }
    EXPECT_FALSE(f->fd) << "a reply came with a descriptor: " << f->json.dump();
    return f->json;
}

Reclaimed HelperClient::reclaim(const std::string& id) {
    Reclaimed r;
    r.reply = request({{"op", "reclaim"}, {"id", id}});
    if (r.reply.value("ok", false)) {
        // The stream has a fixed order after a positive reply: the drained bytes raw, then a frame
        // carrying the descriptor. With "drained":5 exactly 5 bytes are taken here; any other
        // number would put the next read out of step. After a refusal nothing more is read.
        r.bytes = read_bytes(r.reply.value("drained", std::size_t{0}));
        auto f = read();
        if (!f) {
            ADD_FAILURE() << "no descriptor frame after reclaiming " << id;
        } else {
            EXPECT_EQ(f->json, nlohmann::json({{"op", "fd"}}));
            EXPECT_TRUE(f->fd) << "the descriptor frame came without a descriptor";
            r.fd = std::move(f->fd);
        }
    }
    return r;
}

std::map<std::string, nlohmann::json> HelperClient::list() {
    std::map<std::string, nlohmann::json> out;
    auto reply = request({{"op", "list"}});
    // Keyed by id, so a repeated id keeps its last entry. A reply without sessions gives an empty
    // map.
    for (const auto& entry : reply.value("sessions", nlohmann::json::array())) out[entry.value("id", "")] = entry;
    return out;
}

bool HelperClient::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char buf[4096];
    while (Clock::now() < deadline) {
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, 20);
        if (r <= 0) continue;
        ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

// ---- PtyProgram ----

PtyProgram PtyProgram::start(const std::vector<std::string>& argv, bool raw) {
    std::vector<char*> cargv = exec_vector(argv);
    PtyProgram p;
    // O_NOCTTY keeps the terminal from becoming the test runner's own controlling terminal.
    p.master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!p.master_ || ::grantpt(p.master_.get()) != 0 || ::unlockpt(p.master_.get()) != 0)
        throw std::runtime_error("no pseudo-terminal");
    // ptsname returns a static buffer that a later call overwrites, so the name is copied at once.
    std::string slave = ::ptsname(p.master_.get());
    // The modes are set before the program starts, so that nothing typed
    // early meets the line discipline it would not have.
    UniqueFd early(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ::ioctl(early.get(), TIOCSWINSZ, &ws);
    if (raw) {
        termios t{};
        ::tcgetattr(early.get(), &t);
        ::cfmakeraw(&t);
        ::tcsetattr(early.get(), TCSANOW, &t);
    }
    // The child closes its end once it leads a session of its own, so that no
    // test hands the helper a pid whose group is still the test runner's:
    // "end" would hang up ctest and make along with it.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    UniqueFd ready_read(ready[0]), ready_write(ready[1]);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::setsid();
        ::close(ready[1]);
        int s = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        if (s < 0) ::_exit(126);
        ::ioctl(s, TIOCSCTTY, 0);
        ::dup2(s, 0);
        ::dup2(s, 1);
        ::dup2(s, 2);
        // Closes s too, once its copies stand on 0 to 2. The signals are reset below because an
        // ignored signal stays ignored across exec, and the program would inherit that from the
        // test runner.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGHUP, SIG_DFL);
        ::execvp(cargv[0], cargv.data());
        ::_exit(127);
    }
    p.pid_ = pid;
    // The parent's own write end must go first, or the read below would never see the end of the
    // pipe.
    ready_write.reset();
    char byte;
    // Nothing is written to the pipe; the read returns 0 when the child closes its end or dies,
    // and that ends the loop.
    while (retry_eintr([&] { return ::read(ready_read.get(), &byte, 1); }) > 0) {
    }
    return p;
}

PtyProgram::PtyProgram(PtyProgram&& o) noexcept
    : master_(std::move(o.master_)), pid_(std::exchange(o.pid_, -1)), reaped_(o.reaped_) {}

PtyProgram::~PtyProgram() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);  // the whole session's group, children included
        ::kill(pid_, SIGKILL);
        // A program that reap() has collected has no status left to wait for.
        if (!reaped_) ::waitpid(pid_, nullptr, 0);
    }
}

std::optional<int> PtyProgram::reap(std::chrono::milliseconds timeout) {
    int status = 0;
    bool done = wait_until(
        [&] {
            if (reaped_) return true;
            // Gives the raw wait status, unlike Process::wait(): exit code 3 comes back as 768, so
            // callers need WIFEXITED and WEXITSTATUS.
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            return r == pid_;
        },
        timeout);
    if (!done) return std::nullopt;
    reaped_ = true;
    return status;
}

// Looks in /proc and does not wait for the pid, so an ended program stays a zombie whose status
// reap() can still collect.
bool PtyProgram::alive() const { return !reaped_ && !process_ended(pid_); }

bool process_ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name in parentheses may itself hold spaces and parentheses, so the last one is
    // searched for. In "42 (sh) Z 1" it is at index 6 and the state at 8. A missing file reads as
    // empty and counts as ended, as does a zombie.
    auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// ---- terminals ----

std::string read_until(int master, const std::string& needle, std::chrono::milliseconds timeout) {
    // Returns whatever arrived, with or without the needle, so the caller has to check. Bytes read
    // past the needle are in the result too and will not come again in a later call.
    std::string out;
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (out.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // On Linux a master whose other side has been closed by all its users gives EIO, which
        // ends the reading like an end-of-file.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void write_all(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ADD_FAILURE() << "write failed: " << std::strerror(errno);
            return;
        }
        off += static_cast<std::size_t>(w);
    }
}

}  // namespace morv::test
