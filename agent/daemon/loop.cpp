// Start-up, the poll loop, client connections and frame reception.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent/base/features.h"
#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "common/base/clock.h"
#include "common/wire/frame.h"

namespace morv {

namespace {

// The SIGCHLD handler's only channel into the loop.
int g_signal_pipe[2] = {-1, -1};

void on_sigchld(int) {
    int saved = errno;
    const char one = 1;
    ssize_t ignored = ::write(g_signal_pipe[1], &one, 1);
    (void)ignored;
    errno = saved;
}

// A negative time never expires; neither does one too large to count in
// milliseconds, which would otherwise wrap round to a short wait.
bool idle_expired(std::uint64_t idle_ms, long long idle_seconds) {
    if (idle_seconds < 0) return false;
    auto secs = static_cast<std::uint64_t>(idle_seconds);
    if (secs > UINT64_MAX / 1000u) return false;
    return idle_ms > secs * 1000u;
}

const char* skip_space(const char* p) {
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    return p;
}

}  // namespace

std::uint64_t parse_log_cap(const char* v) {
    // strtoull semantics: sign allowed, a negative value wraps modulo 2^64.
    const char* p = skip_space(v);
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    std::uint64_t n = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        std::uint64_t d = static_cast<std::uint64_t>(*p - '0');
        if (n > (UINT64_MAX - d) / 10) overflow = true;
        n = n * 10 + d;
    }
    if (overflow) return UINT64_MAX;
    return neg ? (0 - n) : n;
}

long long parse_idle_seconds(const char* v) {
    const char* p = skip_space(v);
    bool neg = false;
    if (*p == '+' || *p == '-') neg = (*p++ == '-');
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        if (n > (INT64_MAX - d) / 10) return neg ? INT64_MIN : INT64_MAX;
        n = n * 10 + d;
    }
    return neg ? -n : n;
}

DaemonOptions options_from_environment() {
    DaemonOptions o;
    if (const char* v = std::getenv("MORV_AGENT_LOG_CAP"); v && *v) o.log_cap = parse_log_cap(v);
    if (const char* v = std::getenv("MORV_AGENT_IDLE"); v && *v) o.idle_seconds = parse_idle_seconds(v);
    // A range that cannot be read leaves the default.
    if (const char* v = std::getenv("MORV_UDP_PORTS"); v && *v) parse_udp_ports(v, o.udp_low, o.udp_high);
    return o;
}

const Daemon::Op Daemon::kOps[] = {
    {op::kAttach, &Daemon::op_attach},   {op::kList, &Daemon::op_list},       {op::kDetach, &Daemon::op_detach},
    {op::kResize, &Daemon::op_resize},   {op::kSignal, &Daemon::op_signal},   {op::kKill, &Daemon::op_kill},
    {op::kEndAll, &Daemon::op_end_all},  {op::kQuit, &Daemon::op_quit},       {op::kState, &Daemon::op_state},
    {op::kProcess, &Daemon::op_process}, {op::kApi, &Daemon::op_api},         {op::kApiReply, &Daemon::op_api_reply},
    {op::kLabel, &Daemon::op_label},     {op::kUpgrade, &Daemon::op_upgrade},
    {op::kCommands, &Daemon::op_commands}, {op::kTimes, &Daemon::op_times},
    {op::kDatagram, &Daemon::op_datagram},
    {op::kClaim, &Daemon::op_claim},
    {op::kHooks, &Daemon::op_hooks},
};

Daemon::Daemon(DaemonOptions options) : options_(options) {}

void Daemon::run() {
    if (!start()) return;
    while (step()) {
    }
}

void Daemon::set_up_process() {
    ::signal(SIGPIPE, SIG_IGN);
    // Under a file-size limit a log write past it fails like a full disk
    // instead of killing the daemon and every session with it.
    ::signal(SIGXFSZ, SIG_IGN);
    if (g_signal_pipe[0] < 0) {
        if (::pipe2(g_signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) fatal("pipe");
    }
    struct sigaction sa {};
    sa.sa_handler = on_sigchld;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGCHLD, &sa, nullptr);
    ::signal(SIGHUP, SIG_IGN);
    // Orphans of the sessions' processes become our children rather than
    // init's: a port scan then finds the ones still on a session's terminal
    // without reading every process on the machine, and the loop reaps them.
    adopts_orphans_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    epoll_fd_.reset(::epoll_create1(EPOLL_CLOEXEC));
}

