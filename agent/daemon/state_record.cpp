// Writing and reading the record that carries the daemon's state across an
// upgrade (layout: state_record.h). The one list of what crosses is
// Daemon::carry_state; the writer and the reader are two ways of walking it.
#include "agent/daemon/state_record.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "common/wire/frame.h"

namespace morv {

// A field added to one of these records must cross the upgrade too: list it in
// carry_state, raise kStateFormat, then bring the size here up to date. (The
// sizes are those of 64-bit builds.)
constexpr bool kLp64 = sizeof(void*) == 8;
static_assert(!kLp64 || sizeof(ClientRecord) == 200,
              "ClientRecord changed: carry the new field in Daemon::carry_state");
static_assert(!kLp64 || sizeof(SessionRecord) == 8056,
              "SessionRecord changed: carry the new field in Daemon::carry_state");
static_assert(!kLp64 || sizeof(ApiRequest) == 32,
              "ApiRequest changed: carry the new field in Daemon::carry_state");
static_assert(!kLp64 || sizeof(DaemonOptions) == 24,
              "DaemonOptions changed: carry the new field in Daemon::carry_state");
constexpr std::size_t kDaemonSize = 661648;  // the daemon object, checked in carry_state

namespace {

enum class FdKind { Listener, Socket, Terminal, File };

// Appends every field to one block of bytes and notes the descriptors named.
class StateWriter {
public:
    std::string bytes;
    std::vector<int> fds;
    std::uint32_t format = kStateFormat;  // the layout written

    template <typename T>
    void num(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            const std::uint8_t b = v ? 1 : 0;
            put(&b, 1);
        } else if constexpr (std::is_enum_v<T>) {
            auto u = static_cast<std::underlying_type_t<T>>(v);
            num(u);
        } else {
            static_assert(std::is_arithmetic_v<T>);
            put(&v, sizeof v);
        }
    }
    template <std::size_t N>
    void text(FixedText<N>& t) {
        auto n = static_cast<std::uint32_t>(t.size());
        num(n);
        put(t.c_str(), n);
    }
    void queue(ByteQueue& q) {
        auto n = static_cast<std::uint64_t>(q.pending());
        num(n);
        if (n) put(q.head(), q.pending());
    }
    void fd(UniqueFd& fd, FdKind) {
        int n = fd.get();
        num(n);
        if (n >= 0) fds.push_back(n);
    }
    template <typename Record, std::size_t N, typename Used, typename Fields>
    void table(std::array<Record, N>& slots, Used used, Fields fields) {
        std::uint32_t count = 0;
        for (const Record& r : slots) count += used(r) ? 1u : 0u;
        num(count);
        for (std::uint32_t i = 0; i < N; ++i) {
            if (!used(slots[i])) continue;
            num(i);
            fields(slots[i]);
        }
    }
    bool failed() const { return false; }

private:
    void put(const void* p, std::size_t n) { bytes.append(static_cast<const char*>(p), n); }
};

// Reads the fields back, checking each against what it may be. Descriptors
// are adopted only when they are open and of the kind their field holds; a
// refused record gives every one of them up again untouched, for the image
// that wrote it.
class StateReader {
public:
    StateReader(std::string_view bytes, FixedText<256>& why) : rest_(bytes), why_(why) {}

    std::uint32_t format = kStateFormat;  // the layout read, once the header said it

