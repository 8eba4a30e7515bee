#include "morv/hold/helper_client.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "morv/tty/programs.h"

namespace morv::hold {

namespace {

using helper_wire::Object;

// A helper that does not answer a request within this time is taken as
// gone; a take-over of many sessions answers well within it.
constexpr int kRequestTimeoutSec = 10;
// How long a helper may take from its start, or a take-over in progress
// (which waits up to 10 s for the old helper), until it listens.
constexpr std::uint64_t kReachMs = 15000;
constexpr int kStartAttempts = 3;
// A new helper taking over tries the lock every 25 ms.
constexpr int kSecondLookMs = 200;
constexpr int kPollMs = 10;
// A drain file stays near 32 MiB; a reclaim announcing far more than that is
// not from a helper.
constexpr std::int64_t kMaxDrained = std::int64_t{256} << 20;
// The log beside the socket starts again once it has grown past this.
constexpr off_t kMaxLog = 1 << 20;

std::string errno_text() { return std::strerror(errno); }

const char* nonempty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

std::string directory_of(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void make_dirs(const std::string& dir) {
    for (std::size_t pos = 1;; ++pos) {
        pos = dir.find('/', pos);
        ::mkdir(dir.substr(0, pos).c_str(), 0700);
        if (pos == std::string::npos) return;
    }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return retry_eintr([&] { return ::poll(&p, fd >= 0 ? 1 : 0, ms); }) > 0;
}

std::string last_line(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    auto nl = text.rfind('\n');
    if (nl != std::string_view::npos) text.remove_prefix(nl + 1);
    return std::string(text);
}

HeldEntry entry_of(const Object& o) {
    HeldEntry e;
    e.id = helper_wire::stringField(o, "id").value_or("");
    e.pid = helper_wire::intField(o, "pid").value_or(0);
    e.held = helper_wire::boolField(o, "held").value_or(false);
    e.exited = helper_wire::boolField(o, "exited").value_or(false);
    e.status = helper_wire::intField(o, "status").value_or(0);
    e.drained = helper_wire::intField(o, "drained").value_or(0);
    e.eof = helper_wire::boolField(o, "eof").value_or(false);
    return e;
}

bool ok(const Object& reply) { return helper_wire::boolField(reply, "ok").value_or(false); }

// A request that ran into the socket's time limit: the helper is there but
// does not answer, which is not the same as nobody listening.
class HelperTimeout : public tty::Failure {
public:
    using tty::Failure::Failure;
};

// The frame code's failure, said the way a person reads it.
// Thrown as what it is: returned by value, a timeout would be cut down to a
// plain Failure and never caught as one.
[[noreturn]] void throw_request_failure(const helper_wire::Failure& f, const std::string& socket) {
    std::string text = f.description();
    std::string stalled = std::strerror(EAGAIN);
    if (text == "recv: " + stalled)
        throw HelperTimeout("the helper did not answer within " + std::to_string(kRequestTimeoutSec) + " s");
    if (text == "send: " + stalled)
        throw HelperTimeout("the helper took no request for " + std::to_string(kRequestTimeoutSec) + " s");
    throw tty::Failure("cannot talk to the helper at " + socket + ": " + text);
}
std::string error_of(const Object& reply) { return helper_wire::stringField(reply, "error").value_or("no reason given"); }

}  // namespace

std::string default_helper_socket() {
    std::string path;
    // Only an absolute runtime directory is one; a relative one is ignored,
    // as its users expect.
    if (const char* run = nonempty_env("XDG_RUNTIME_DIR"); run && run[0] == '/') {
        path = std::string(run) + "/morv/helper.sock";
    } else if (const char* dir = nonempty_env("MORV_AGENT_DIR")) {
        path = std::string(dir) + "/helper.sock";
    } else if (const char* cache = nonempty_env("XDG_CACHE_HOME")) {
        path = std::string(cache) + "/morv/helper.sock";
    } else if (const char* home = nonempty_env("HOME")) {
        path = std::string(home) + "/.cache/morv/helper.sock";
    } else {
        throw tty::Failure("no place for the helper's socket: neither XDG_RUNTIME_DIR nor HOME is set (set one of them)");
    }
    // The helper keeps its drain files beside the socket, so a shorter path
    // elsewhere (a shared directory) is no way out.
    if (path.size() > helper_wire::kMaxSocketPath)
        throw tty::Failure("the helper's socket path is too long: " + path);
    return path;
}

std::string helper_executable(const std::string& given) {
    if (!given.empty()) {
        if (given.find('/') != std::string::npos) {
            if (!tty::executable(given)) throw tty::Failure("no helper found: " + given + " is not an executable file");
            return given;
        }
        if (auto p = tty::search_path(given)) return *p;
        throw tty::Failure("no helper found: " + given + " is not on PATH");
    }
    if (std::string dir = tty::own_dir(); !dir.empty()) {
        // Installed side by side, or in the build tree (morv/ beside helper/).
        for (const char* rel : {"/morv-helper", "/../helper/morv-helper"}) {
            std::string candidate = dir + rel;
            if (!tty::executable(candidate)) continue;
            char* real = ::realpath(candidate.c_str(), nullptr);
            if (real) candidate = real;
            std::free(real);
            return candidate;
        }
    }
    if (auto p = tty::search_path("morv-helper")) return *p;
    throw tty::Failure("no helper found: morv-helper is neither beside morv nor on PATH");
}

int shell_status(std::int64_t wait_status) {
    auto w = static_cast<int>(wait_status);
    if (WIFSIGNALED(w)) return 128 + WTERMSIG(w);
    return WEXITSTATUS(w);
}

// ---- HelperConnection ----

std::optional<HelperConnection> HelperConnection::connect(const std::string& socket) {
    auto address = helper_wire::unixAddress(socket);
    if (!address) throw tty::Failure("the helper's socket path is too long: " + socket);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw tty::Failure("cannot make a socket to reach the helper at " + socket + ": " + errno_text());
    if (retry_eintr([&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address); }) != 0)
        return std::nullopt;
    timeval tv{kRequestTimeoutSec, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    HelperConnection c(std::move(fd), socket);
    Object hello;
    try {
        hello = c.request(Object{{"op", "hello"}, {"v", 1}});
    } catch (const HelperTimeout& e) {
        throw tty::Failure("the helper at " + socket + " is there but stuck: " + e.what());
    } catch (const tty::Failure&) {
        // A helper on its way out (idle, or handing over) closes without an
        // answer; to the caller that is nobody listening.
        return std::nullopt;
    }
    // A helper that cannot serve the connection says why.
    if (!ok(hello) && hello.contains("error"))
        throw tty::Failure("the helper at " + socket + " refused the connection: " + error_of(hello));
    if (!ok(hello) || helper_wire::intField(hello, "v") != 1)
        throw tty::Failure("what answers at " + socket + " is not a helper that morv can use");
    c.helper_pid_ = static_cast<pid_t>(helper_wire::intField(hello, "pid").value_or(0));
    return c;
}

Object HelperConnection::request(const Object& req, int fd) {
    std::optional<helper_wire::Failure> unsent;
    try {
        helper_wire::writeFrame(req, fd, socket_.get());
    } catch (const helper_wire::Failure& f) {
        // A helper that refuses a connection answers before it is asked and
        // closes; its answer is still there to read.
        unsent = f;
    }
    try {
        auto reply = helper_wire::readFrame(socket_.get());
        if (!reply && unsent) throw *unsent;
        if (!reply) throw tty::Failure("the helper at " + path_ + " closed the connection");
        // Only the descriptor frames behind a reply carry one.
        return std::move(reply->object);
    } catch (const helper_wire::Failure& f) {
        throw_request_failure(f, path_);
    }
}

Object HelperConnection::list_json() {
    Object reply = request(Object{{"op", "list"}});
    auto it = reply.find("sessions");
    if (!ok(reply) || it == reply.end() || !it->is_array()) throw tty::Failure("the helper's list cannot be read");
    return *it;
}

std::vector<HeldEntry> HelperConnection::list() {
    std::vector<HeldEntry> out;
    for (const Object& o : list_json()) {
        if (o.is_object()) out.push_back(entry_of(o));
    }
    return out;
}

std::optional<HeldEntry> HelperConnection::find(const std::string& id) {
    for (HeldEntry& e : list()) {
        if (e.id == id) return std::move(e);
    }
    return std::nullopt;
}

std::optional<Reclaimed> HelperConnection::reclaim(const std::string& id) {
    Object reply = request(Object{{"op", "reclaim"}, {"id", id}});
    if (!ok(reply)) {
        if (error_of(reply) == "no such session") return std::nullopt;
        throw tty::Failure("cannot reclaim " + id + ": " + error_of(reply));
    }
    std::int64_t n = helper_wire::intField(reply, "drained").value_or(-1);
    if (n < 0 || n > kMaxDrained) throw tty::Failure("the helper's reclaim of " + id + " cannot be read");
    Reclaimed r;
    r.pid = static_cast<pid_t>(helper_wire::intField(reply, "pid").value_or(0));
    r.exited = helper_wire::boolField(reply, "exited").value_or(false);
    r.status = helper_wire::intField(reply, "status").value_or(0);
    r.eof = helper_wire::boolField(reply, "eof").value_or(false);
    try {
        std::vector<char> bytes = helper_wire::readExactly(static_cast<std::size_t>(n), socket_.get());
        r.drained.assign(bytes.begin(), bytes.end());
        auto fd = helper_wire::readFrame(socket_.get());
        if (!fd || !fd->fd || helper_wire::stringField(fd->object, "op") != "fd")
            throw tty::Failure("the helper sent no terminal for " + id);
        r.master = UniqueFd(fd->fd.release());
    } catch (const helper_wire::Failure& f) {
        throw_request_failure(f, path_);
    }
    return r;
}

void HelperConnection::hold(const std::string& id, pid_t pid, int master) {
    Object reply = request(Object{{"op", "hold"}, {"id", id}, {"pid", pid}}, master);
    if (!ok(reply)) throw tty::Failure("the helper does not keep " + id + ": " + error_of(reply));
}

bool HelperConnection::hold_new(const std::string& id, pid_t pid, int master) {
    Object reply = request(Object{{"op", "hold"}, {"id", id}, {"pid", pid}, {"new", true}}, master);
    if (!ok(reply) && error_of(reply) == "id taken") return false;
    if (!ok(reply)) throw tty::Failure("the helper does not keep " + id + ": " + error_of(reply));
    return true;
}

HelperConnection::ProgramEnd HelperConnection::wait_exit(const std::string& id, int ms) {
    using Is = ProgramEnd::Is;
    Object reply = request(Object{{"op", "waitExit"}, {"id", id}, {"ms", ms}});
    if (!ok(reply)) return {error_of(reply) == "no such session" ? Is::gone : Is::unknown};
    if (!helper_wire::boolField(reply, "exited").value_or(false)) return {Is::running};
    return {Is::exited, helper_wire::intField(reply, "status").value_or(0)};
}

bool HelperConnection::release(const std::string& id) { return ok(request(Object{{"op", "release"}, {"id", id}})); }

bool HelperConnection::end(const std::string& id) { return ok(request(Object{{"op", "end"}, {"id", id}})); }

// ---- starting a helper ----

std::string helper_log_path(const std::string& socket) { return socket + ".log"; }

bool helper_lock_free(const std::string& socket) {
    std::string lock = socket + ".lock";
    UniqueFd fd(retry_eintr([&] { return ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW); }));
    if (!fd) return true;  // no lock file: no helper has ever claimed the path
    // Taken and let go at once by the close; a helper that tries in this
    // instant tries again (a take-over) or finds us gone on its next start.
    return retry_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) == 0;
}