bool Daemon::start() {
    make_dirs(g_paths.sessions_dir.c_str());
    check_state_dirs();
    set_up_process();

    listen_fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_fd_) fatal("socket: %s", std::strerror(errno));

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, g_paths.socket_path.c_str(), g_paths.socket_path.size() + 1);

    {
        // Only a daemon of this user counts as serving: another user
        // listening at the path (the short /tmp name is guessable) must not
        // keep ours from starting.
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (probe &&
            retry_eintr([&] { return ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) == 0) {
            ucred cred{};
            socklen_t len = sizeof cred;
            if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid()) {
                return false;
            }
        }
    }
    if (::unlink(g_paths.socket_path.c_str()) != 0 && errno != ENOENT) {
        struct stat st {};
        if (::lstat(g_paths.socket_path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
            fatal_socket_path_taken(static_cast<unsigned>(st.st_uid));
        }
    }

    mode_t old = ::umask(077);
    int rc = ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int bind_errno = errno;
    ::umask(old);
    if (rc != 0) {
        if (bind_errno == EADDRINUSE) return false;
        fatal("bind: %s", std::strerror(bind_errno));
    }
    ::chmod(g_paths.socket_path.c_str(), 0600);
    if (::listen(listen_fd_.get(), 16) != 0) fatal("listen: %s", std::strerror(errno));
    set_nonblocking(listen_fd_.get());
    spare_fd_.reset(open_cloexec("/dev/null", O_RDONLY));

    last_activity_ = now_ms();
    last_sweep_ = 0;
    return true;
}

int Daemon::attached_count(int si) const {
    int n = 0;
    for (const ClientRecord& c : clients_)
        if (c.in_use && c.session == si) ++n;
    return n;
}

bool Daemon::require_attached(int ci) {
    ClientRecord& c = client(ci);
    if (c.session >= 0) return true;
    send_error(c.out_buf, daemon_error::kNotAttached);
    return false;
}

bool Daemon::step() {
    PollSet set;
    refill_client_queues();
    build_poll_set(set);
    if (!keep_serving(set)) return false;
    int ready = wait_for_events(set);
    waited_ = true;
    handle_ready(set, ready);
    release_held_marks();
    release_kept_claims();
    advance_installs();
    service_datagrams();
    sweep_status();
    return true;
}

void Daemon::refill_client_queues() {
    for (int ci = 0; ci < kMaxClients; ++ci) {
        if (client(ci).in_use) pump_output(ci);
    }
}

void Daemon::PollSet::add(int fd, short events, Kind kind, int index, std::uint64_t tag) {
    fds[n] = {fd, events, 0};
    owner[n] = tag;
    what[n++] = {kind, index};
}

namespace {
// Owner tags: the kind in the top bits, then what tells one holder of a
// descriptor from the next.
constexpr std::uint64_t owner_tag(int kind, std::uint64_t who) {
    return (static_cast<std::uint64_t>(kind + 1) << 60) | (who & ((std::uint64_t{1} << 60) - 1));
}
}  // namespace