    template <typename T>
    void num(T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            std::uint8_t b = 0;
            take(&b, 1);
            if (b > 1) fail("a flag is neither 0 nor 1");
            v = b == 1;
        } else if constexpr (std::is_enum_v<T>) {
            std::underlying_type_t<T> u{};
            num(u);
            v = static_cast<T>(u);
        } else {
            static_assert(std::is_arithmetic_v<T>);
            take(&v, sizeof v);
        }
    }
    template <std::size_t N>
    void text(FixedText<N>& t) {
        std::uint32_t n = 0;
        num(n);
        if (failed_) return;
        if (n >= N || n > rest_.size()) return fail("a text is longer than its field");
        std::string_view s = rest_.substr(0, n);
        if (s.find('\0') != std::string_view::npos) return fail("a text holds a NUL");
        t.assign(s);
        rest_.remove_prefix(n);
    }
    void queue(ByteQueue& q) {
        std::uint64_t n = 0;
        num(n);
        if (failed_) return;
        if (n > rest_.size()) return fail("a queue runs past the end of the record");
        q.reset();
        if (n) buf_append(q, rest_.data(), static_cast<std::size_t>(n));
        rest_.remove_prefix(static_cast<std::size_t>(n));
    }
    void fd(UniqueFd& out, FdKind kind) {
        int n = -1;
        num(n);
        if (failed_ || n == -1) return;
        // 0 to 2 are the daemon's /dev/null, never one of its own descriptors.
        if (n < 3) return fail("a descriptor number is out of range");
        for (UniqueFd* held : adopted_) {
            if (held->get() == n) return fail("a descriptor is named twice");
        }
        struct stat st {};
        if (::fcntl(n, F_GETFD) < 0 || ::fstat(n, &st) != 0) return fail("a descriptor did not come across");
        bool fits = false;
        switch (kind) {
            case FdKind::Listener: {
                int listening = 0;
                socklen_t len = sizeof listening;
                fits = S_ISSOCK(st.st_mode) &&
                       ::getsockopt(n, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
                break;
            }
            case FdKind::Socket: fits = S_ISSOCK(st.st_mode); break;
            case FdKind::Terminal: fits = S_ISCHR(st.st_mode); break;
            case FdKind::File: fits = S_ISREG(st.st_mode); break;
        }
        if (!fits) return fail("a descriptor is not of the kind its field holds");
        out.reset(n);
        adopted_.push_back(&out);
    }
    template <typename Record, std::size_t N, typename Used, typename Fields>
    void table(std::array<Record, N>& slots, Used used, Fields fields) {
        std::uint32_t count = 0;
        num(count);
        if (count > N) return fail("a table holds more slots than it has");
        for (std::uint32_t k = 0; k < count && !failed_; ++k) {
            std::uint32_t i = 0;
            num(i);
            if (failed_) return;
            if (i >= N || used(slots[i])) return fail("a slot number is out of range or repeated");
            fields(slots[i]);
            if (!failed_ && !used(slots[i])) fail("a slot in the table is not in use");
        }
    }

    bool failed() const { return failed_; }
    bool at_end() const { return rest_.empty(); }
    void fail(const char* why) {
        if (!failed_) why_.assign(why);
        failed_ = true;
    }
    // Refused: the descriptors belong to the writer again.
    void give_back() {
        for (UniqueFd* held : adopted_) (void)held->release();
        adopted_.clear();
    }
    // Accepted: the descriptors are ours, and close when this image execs a program.
    void keep() {
        for (UniqueFd* held : adopted_) set_cloexec(held->get());
    }

private:
    void take(void* p, std::size_t n) {
        if (failed_) {
            std::memset(p, 0, n);
            return;
        }
        if (rest_.size() < n) {
            std::memset(p, 0, n);
            return fail("the record ends early");
        }
        std::memcpy(p, rest_.data(), n);
        rest_.remove_prefix(n);
    }

    std::string_view rest_;
    FixedText<256>& why_;
    bool failed_ = false;
    std::vector<UniqueFd*> adopted_;
};

// The header: magic, format, length, then what the reader learns about the request.
template <typename Io>
void carry_header(Io& io, StateHeader& h) {
    io.text(h.writer_version);
    io.text(h.writer_exe);
    io.num(h.requester);
    io.num(h.requester_serial);
}

constexpr std::size_t kFixedHeader = 24;  // magic, format, 0, length

}  // namespace