bool StartedHelper::ended() const { return !pidfd || wait_readable(pidfd.get(), 0); }

std::string StartedHelper::log_since_start() const {
    std::string out;
    UniqueFd fd(open_cloexec(log_path.c_str(), O_RDONLY));
    if (!fd) return out;
    char buf[65536];
    for (off_t at = static_cast<off_t>(log_offset);;) {
        ssize_t n = retry_eintr([&] { return ::pread(fd.get(), buf, sizeof buf, at); });
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

StartedHelper start_helper(const std::string& exe, const std::string& socket, const std::vector<std::string>& extra) {
    StartedHelper h;
    make_dirs(directory_of(socket));
    h.log_path = helper_log_path(socket);
    struct stat st {};
    if (::lstat(h.log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxLog)
        ::rename(h.log_path.c_str(), (h.log_path + ".old").c_str());
    UniqueFd log(open_cloexec(h.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
    if (!log) throw tty::Failure("cannot open the helper's log " + h.log_path + ": " + errno_text());
    if (::fstat(log.get(), &st) == 0) h.log_offset = static_cast<std::uint64_t>(st.st_size);
    UniqueFd null(open_cloexec("/dev/null", O_RDWR));
    if (!null) throw tty::Failure("cannot open /dev/null: " + errno_text());

    std::vector<std::string> args{exe, "--socket", socket};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Nobody's child but init's, in a session it does not lead, so it can
    // never gain a controlling terminal; no descriptor of morv's but its
    // streams; and no directory kept busy.
    SpawnPlan plan;
    plan.argv = argv.data();
    plan.stdio[0] = null.get();
    plan.stdio[1] = null.get();
    plan.stdio[2] = log.get();
    plan.detach = true;
    plan.close_others = true;
    plan.dir = "/";
    Spawned started = spawn(plan);
    if (!started.ok()) throw tty::Failure("cannot start the helper " + exe + ": " + tty::why_not_started(started));
    h.pid = started.pid;
    h.pidfd.reset(pidfd_open(h.pid));
    return h;
}

HelperConnection reach_helper(const HelperPlace& place) {
    std::uint64_t deadline = now_ms() + kReachMs;
    std::optional<StartedHelper> ours;
    std::string exe;
    int starts = 0;
    bool looked_twice = false;
    for (;;) {
        if (auto c = HelperConnection::connect(place.socket)) return std::move(*c);
        bool ours_alive = ours && !ours->ended();
        // A helper that holds the lock is starting or taking over; starting
        // another now could only get in its way. Nor is a free lock proof:
        // an old helper that has handed its sessions over has let go of it,
        // and the new one takes it within moments. A helper started in that
        // moment would keep the new one from ever listening.
        if (!ours_alive && helper_lock_free(place.socket)) {
            if (!looked_twice) {
                looked_twice = true;
                wait_readable(-1, kSecondLookMs);
                continue;
            }
            if (starts == kStartAttempts) {
                std::string said = last_line(ours ? ours->log_since_start() : std::string());
                throw tty::Failure("cannot start the helper " + exe + ": it left without listening on " + place.socket +
                                  (said.empty() ? std::string() : " (" + said + ")"));
            }
            if (exe.empty()) exe = helper_executable(place.executable);
            ours = start_helper(exe, place.socket);
            ++starts;
            continue;
        }
        looked_twice = false;
        if (now_ms() >= deadline) throw tty::Failure("no helper answers at " + place.socket);
        if (ours_alive)
            wait_readable(ours->pidfd.get(), kPollMs);
        else
            wait_readable(-1, kPollMs);
    }
}

}  // namespace morv::hold