void Daemon::build_poll_set(PollSet& set) const {
    set.add(listen_fd_.get(), POLLIN, PollSet::kListener, 0, owner_tag(PollSet::kListener, 0));
    set.add(g_signal_pipe[0], POLLIN, PollSet::kSignal, 0, owner_tag(PollSet::kSignal, 0));
    for (int si = 0; si < kMaxSessions; ++si) {
        const SessionRecord& s = session(si);
        if (!s.in_use) continue;
        set.any_session = true;
        if (!s.master_fd) continue;
        short ev = POLLIN;
        if (s.pty_input.pending()) ev |= POLLOUT;
        set.add(s.master_fd.get(), ev, PollSet::kSession, si,
                owner_tag(PollSet::kSession, (static_cast<std::uint64_t>(si) << 32) |
                                                 static_cast<std::uint32_t>(s.shell_pid)));
    }
    for (int ci = 0; ci < kMaxClients; ++ci) {
        const ClientRecord& c = client(ci);
        if (!c.in_use) continue;
        set.any_client = true;
        if (c.session >= 0) set.any_attached = true;
        if (is_datagram(ci)) {
            set.add(datagrams_[static_cast<std::size_t>(ci)].sock.get(), takes_requests(c) ? POLLIN : 0,
                    PollSet::kDatagram, ci, owner_tag(PollSet::kDatagram, c.serial));
            continue;
        }
        short ev = 0;
        if (c.out_buf.pending()) ev |= POLLOUT;
        if (takes_requests(c)) ev |= POLLIN;
        set.add(c.fd.get(), ev, PollSet::kClient, ci, owner_tag(PollSet::kClient, c.serial));
    }
}

bool Daemon::keep_serving(const PollSet& set) {
    std::uint64_t now = now_ms();
    if (quitting_) {
        if (!set.any_client) {
            ::unlink(g_paths.socket_path.c_str());
            return false;
        }
        last_activity_ = now;
    } else if (set.any_session || set.any_client) {
        last_activity_ = now;
    } else if (idle_expired(now - last_activity_, options_.idle_seconds)) {
        // The relay that started us connects only once we listen, and a
        // client may be waiting at the listener right now: leaving before the
        // first wait, or with a connection not yet accepted, would drop it
        // (with a short idle time, under load, the very client we were
        // started for).
        if (!waited_ || connection_waiting()) return true;
        ::unlink(g_paths.socket_path.c_str());
        return false;
    }
    return true;
}

bool Daemon::connection_waiting() const {
    pollfd p{listen_fd_.get(), POLLIN, 0};
    return retry_eintr([&] { return ::poll(&p, 1, 0); }) > 0 && (p.revents & POLLIN);
}

int Daemon::wait_for_events(PollSet& set) {
    int timeout = set.any_attached ? kPollAttachedMs : (set.any_session ? kPollDetachedMs : kPollIdleMs);
    if (set.any_attached) {
        // Until the next status sweep.
        const std::uint64_t now = now_ms(), due = last_sweep_ + kSweepIntervalMs;
        timeout = due <= now ? 0 : static_cast<int>(std::min<std::uint64_t>(due - now, kSweepIntervalMs));
    }
    // A mark's beginning held back from the stream goes out when its time is up.
    if (int held = held_marks_wait(); held >= 0 && held < timeout) timeout = held;
    if (int kept = kept_claims_wait(); kept >= 0 && kept < timeout) timeout = kept;
    // So does the time-out of a stage of an install.
    if (int due = installs_wait(); due >= 0 && due < timeout) timeout = due;
    // A datagram due sooner (a time-out, an acknowledgement) cuts the wait short.
    timeout = datagram_timeout(timeout);
    int ready = epoll_fd_ ? wait_epoll(set, timeout) : ::poll(set.fds.data(), set.n, timeout);
    if (ready < 0) {
        if (errno != EINTR) fatal("poll: %s", std::strerror(errno));
        ready = 0;
    }
    return ready;
}

// Brings the epoll set in line with the poll set. A descriptor number whose
// owner changed is registered afresh: the kernel forgets a file when it is
// closed, and the number may since have come back for another one.
bool Daemon::register_poll_set(const PollSet& set) {
    for (std::size_t i = 0; i < set.n; ++i) {
        const int fd = set.fds[i].fd;
        if (fd < 0) continue;
        if (static_cast<std::size_t>(fd) >= registered_.size()) registered_.resize(static_cast<std::size_t>(fd) + 1);
        Registration& r = registered_[static_cast<std::size_t>(fd)];
        epoll_event ev{};
        ev.events = static_cast<std::uint16_t>(set.fds[i].events);
        ev.data.fd = fd;
        if (r.owner != set.owner[i]) {
            ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, fd, nullptr);  // whatever is left under this number
            if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        } else if (r.events != ev.events) {
            if (::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_MOD, fd, &ev) != 0 &&
                (errno != ENOENT || ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0))
                return false;
        }
        r = {set.owner[i], ev.events};
    }
    return true;
}