template <typename Io>
void Daemon::carry_state(Io& io) {
    // Not carried, rebuilt by the new image: the spare descriptor, the signal
    // pipe, the orphan adoption (set again, it outlives the exec anyway), the
    // epoll set and its registrations (built again from the first poll set),
    // the block drain_pty gathers output in, and the port scanner's working
    // tables. Each session's port_memo and its modes (with modes_at) are left
    // as a new session's: caches, whose first use then looks afresh.
    static_assert(!kLp64 || sizeof(Daemon) == kDaemonSize, "Daemon changed: carry the new field in carry_state");
    io.num(options_.log_cap);
    io.num(options_.idle_seconds);
    if (io.format >= 7) {
        io.num(options_.udp_low);
        io.num(options_.udp_high);
    }
    io.fd(listen_fd_, FdKind::Listener);
    io.num(quitting_);
    io.num(last_activity_);
    io.num(last_sweep_);
    io.num(next_serial_);
    if (io.format >= 2) io.num(next_attach_);
    if (io.format >= 8) io.num(next_claim_);
    io.num(next_api_id_);

    io.table(
        clients_, [](const ClientRecord& c) { return c.in_use; },
        [&](ClientRecord& c) {
            io.num(c.in_use);
            io.fd(c.fd, FdKind::Socket);
            io.num(c.hello_done);
            io.num(c.session);
            io.num(c.stream_pos);
            if (io.format >= 3) io.num(c.announce_from);
            io.queue(c.in_buf);
            io.queue(c.out_buf);
            io.num(c.raw_kind);
            io.num(c.raw_left);
            io.num(c.raw_cols);
            io.num(c.raw_rows);
            io.num(c.closing);
            io.num(c.watch);
            io.num(c.serial);
            if (io.format >= 2) {
                io.num(c.cols);
                io.num(c.rows);
                io.num(c.attached_at);
            }
            if (io.format >= 4) {
                io.num(c.input_id);
                io.num(c.input_pos);
                io.num(c.in_told);
            }
            if (io.format >= 6) io.num(c.wants_commands);
            if (io.format >= 8) {
                io.num(c.claim_held);
                io.num(c.claim_asked);
            }
            if (io.format >= 10) io.num(c.claim_keeps);
        });

    io.table(
        sessions_, [](const SessionRecord& s) { return s.in_use; },
        [&](SessionRecord& s) {
            io.num(s.in_use);
            io.text(s.name);
            io.fd(s.master_fd, FdKind::Terminal);
            io.num(s.shell_pid);
            io.num(s.exited);
            io.num(s.wait_status);
            io.fd(s.log_fd, FdKind::File);
            io.text(s.log_path);
            io.num(s.base);
            io.num(s.size);
            io.num(s.ck_len);
            io.num(s.ck_cols);
            io.num(s.ck_rows);
            io.text(s.label);
            io.text(s.pane);
            io.num(s.busy);
            io.num(s.password);
            for (int& port : s.ports) io.num(port);
            io.num(s.port_count);
            io.num(s.last_port_scan);
            io.text(s.program);
            io.num(s.last_program_check);
            io.num(s.revived);
            io.queue(s.pty_input);
            if (io.format >= 4) {
                io.num(s.input_queued);
                io.num(s.input_written);
                for (InputStream& st : s.inputs) {
                    io.num(st.id);
                    io.num(st.taken);
                    io.num(st.written);
                    io.num(st.queued_end);
                    io.num(st.used_at);
                }
            }
            if (io.format >= 5) {
                io.num(s.echo);
                io.num(s.canonical);
            }
            if (io.format >= 6) {
                ShellMarks& m = s.marks;
                io.num(m.hooks);
                io.text(m.key);
                io.num(m.phase);
                io.queue(m.held);
                io.num(m.held_since);
                io.queue(m.echo);
                io.num(m.cur_n);
                io.num(m.cur_start_ms);
                io.num(m.cur_from);
                io.text(m.cur_line);
                io.num(m.next_n);
                io.num(m.last_n);
                io.num(m.last_status);
                io.num(m.record_lines);
                io.num(m.last_time_ms);
                io.num(m.time_entries);
            }
            if (io.format >= 9) io.num(s.marks.clears);
            if (io.format >= 10) {
                io.num(s.claim_stream);
                io.num(s.claim_kept_until);
            }
            if (io.format >= 11) {
                io.num(s.marks.lines_shown);
                io.num(s.marks.lines_read);
                io.num(s.marks.from_at_line_feed);
            }
            if (io.format >= 12) {
                ShellMarks& m = s.marks;
                for (HookedShell& h : m.hooked) {
                    io.num(h.group);
                    io.num(h.before);
                    io.num(h.first_n);
                }
                io.num(m.hooked_count);
                io.num(m.expect_ready);
                HookInstall& in = s.install;
                io.num(in.step);
                io.num(in.client);
                io.num(in.serial);
                io.num(in.due);
                io.num(in.group);
                io.num(in.kind);
                io.num(in.up_rows);
            }
            if (io.format >= 13) io.num(s.marks.fish_start);
            if (io.format >= 14) io.num(s.install.paste);
        });

    if (io.format >= 7) {
        io.table(
            datagrams_, [](const DatagramEndpoint& e) { return e.in_use; },
            [&](DatagramEndpoint& e) {
                io.num(e.in_use);
                io.fd(e.sock, FdKind::Socket);
                // The sequence numbers go on from where they were: a nonce
                // never comes twice under one key.
                e.channel.carry(io);
                for (unsigned char& b : e.peer) io.num(b);
                io.num(e.peer_len);
                io.num(e.created_at);
            });
    }

    io.table(
        api_requests_, [](const ApiRequest& r) { return r.id != 0; },
        [&](ApiRequest& r) {
            io.num(r.id);
            io.num(r.pane_client);
            io.num(r.pane_serial);
            io.num(r.answerer);
            io.num(r.answerer_serial);
        });
}

UniqueFd Daemon::save_state(StateHeader header, std::vector<int>& fds, FixedText<256>& why, std::uint32_t format) {
    StateWriter w;
    w.format = format;
    w.bytes.append(kStateMagic);
    std::uint32_t zero = 0;
    std::uint64_t length = 0;
    w.num(format);
    w.num(zero);
    w.num(length);
    carry_header(w, header);
    carry_state(w);
    length = w.bytes.size();
    std::memcpy(w.bytes.data() + 16, &length, sizeof length);

    UniqueFd fd(::memfd_create("morv-agent-state", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        why.format("cannot make the state record: %s", std::strerror(errno));
        return {};
    }
    std::size_t off = 0;
    while (off < w.bytes.size()) {
        ssize_t n = ::write(fd.get(), w.bytes.data() + off, w.bytes.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why.format("cannot write the state record: %s", n < 0 ? std::strerror(errno) : "short write");
            return {};
        }
        off += static_cast<std::size_t>(n);
    }
    // Sealed, the record is what it was when written, whoever else holds it.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        why.format("cannot seal the state record: %s", std::strerror(errno));
        return {};
    }
    fds = std::move(w.fds);
    return fd;
}

