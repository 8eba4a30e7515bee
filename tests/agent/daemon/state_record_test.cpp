// The record that carries the daemon's state across an upgrade: read back
// exactly as written, and every damaged or foreign record refused, with every
// descriptor it names left open for the image that wrote it.
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "agent/daemon/state_record.h"

namespace morv::test {
namespace {

constexpr const char* kExe = "/opt/morv/bin/morv-agent";

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }
bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// A daemon object with one of everything that crosses, on real descriptors of
// the kinds the daemon holds.
struct Populated {
    std::unique_ptr<Daemon> d = std::make_unique<Daemon>(DaemonOptions{1000, 7});
    int listener = -1, client_fd = -1, peer_fd = -1, master = -1, log = -1;

    Populated() {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sa_family_t autobind = AF_UNIX;  // an abstract name of the kernel's choosing
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&autobind), sizeof autobind), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
        int sp[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
        client_fd = sp[0];
        peer_fd = sp[1];
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        log = ::memfd_create("log", MFD_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_GE(log, 0);

        d->listener().reset(listener);
        ClientRecord& c = d->clients()[3];
        c.in_use = true;
        c.fd.reset(client_fd);
        c.hello_done = true;
        c.session = 5;
        c.stream_pos = 12;
        buf_append(c.in_buf, "half", 4);
        buf_append(c.out_buf, "queued", 6);
        c.raw_kind = RawKind::Input;
        c.raw_left = 9;
        c.raw_cols = 80;
        c.raw_rows = 24;
        c.watch = true;
        c.serial = 42;
        c.cols = 132;
        c.rows = 43;
        c.attached_at = 7;
        c.input_id = 0xabc;
        c.input_pos = 11;
        c.in_told = 10;

        SessionRecord& s = d->sessions()[5];
        s.in_use = true;
        s.name.assign("work");
        s.master_fd.reset(master);
        s.shell_pid = 4242;
        s.wait_status = 3;
        s.log_fd.reset(log);
        s.log_path.assign("/somewhere/sessions/work.log");
        s.base = 10;
        s.size = 30;
        s.ck_len = 5;
        s.ck_cols = 100;
        s.ck_rows = 40;
        s.label.assign("a label");
        s.pane.assign("P1");
        s.busy = true;
        s.echo = true;
        s.ports[0] = 22;
        s.ports[1] = 8080;
        s.port_count = 2;
        s.last_port_scan = 77;
        s.program.assign("[\"vim\"]");
        s.last_program_check = 88;
        s.revived = true;
        buf_append(s.pty_input, "typed", 5);
        s.input_queued = 20;
        s.input_written = 15;
        s.inputs[2] = InputStream{0xabc, 11, 10, 20, 7};

        d->api_requests()[7] = ApiRequest{9, 3, 42, 3, 42};
    }
    ~Populated() { ::close(peer_fd); }

    std::vector<int> fds() const { return {listener, client_fd, master, log}; }

    // The record's bytes; check: the descriptors named are the fixture's own.
    std::string save(bool check = true, std::uint32_t format = kStateFormat) {
        StateHeader h;
        h.writer_version.assign(kAgentVersion);
        h.writer_exe.assign(kExe);
        h.requester = 3;
        h.requester_serial = 42;
        std::vector<int> named;
        FixedText<256> why;
        UniqueFd rec = d->save_state(h, named, why, format);
        EXPECT_TRUE(rec) << why.c_str();
        if (check) {
            EXPECT_EQ(named, fds());
        }
        std::string bytes(1 << 16, '\0');
        ssize_t n = ::pread(rec.get(), bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return bytes;
    }
};

// The fields of the daemon header and of the length, where the writer puts them.
constexpr std::size_t kLengthAt = 16;
void set_length(std::string& bytes) {
    std::uint64_t n = bytes.size();
    std::memcpy(bytes.data() + kLengthAt, &n, sizeof n);
}

// A daemon of an earlier release hands over a record without the fields
// added since: this image takes it, and those fields start as a fresh
// daemon's, so an upgrade from that release is not refused.
TEST(StateRecord, ReadsTheRecordsOfEarlierFormats) {
    for (std::uint32_t format = kOldestStateFormat; format <= kStateFormat; ++format) {
        SCOPED_TRACE("format " + std::to_string(format));
        Populated p;
        p.d->clients()[3].announce_from = true;
        std::string bytes = p.save(true, format);
        for (int fd : p.fds()) ::fcntl(fd, F_SETFD, 0);

        auto d2 = std::make_unique<Daemon>(DaemonOptions{});
        StateHeader h;
        FixedText<256> why;
        ASSERT_TRUE(d2->load_state_bytes(bytes, h, why)) << why.c_str();
        const ClientRecord& c = d2->clients()[3];
        EXPECT_EQ(c.serial, 42u);
        EXPECT_EQ(c.raw_rows, 24);
        EXPECT_TRUE(c.watch);
        EXPECT_EQ(c.cols, format >= 2 ? 132 : 0);
        EXPECT_EQ(c.rows, format >= 2 ? 43 : 0);
        EXPECT_EQ(c.attached_at, format >= 2 ? 7u : 0u);
        EXPECT_EQ(c.announce_from, format >= 3);
        EXPECT_EQ(c.input_id, format >= 4 ? 0xabcu : 0u);
        EXPECT_EQ(d2->sessions()[5].inputs[2].taken, format >= 4 ? 11u : 0u);
        EXPECT_EQ(d2->sessions()[5].echo, format >= 5);
        EXPECT_TRUE(d2->sessions()[5].in_use);
    }
}

TEST(StateRecord, ReadsBackEveryFieldAndKeepsTheDescriptors) {
    Populated p;
    std::string bytes = p.save();
    // As they arrive from the exec: open, but no longer close-on-exec.
    for (int fd : p.fds()) ::fcntl(fd, F_SETFD, 0);

    auto d2 = std::make_unique<Daemon>(DaemonOptions{});
    StateHeader h;
    FixedText<256> why;
    ASSERT_TRUE(d2->load_state_bytes(bytes, h, why)) << why.c_str();
    EXPECT_EQ(h.writer_version.view(), kAgentVersion);
    EXPECT_EQ(h.writer_exe.view(), kExe);
    EXPECT_EQ(h.requester, 3);
    EXPECT_EQ(h.requester_serial, 42u);
    EXPECT_EQ(d2->options().log_cap, 1000u);
    EXPECT_EQ(d2->options().idle_seconds, 7);
    for (int fd : p.fds()) EXPECT_TRUE(is_cloexec(fd)) << fd;

    const ClientRecord& c = d2->clients()[3];
    EXPECT_TRUE(c.in_use);
    EXPECT_EQ(c.fd.get(), p.client_fd);
    EXPECT_TRUE(c.hello_done);
    EXPECT_EQ(c.session, 5);
    EXPECT_EQ(c.stream_pos, 12u);
    EXPECT_EQ(std::string(c.in_buf.head(), c.in_buf.pending()), "half");
    EXPECT_EQ(std::string(c.out_buf.head(), c.out_buf.pending()), "queued");
    EXPECT_EQ(c.raw_kind, RawKind::Input);
    EXPECT_EQ(c.raw_left, 9u);
    EXPECT_EQ(c.raw_cols, 80);
    EXPECT_EQ(c.raw_rows, 24);
    EXPECT_TRUE(c.watch);
    EXPECT_EQ(c.serial, 42u);
    EXPECT_EQ(c.cols, 132);
    EXPECT_EQ(c.rows, 43);
    EXPECT_EQ(c.attached_at, 7u);
    EXPECT_EQ(c.input_id, 0xabcu);
    EXPECT_EQ(c.input_pos, 11u);
    EXPECT_EQ(c.in_told, 10u);
    for (int i = 0; i < kMaxClients; ++i) EXPECT_EQ(d2->clients()[static_cast<std::size_t>(i)].in_use, i == 3);

    const SessionRecord& s = d2->sessions()[5];
    EXPECT_TRUE(s.in_use);
    EXPECT_EQ(s.name.view(), "work");
    EXPECT_EQ(s.master_fd.get(), p.master);
    EXPECT_EQ(s.shell_pid, 4242);
    EXPECT_EQ(s.wait_status, 3);
    EXPECT_EQ(s.log_fd.get(), p.log);
    EXPECT_EQ(s.log_path.view(), "/somewhere/sessions/work.log");
    EXPECT_EQ(s.base, 10u);
    EXPECT_EQ(s.size, 30u);
    EXPECT_EQ(s.ck_len, 5u);
    EXPECT_EQ(s.ck_cols, 100);
    EXPECT_EQ(s.ck_rows, 40);
    EXPECT_EQ(s.label.view(), "a label");
    EXPECT_EQ(s.pane.view(), "P1");
    EXPECT_TRUE(s.busy);
    EXPECT_FALSE(s.password);
    EXPECT_EQ(s.port_count, 2);
    EXPECT_EQ(s.ports[0], 22);
    EXPECT_EQ(s.ports[1], 8080);
    EXPECT_EQ(s.last_port_scan, 77u);
    EXPECT_EQ(s.program.view(), "[\"vim\"]");
    EXPECT_EQ(s.last_program_check, 88u);
    EXPECT_TRUE(s.revived);
    EXPECT_EQ(std::string(s.pty_input.head(), s.pty_input.pending()), "typed");
    EXPECT_EQ(s.input_queued, 20u);
    EXPECT_EQ(s.input_written, 15u);
    for (int i = 0; i < kMaxInputStreams; ++i) {
        const InputStream& st = s.inputs[static_cast<std::size_t>(i)];
        EXPECT_EQ(st.id, i == 2 ? 0xabcu : 0u);
        if (i != 2) continue;
        EXPECT_EQ(st.taken, 11u);
        EXPECT_EQ(st.written, 10u);
        EXPECT_EQ(st.queued_end, 20u);
        EXPECT_EQ(st.used_at, 7u);
    }

    const ApiRequest& a = d2->api_requests()[7];
    EXPECT_EQ(a.id, 9);
    EXPECT_EQ(a.pane_client, 3);
    EXPECT_EQ(a.answerer_serial, 42u);

    // The descriptors have one owner: the first object.
    (void)d2->listener().release();
    (void)d2->clients()[3].fd.release();
    (void)d2->sessions()[5].master_fd.release();
    (void)d2->sessions()[5].log_fd.release();
}

TEST(StateRecord, RefusesWhatItWasNotWrittenAsAndGivesTheDescriptorsBack) {
    Populated p;
    const std::string good = p.save();
    // The "quitting" flag: behind the header's texts and numbers, the
    // options (log cap, idle time, the UDP port range) and the listening socket.
    const std::size_t flag_at = 24 + 4 + std::strlen(kAgentVersion) + 4 + std::strlen(kExe) + 4 + 8 + 8 + 8 + 4 + 4 + 4;

    struct Case {
        std::string what;
        std::function<std::string()> bytes;
        std::string why;  // empty: any reason
    };
    std::vector<Case> cases = {
        {"another file", [&] { std::string b = good; b[0] = 'M'; return b; }, "this is not a morv-agent state record"},
        {"a newer format",
         [&] {
             std::string b = good;
             b[8] = static_cast<char>(b[8] + 1);
             return b;
         },
         "state format " + std::to_string(kStateFormat + 1) + " is unknown to agent " + kAgentVersion +
             " (it reads format " + std::to_string(kStateFormat) + ")"},
        {"a length that does not match", [&] { return good + "x"; }, "the state record's length does not match"},
        {"more than the fields",
         [&] {
             std::string b = good + "x";
             set_length(b);
             return b;
         },
         "the record goes on past its last field"},
        {"a flag neither 0 nor 1",
         [&] {
             std::string b = good;
             b[flag_at] = 2;
             return b;
         },
         "a flag is neither 0 nor 1"},
    };
    for (std::size_t cut = kLengthAt + 8; cut < good.size(); ++cut) {
        cases.push_back({"cut at " + std::to_string(cut), [&good, cut] {
                             std::string b = good.substr(0, cut);
                             set_length(b);
                             return b;
                         },
                         ""});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            auto d2 = std::make_unique<Daemon>(DaemonOptions{});
            StateHeader h;
            FixedText<256> why;
            EXPECT_FALSE(d2->load_state_bytes(c.bytes(), h, why));
            if (!c.why.empty()) {
                EXPECT_EQ(why.view(), c.why);
            }
            EXPECT_FALSE(why.empty());
        }
        for (int fd : p.fds()) ASSERT_TRUE(is_open(fd)) << "descriptor " << fd << " was closed by a refused record";
    }
}

TEST(StateRecord, RefusesStateThatDoesNotHoldTogether) {
    struct Case {
        std::string what;
        std::function<void(Populated&)> spoil;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"a client attached to a session not in use", [](Populated& p) { p.d->clients()[3].session = 6; },
         "a client is attached to no session"},
        {"a session name that names another file", [](Populated& p) { p.d->sessions()[5].name.assign("../x"); },
         "a session name is not acceptable"},
        {"a log past its end",
         [](Populated& p) {
             p.d->sessions()[5].base = 31;
         },
         "a session's log begins past its end"},
        {"a pane call of a client out of range", [](Populated& p) { p.d->api_requests()[7].pane_client = 64; },
         "a pane call names a client out of range"},
        {"a socket where the log should be",
         [](Populated& p) {
             (void)p.d->sessions()[5].log_fd.release();
             ::close(p.log);
             p.d->sessions()[5].log_fd.reset(::dup(p.peer_fd));
         },
         "a descriptor is not of the kind its field holds"},
        {"a descriptor that did not come across",
         [](Populated& p) {
             int gone = ::dup(p.peer_fd);
             ::close(gone);
             (void)p.d->sessions()[5].master_fd.release();
             p.d->sessions()[5].master_fd.reset(gone);
         },
         "a descriptor did not come across"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Populated p;
        c.spoil(p);
        std::vector<int> open_before;
        for (int fd : {p.listener, p.client_fd, p.d->sessions()[5].master_fd.get(), p.d->sessions()[5].log_fd.get()}) {
            if (is_open(fd)) open_before.push_back(fd);
        }
        std::string bytes = p.save(false);
        auto d2 = std::make_unique<Daemon>(DaemonOptions{});
        StateHeader h;
        FixedText<256> why;
        EXPECT_FALSE(d2->load_state_bytes(bytes, h, why));
        EXPECT_EQ(why.view(), c.why);
        d2.reset();
        for (int fd : open_before) EXPECT_TRUE(is_open(fd)) << fd;
        // Whatever was spoiled by hand is not the fixture's to close.
        (void)p.d->sessions()[5].master_fd.release();
        ::close(p.master);
    }
}

TEST(StateRecord, OnlyASealedMemoryFileIsARecord) {
    Populated p;
    std::string bytes = p.save();
    UniqueFd loose(::memfd_create("loose", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::write(loose.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    auto d2 = std::make_unique<Daemon>(DaemonOptions{});
    StateHeader h;
    FixedText<256> why;
    EXPECT_FALSE(d2->load_state(loose.get(), h, why));
    EXPECT_EQ(why.view(), "the state record is not a sealed memory file");
}

}  // namespace
}  // namespace morv::test