int Daemon::wait_epoll(PollSet& set, int timeout) {
    if (!register_poll_set(set)) {
        // Out of kernel memory for it, or some such: poll from now on.
        epoll_fd_.reset();
        registered_.clear();
        return ::poll(set.fds.data(), set.n, timeout);
    }
    std::array<epoll_event, PollSet::kMaxEntries> events;
    int n = ::epoll_wait(epoll_fd_.get(), events.data(), static_cast<int>(set.n), timeout);
    if (n <= 0) return n;
    // Back into the poll set, so that the entries are handled in its order.
    int ready = 0;
    for (int k = 0; k < n; ++k) {
        for (std::size_t i = 0; i < set.n; ++i) {
            if (set.fds[i].fd != events[static_cast<std::size_t>(k)].data.fd) continue;
            const auto wanted = static_cast<std::uint32_t>(set.fds[i].events) | POLLERR | POLLHUP;
            set.fds[i].revents = static_cast<short>(events[static_cast<std::size_t>(k)].events & wanted);
            if (set.fds[i].revents) ++ready;
            break;
        }
    }
    return ready;
}

void Daemon::handle_ready(const PollSet& set, int ready) {
    for (std::size_t i = 0; ready > 0 && i < set.n; ++i) {
        short re = set.fds[i].revents;
        if (!re) continue;
        auto [kind, idx] = set.what[i];
        switch (kind) {
            case PollSet::kListener: accept_pending(); break;
            case PollSet::kSignal: drain_signal_pipe(); break;
            case PollSet::kSession: {
                const SessionRecord& s = session(idx);
                // An earlier entry of this pass may have ended the session.
                if (!s.in_use || s.master_fd.get() != set.fds[i].fd) break;
                handle_session(idx, re);
                break;
            }
            case PollSet::kClient: {
                const ClientRecord& c = client(idx);
                if (!c.in_use || c.fd.get() != set.fds[i].fd) break;
                handle_client(idx, re);
                break;
            }
            case PollSet::kDatagram:
                if (!client(idx).in_use || !is_datagram(idx) || datagram_endpoint(idx).sock.get() != set.fds[i].fd) break;
                receive_datagrams(idx);
                break;
        }
    }
}

void Daemon::drain_signal_pipe() {
    char sink[64];
    while (retry_eintr([&] { return ::read(g_signal_pipe[0], sink, sizeof sink); }) > 0) {
    }
    reap_children();
}

void Daemon::handle_session(int si, short re) {
    if (re & POLLOUT) write_input(si);
    if (re & (POLLIN | POLLERR | POLLHUP)) {
        drain_pty(si, kDrainPerPass);
        output_arrived(si);
    }
}

void Daemon::sweep_status() {
    std::uint64_t now = now_ms();
    if (now - last_sweep_ < kSweepIntervalMs) return;
    std::array<bool, kMaxSessions> attached{};
    for (const ClientRecord& c : clients_) {
        if (c.in_use && c.session >= 0) attached[static_cast<std::size_t>(c.session)] = true;
    }
    for (int si = 0; si < kMaxSessions; ++si) {
        SessionRecord& s = session(si);
        if (!s.in_use || !attached[static_cast<std::size_t>(si)]) continue;
        if (s.marks.hooked_count) check_hooked_shells(si);
        // A session none of whose processes has run since its last port
        // scan has nothing new to report: the sweep of an idle session is
        // one read of its shell's run counters.
        if (adopts_orphans_ && s.master_fd && !s.exited && s.port_memo.shell_pid == s.shell_pid &&
            port_scanner_.session_quiet(s.port_memo))
            continue;
        collect_status(si, false);
    }
    last_sweep_ = now;
}