bool Daemon::load_state(int fd, StateHeader& header, FixedText<256>& why) {
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kSeals) != kSeals) {
        why.assign("the state record is not a sealed memory file");
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFixedHeader)) {
        why.assign("the state record is too short");
        return false;
    }
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + off, bytes.size() - off, static_cast<off_t>(off));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            why.assign("the state record cannot be read");
            return false;
        }
        off += static_cast<std::size_t>(n);
    }
    return load_state_bytes(bytes, header, why);
}

bool Daemon::load_state_bytes(std::string_view bytes, StateHeader& header, FixedText<256>& why) {
    if (bytes.size() < kFixedHeader || bytes.substr(0, kStateMagic.size()) != kStateMagic) {
        why.assign("this is not a morv-agent state record");
        return false;
    }
    StateReader r(bytes.substr(kStateMagic.size()), why);
    std::uint32_t format = 0, zero = 0;
    std::uint64_t length = 0;
    r.num(format);
    r.num(zero);
    r.num(length);
    if (format < kOldestStateFormat || format > kStateFormat) {
        why.format("state format %u is unknown to agent %s (it reads format %u)", format, kAgentVersion, kStateFormat);
        return false;
    }
    r.format = format;
    if (zero != 0 || length != bytes.size()) {
        why.assign("the state record's length does not match");
        return false;
    }
    carry_header(r, header);
    carry_state(r);
    if (!r.failed() && !r.at_end()) r.fail("the record goes on past its last field");
    if (!r.failed()) check_loaded_state(r, header);
    if (r.failed()) {
        r.give_back();
        return false;
    }
    r.keep();
    return true;
}

template <typename Reader>
void Daemon::check_loaded_state(Reader& r, const StateHeader& header) {
    if (!listen_fd_) return r.fail("the record names no listening socket");
    if (header.requester < -1 || header.requester >= kMaxClients) {
        return r.fail("the requesting client is out of range");
    }
    for (int ci = 0; ci < kMaxClients; ++ci) {
        const ClientRecord& c = clients_[static_cast<std::size_t>(ci)];
        const DatagramEndpoint& e = datagrams_[static_cast<std::size_t>(ci)];
        if (e.in_use && (!c.in_use || c.fd || !e.sock)) return r.fail("a datagram link belongs to no client");
        if (e.peer_len > e.peer.size()) return r.fail("a datagram peer's address is too long");
        if (!c.in_use) continue;
        if (!c.fd && !e.in_use) return r.fail("a client has no socket");
        if (c.session < -1 || c.session >= kMaxSessions ||
            (c.session >= 0 && !sessions_[static_cast<std::size_t>(c.session)].in_use)) {
            return r.fail("a client is attached to no session");
        }
        if (static_cast<int>(c.raw_kind) < 0 || static_cast<int>(c.raw_kind) > static_cast<int>(RawKind::Discard)) {
            return r.fail("a raw payload of no kind");
        }
    }
    for (const SessionRecord& s : sessions_) {
        if (!s.in_use) continue;
        if (!valid_session_name(s.name.view())) return r.fail("a session name is not acceptable");
        if (s.port_count < 0 || s.port_count > kMaxPorts) return r.fail("a port count is out of range");
        if (s.base > s.size) return r.fail("a session's log begins past its end");
        if (static_cast<int>(s.marks.hooks) > static_cast<int>(HookKind::posix) ||
            static_cast<int>(s.marks.phase) > static_cast<int>(ShellPhase::command))
            return r.fail("a shell's hooks or phase is of no kind");
        if (!s.marks.key.empty() && s.marks.key.size() != kShellKeyLength) return r.fail("a shell's key is cut");
        if (s.marks.hooked_count > kHookedShellsKept) return r.fail("too many shells took the hooks");
        if (static_cast<int>(s.install.step) > static_cast<int>(HookInstall::Step::editor) ||
            s.install.client < -1 || s.install.client >= kMaxClients ||
            static_cast<int>(s.install.kind) > static_cast<int>(HookKind::posix))
            return r.fail("an install of the hooks is of no kind");
    }
    for (const ApiRequest& a : api_requests_) {
        if (a.id == 0) continue;
        if (a.pane_client < 0 || a.pane_client >= kMaxClients || a.answerer < 0 || a.answerer >= kMaxClients) {
            return r.fail("a pane call names a client out of range");
        }
    }
}

}  // namespace morv