void Daemon::accept_pending() {
    while (true) {
        int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) continue;
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_) {
                // Out of descriptors, the waiting connection would keep the
                // listener readable and the loop spinning: the spare makes
                // room to take it and close it at once.
                spare_fd_.reset();
                UniqueFd refused(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
                spare_fd_.reset(open_cloexec("/dev/null", O_RDONLY));
                if (refused) continue;
            }
            return;
        }
        UniqueFd conn(fd);
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
        accept_client(std::move(conn));
    }
}

int Daemon::accept_client(UniqueFd fd) {
    for (int ci = 0; ci < kMaxClients; ++ci) {
        ClientRecord& c = client(ci);
        if (c.in_use) continue;
        set_nonblocking(fd.get());
        set_cloexec(fd.get());
        c = ClientRecord{};
        c.in_use = true;
        c.fd = std::move(fd);
        c.session = -1;
        c.serial = next_serial_++;
        return ci;
    }
    return -1;  // fd closes with the handle
}

void Daemon::close_client(int ci) {
    ClientRecord& c = client(ci);
    if (!c.in_use) return;
    // Gone without leaving: a run's claim waits a while for it to come back.
    if (c.session >= 0 && c.claim_held && c.claim_keeps && c.input_id) {
        SessionRecord& s = session(c.session);
        s.claim_stream = c.input_id;
        s.claim_kept_until = now_ms() + kClaimKeptMs;
        c.claim_held = false;
    }
    int si = leave_session(ci);
    forget_pane_client(ci);
    c = ClientRecord{};
    datagram_endpoint(ci) = DatagramEndpoint{};
    if (si >= 0) size_to_remaining(si);
}

void Daemon::detach_client(int ci) {
    int si = leave_session(ci);
    if (si >= 0) size_to_remaining(si);
}

int Daemon::leave_session(int ci) {
    ClientRecord& c = client(ci);
    const int si = c.session;
    if (si >= 0) client_leaving_session(ci);
    if (si >= 0 && c.claim_held) pass_claim(si, ci);
    c.claim_held = false;
    c.claim_asked = 0;
    c.session = -1;
    c.watch = false;
    return si;
}

void Daemon::size_to_remaining(int si) {
    SessionRecord& s = session(si);
    if (!s.in_use || !s.master_fd) return;
    const ClientRecord* latest = nullptr;
    for_each_attached(si, [&](int, ClientRecord& c) {
        if (!c.watch && c.cols > 0 && c.rows > 0 && (!latest || c.attached_at > latest->attached_at)) latest = &c;
    });
    // The terminal signals the program only when the size really changes,
    // and only then are the clients told.
    if (latest) resize_session(si, latest->rows, latest->cols);
}

void Daemon::handle_client(int ci, short re) {
    ClientRecord& c = client(ci);
    if (re & POLLOUT) {
        if (!buf_flush(c.out_buf, c.fd.get())) {
            close_client(ci);
            return;
        }
        pump_output(ci);
    }
    // A closing client is read no more, even when it hangs up: what it sent
    // after "quit" or an oversized frame must not be carried out. One that
    // does not read its replies is not read either until it catches up,
    // unless it has hung up: reading then finds the end and closes it.
    const bool hung_up = !c.closing && (re & (POLLERR | POLLHUP));
    if ((takes_requests(c) && (re & POLLIN)) || hung_up) {
        char buf[65536];
        ssize_t r = ::read(c.fd.get(), buf, sizeof buf);
        if (r == 0) {
            close_client(ci);
            return;
        }
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                close_client(ci);
                return;
            }
        } else {
            receive(ci, buf, static_cast<std::size_t>(r));
        }
    }
    if (!c.in_use) return;
    flush_client(ci);
    serve_held_requests(ci);
    if (!c.in_use) return;
    if (c.closing && !c.out_buf.pending()) close_client(ci);
}

// Requests held back while the client's replies were over the bound go on
// once they have left: the client may be waiting for those replies before it
// sends anything more, so nothing else would wake them.
void Daemon::serve_held_requests(int ci) {
    ClientRecord& c = client(ci);
    while (c.in_use && takes_requests(c) && c.in_buf.pending()) {
        const std::size_t before = c.in_buf.pending();
        process_input(ci);
        if (!c.in_use || c.in_buf.pending() == before) return;
        flush_client(ci);
    }
}

void Daemon::receive(int ci, const void* bytes, std::size_t n) {
    buf_append(client(ci).in_buf, bytes, n);
    process_input(ci);
}

void Daemon::process_input(int ci) {
    ClientRecord& c = client(ci);
    while (c.in_use && takes_requests(c)) {
        ByteQueue& in = c.in_buf;
        if (c.raw_kind != RawKind::None) {
            if (in.pending() < c.raw_left) return;
            std::span<const char> payload(in.head(), static_cast<std::size_t>(c.raw_left));
            if (c.session < 0) {
                if (c.raw_kind == RawKind::Checkpoint) send_error(c.out_buf, daemon_error::kNotAttached);
            } else if (c.raw_kind == RawKind::Input) {
                take_input(ci, payload);
            } else if (c.raw_kind == RawKind::Checkpoint) {
                store_checkpoint(ci, payload);
            }
            in.consume(static_cast<std::size_t>(c.raw_left));
            c.raw_kind = RawKind::None;
            c.raw_left = 0;
            continue;
        }
        if (in.pending() < 4) return;
        std::uint32_t len = get_be32(reinterpret_cast<const unsigned char*>(in.head()));
        if (len > kMaxFrameText) {
            send_error(c.out_buf, daemon_error::kFrameTooLong);
            c.closing = true;
            return;
        }
        if (in.pending() < 4u + len) return;
        ParsedFrame frame;
        bool ok = frame.parse(std::string_view(in.head() + 4, len));
        in.consume(4u + len);
        if (!ok) {
            send_error(c.out_buf, daemon_error::kBadFrame);
            continue;
        }
        const FrameFields& f = frame.fields;
        auto op = field_text(f, "op");
        // A frame whose first "n" is numeric (a number, or a boolean as 1 or 0)
        // announces a raw payload.
        const std::int64_t announced = field_number(f, "n", -1);
        if (op && announced >= 0 && (*op == op::kInput || *op == op::kCheckpoint)) {
            std::uint64_t n = static_cast<std::uint64_t>(announced);
            if (n > kMaxRawPayload) {
                send_error(c.out_buf, daemon_error::kRawPayloadTooLong);
                c.closing = true;
                return;
            }
            if (!c.hello_done) send_error(c.out_buf, daemon_error::kHelloFirst);
            c.raw_kind = (*op == op::kInput) ? RawKind::Input : RawKind::Checkpoint;
            c.raw_left = n;
            c.raw_cols = static_cast<int>(field_number(f, "cols"));
            c.raw_rows = static_cast<int>(field_number(f, "rows"));
            if (c.raw_kind == RawKind::Input && (!c.hello_done || c.session < 0)) c.raw_kind = RawKind::Discard;
            continue;
        }
        dispatch(ci, f);
        if (c.closing) return;
    }
}

void Daemon::dispatch(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    auto op = field_text(f, "op");
    if (!op) {
        send_error(c.out_buf, daemon_error::kNoOp);
        return;
    }
    if (*op == op::kHello) {
        op_hello(ci, f);
        return;
    }
    if (!c.hello_done) {
        send_error(c.out_buf, daemon_error::kHelloFirst);
        return;
    }
    for (const Op& entry : kOps) {
        if (entry.name == *op) {
            (this->*entry.handler)(ci, f);
            return;
        }
    }
    send_error(c.out_buf, daemon_error::kUnknownOp);
}

void Daemon::op_hello(int ci, const FrameFields&) {
    ClientRecord& c = client(ci);
    c.hello_done = true;
    send_frame(c.out_buf, "{\"op\":\"ok\",\"version\":%d,\"agent\":\"%s\",\"platform\":\"%s\",\"pid\":%d,\"features\":%s}",
               kProtocolVersion, kAgentVersion, platform_text(), static_cast<int>(::getpid()), feature_json());
}

void Daemon::op_quit(int ci, const FrameFields&) {
    end_all_sessions();
    ClientRecord& c = client(ci);
    send_frame(c.out_buf, "{\"op\":\"ok\"}");
    c.closing = true;
    quitting_ = true;
}

}  // namespace morv
