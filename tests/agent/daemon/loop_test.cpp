// The daemon's loop and its clients: start-up and socket ownership, frame
// reception with raw payloads, the daemon-level requests and errors, idle
// exit and quitting, the peer check, and client input under an output flood.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "common/wire/frame.h"
#include "session_support.h"
#include "support/agent_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

// ---- environment parsing ----

TEST(DaemonEnvironment, LogCapReadsLikeAnUnsignedNumber) {
    struct {
        const char* value;
        std::uint64_t want;
    } cases[] = {
        {"1000", 1000},
        {"  \t42", 42},
        {"+7", 7},
        {"12abc", 12},
        {"abc", 0},
        {"-", 0},
        {"0", 0},
        {"-1", UINT64_MAX},  // taken modulo 2^64: in effect no trimming
        {"-2", UINT64_MAX - 1},
        {"18446744073709551615", UINT64_MAX},
        {"99999999999999999999999", UINT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_log_cap(c.value), c.want) << '"' << c.value << '"';
}

TEST(DaemonEnvironment, IdleReadsLikeASignedNumber) {
    struct {
        const char* value;
        long long want;
    } cases[] = {
        {"30", 30},  {" 5", 5},         {"+1", 1},
        {"-1", -1},  {"1s", 1},         {"abc", 0},
        {"", 0},     {"-", 0},          {"9223372036854775807", INT64_MAX},
        {"99999999999999999999", INT64_MAX}, {"-99999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_idle_seconds(c.value), c.want) << '"' << c.value << '"';
}

TEST(DaemonEnvironment, EmptyValuesKeepTheDefaults) {
    struct {
        const char* cap;  // nullptr: unset
        const char* idle;
        std::uint64_t want_cap;
        long long want_idle;
    } cases[] = {
        {nullptr, nullptr, 16777216, 30},
        {"", "", 16777216, 30},
        {"1000", "0", 1000, 0},
        {"x", "-3", 0, -3},
    };
    for (const auto& c : cases) {
        c.cap ? ::setenv("MORV_AGENT_LOG_CAP", c.cap, 1) : ::unsetenv("MORV_AGENT_LOG_CAP");
        c.idle ? ::setenv("MORV_AGENT_IDLE", c.idle, 1) : ::unsetenv("MORV_AGENT_IDLE");
        DaemonOptions o = options_from_environment();
        EXPECT_EQ(o.log_cap, c.want_cap);
        EXPECT_EQ(o.idle_seconds, c.want_idle);
    }
    ::unsetenv("MORV_AGENT_LOG_CAP");
    ::unsetenv("MORV_AGENT_IDLE");
}

// ---- frame reception ----

std::string frame(const std::string& text) { return encode_frame(text); }
// A length prefix alone.
std::string header(std::uint32_t n) {
    unsigned char b[4];
    put_be32(b, n);
    return std::string(reinterpret_cast<const char*>(b), 4);
}
std::string hello() { return frame(R"({"op":"hello"})"); }

// A hello padded to exactly n bytes of JSON.
std::string hello_of_length(std::size_t n) {
    const std::string head = R"({"op":"hello","pad":")", tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

struct Reply {
    std::string op;
    std::string message;  // errors only
};
const Reply kOk{"ok", ""};
Reply error(const std::string& m) { return {"error", m}; }

struct ReceptionCase {
    const char* name;
    std::function<std::string()> stream;
    std::vector<Reply> replies;
    bool closes;
};
void PrintTo(const ReceptionCase& c, std::ostream* os) { *os << c.name; }

const ReceptionCase kReception[] = {
    {"hello_twice", [] { return hello() + hello(); }, {kOk, kOk}, false},
    {"hello_first",
     [] {
         return frame(R"({"op":"attach","name":"a","new":true})") + frame(R"({"op":"list"})") +
                frame(R"({"op":"nosuch"})") + hello();
     },
     {error("hello first"), error("hello first"), error("hello first"), kOk},
     false},
    {"no_op_even_before_hello",
     [] { return frame("{}") + frame(R"({"x":1})") + frame(R"({"op":5})") + frame(R"({"OP":"hello"})"); },
     {error("no op"), error("no op"), error("no op"), error("no op")},
     false},
    {"unknown_op",
     [] {
         return hello() + frame(R"({"op":"nosuch"})") + frame(R"({"op":"Hello"})") + frame(R"({"op":"input"})") +
                frame(R"({"op":"input","n":-1})") + frame(R"({"op":"input","n":"3"})") +
                frame(R"({"op":"checkpoint"})") + frame(R"({"op":"checkpoint","n":-5,"cols":80})");
     },
     {kOk, error("unknown op"), error("unknown op"), error("unknown op"), error("unknown op"), error("unknown op"),
      error("unknown op"), error("unknown op")},
     false},
    {"bad_frame_keeps_the_connection",
     [] {
         return frame("") + frame("not json") + frame(R"({"op":"hello")") + frame(R"({"op":"hello","env":{}})") +
                frame(R"({"op":"hello","argv":[1]})");
     },
     {error("bad frame"), error("bad frame"), error("bad frame"), error("bad frame"), error("bad frame")},
     false},
    {"json_of_1048576_bytes_read", [] { return frame(hello_of_length(1048576)); }, {kOk}, false},
    {"json_of_1048577_bytes_refused", [] { return header(1048577) + hello(); }, {error("frame too long")}, true},
    {"raw_payload_of_16777216_taken",
     [] { return hello() + frame(R"({"op":"input","n":16777216})") + std::string(16777216, 'i'); },
     {kOk},
     false},
    {"raw_payload_of_16777217_refused",
     [] { return hello() + frame(R"({"op":"input","n":16777217})") + hello(); },
     {kOk, error("raw payload too long")},
     true},
    {"checkpoint_payload_too_long_before_hello",
     [] { return frame(R"({"op":"checkpoint","n":16777217})") + hello(); },
     {error("raw payload too long")},
     true},
    {"input_before_hello_skipped_whole",
     // The payload looks like a hello; read as a frame it would greet the client.
     [] {
         std::string payload = hello();
         return frame(R"({"op":"input","n":)" + std::to_string(payload.size()) + "}") + payload +
                frame(R"({"op":"nosuch"})") + hello();
     },
     {error("hello first"), error("hello first"), kOk},
     false},
    {"input_when_not_attached_discarded_silently",
     [] {
         std::string payload = hello();
         return hello() + frame(R"({"op":"input","n":)" + std::to_string(payload.size()) + "}") + payload;
     },
     {kOk},
     false},
    {"checkpoint_when_not_attached",
     [] { return hello() + frame(R"({"op":"checkpoint","n":5,"cols":80,"rows":24})") + "abcde"; },
     {kOk, error("not attached")},
     false},
    {"checkpoint_before_hello",
     [] {
         std::string payload = hello();
         return frame(R"({"op":"checkpoint","n":)" + std::to_string(payload.size()) + "}") + payload +
                frame(R"({"op":"nosuch"})") + hello();
     },
     {error("hello first"), error("not attached"), error("hello first"), kOk},
     false},
    {"first_n_decides",
     [] { return hello() + frame(R"({"op":"input","n":"x","n":3})") + hello(); },
     {kOk, error("unknown op"), kOk},
     false},
    {"n_of_other_ops_ignored", [] { return frame(R"({"op":"hello","n":3})") + hello(); }, {kOk, kOk}, false},
    {"fractional_n_reads_as_integer",
     [] { return hello() + frame(R"({"op":"input","n":2.9})") + "xy" + hello(); },
     {kOk, kOk},
     false},
    {"empty_payload", [] { return hello() + frame(R"({"op":"input","n":0})") + hello(); }, {kOk, kOk}, false},
    {"boolean_n_announces_one_or_no_byte",
     [] { return hello() + frame(R"({"op":"input","n":true})") + "X" + frame(R"({"op":"input","n":false})") + hello(); },
     {kOk, kOk},
     false},
};

std::string describe(const Reply& r) { return r.op + (r.message.empty() ? "" : " \"" + r.message + "\""); }
std::string describe(const json& j) { return describe(Reply{j.value("op", "?"), j.value("message", "")}); }

class Reception : public ::testing::TestWithParam<ReceptionCase> {};

// The loop's reception, driven without a process: the replies must not depend
// on how the bytes were split by the network.
TEST_P(Reception, SameRepliesWholeOrByteByByte) {
    const ReceptionCase& c = GetParam();
    const std::string stream = c.stream();
    for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{4093}}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        auto daemon = std::make_unique<Daemon>(DaemonOptions{});
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        UniqueFd peer(sv[1]);
        int ci = daemon->accept_client(UniqueFd(sv[0]));
        ASSERT_GE(ci, 0);
        ClientRecord& client = daemon->clients()[static_cast<std::size_t>(ci)];
        // The loop reads nothing more from a closing client.
        for (std::size_t at = 0; at < stream.size() && !client.closing; at += chunk) {
            daemon->receive(ci, stream.data() + at, std::min(chunk, stream.size() - at));
        }
        std::vector<json> got;
        std::string_view out(client.out_buf.head(), client.out_buf.pending());
        while (out.size() >= 4) {
            std::uint32_t n = get_be32(reinterpret_cast<const unsigned char*>(out.data()));
            ASSERT_GE(out.size(), 4u + n);
            got.push_back(json::parse(out.substr(4, n)));
            out.remove_prefix(4u + n);
        }
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(got.size(), c.replies.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(describe(got[i]), describe(c.replies[i])) << i;
        EXPECT_EQ(client.closing, c.closes);
        if (!c.closes) {
            EXPECT_EQ(client.in_buf.pending(), 0u) << "everything received was consumed";
        }
    }
}

// The same streams over a real socket to a real daemon.
TEST_P(Reception, DaemonAnswersOverItsSocket) {
    const ReceptionCase& c = GetParam();
    AgentDaemon daemon;
    Connection conn = daemon.connect();
    conn.send_raw(c.stream());
    for (const Reply& want : c.replies) {
        auto f = conn.read(10s);
        ASSERT_TRUE(f) << "no reply, expected " << describe(want);
        EXPECT_EQ(describe(f->json), describe(want));
    }
    if (c.closes) {
        auto extra = conn.read(10s);
        EXPECT_FALSE(extra) << "unexpected " << extra->text;
        EXPECT_TRUE(conn.wait_closed(1s));
    } else {
        // The stream is still in step: the next frame gets its own reply.
        EXPECT_EQ(conn.hello().op(), "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Reception, ::testing::ValuesIn(kReception),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- requests answered by the loop ----

TEST(Hello, ReplyNamesProtocolAgentPlatformPidAndFeatures) {
    AgentDaemon daemon;
    Connection c = daemon.connect();
    for (json req : {json{{"op", "hello"}, {"version", 99}}, json{{"op", "hello"}, {"whatever", {"a"}}}}) {
        Frame f = c.request(req);
        ASSERT_EQ(f.op(), "ok") << f.text;
        EXPECT_EQ(f.json, (json{{"op", "ok"},
                                {"version", 2},
                                {"agent", "0.5"},
                                {"platform", agent_platform()},
                                {"pid", daemon.pid()},
                                {"features", agent_features()}}));
    }
}

// ---- start-up and the socket ----

ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

TEST(StartUp, SecondDaemonLeavesTheFirstServing) {
    AgentDaemon first;
    ino_t before = inode_of(first.socket_path());
    Process second = Process::spawn({agent_binary(), "daemon"}, first.env());
    EXPECT_EQ(second.wait(10s), 0);
    EXPECT_EQ(inode_of(first.socket_path()), before) << "the socket file was touched";
    Connection c = first.connect();
    EXPECT_EQ(c.hello().json.value("pid", 0), first.pid());
}

TEST(StartUp, LeftoverSocketPathIsReplaced) {
    struct {
        const char* name;
        std::function<void(AgentDaemon&)> leave_behind;
    } cases[] = {
        {"socket of a killed daemon",
         [](AgentDaemon& d) {
             d.start();
             d.stop();
         }},
        {"plain file", [](AgentDaemon& d) { write_file(d.socket_path(), "stale"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentDaemon daemon({}, /*start_now=*/false);
        c.leave_behind(daemon);
        ASSERT_TRUE(file_exists(daemon.socket_path()));
        daemon.start();
        struct stat st {};
        ASSERT_EQ(::lstat(daemon.socket_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        Connection conn = daemon.connect();
        EXPECT_EQ(conn.hello().json.value("pid", 0), daemon.pid());
    }
}

// ---- connections ----

TEST(Clients, SixtyFifthConnectionIsClosed) {
    AgentDaemon daemon;
    std::vector<Connection> conns;
    // Greeting each one proves it holds a slot.
    for (int i = 0; i < kMaxClients; ++i) {
        conns.push_back(daemon.connect());
        ASSERT_EQ(conns.back().hello().op(), "ok") << "connection " << i;
    }
    // Nothing is sent on it: the daemon may close it before a send could land.
    Connection extra = daemon.connect();
    EXPECT_TRUE(extra.wait_closed());
    EXPECT_EQ(conns.front().hello().op(), "ok") << "the others are served on";

    conns.pop_back();  // a slot frees up, once the daemon has seen the hang-up
    const std::string hello_frame = hello();
    ASSERT_TRUE(wait_until([&] {
        Connection again = daemon.connect();
        // A connection that came too early is closed: a failed send just means "try again".
        if (::send(again.fd(), hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL) < 0) return false;
        auto f = again.read(2s);
        return f && f->op() == "ok";
    }));
}

TEST(Clients, ConnectionBeyondTheDescriptorLimitIsClosed) {
    // The daemon inherits a small descriptor limit; the test's own is put back
    // at once.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    AgentDaemon daemon;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

    // Connections are greeted until the daemon runs out of descriptors; the
    // one that does not fit must be closed, not left waiting while the
    // listener stays readable.
    std::vector<Connection> conns;
    bool refused = false;
    const std::string hello_frame = hello();
    for (int i = 0; i < 16 && !refused; ++i) {
        conns.push_back(daemon.connect());
        // The daemon may have closed the connection before the send lands.
        (void)::send(conns.back().fd(), hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL);
        auto f = conns.back().read(2s);
        if (!f) {
            EXPECT_TRUE(conns.back().wait_closed()) << "connection " << i << " neither served nor closed";
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << "the descriptor limit was never reached";
    conns.pop_back();
    EXPECT_EQ(conns.front().hello().op(), "ok") << "the others are served on";

    conns.pop_back();  // frees a descriptor once the daemon has seen the hang-up
    EXPECT_TRUE(wait_until([&] {
        Connection again = daemon.connect();
        if (::send(again.fd(), hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL) < 0) return false;
        auto f = again.read(2s);
        return f && f->op() == "ok";
    }));
}

// A forked child, killed and reaped when the test leaves.
struct Child {
    pid_t pid = -1;
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        int st = 0;
        bool done = wait_until([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, timeout);
        if (!done) return std::nullopt;
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

TEST(Clients, OtherUserIsClosedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    AgentDaemon daemon;
    // Let the other user reach the socket, so that only the daemon's own check stands in the way.
    ASSERT_EQ(::chmod(daemon.state_dir().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(daemon.socket_path().c_str(), 0666), 0);
    const std::string path = daemon.socket_path();
    const std::string hello_frame = hello();

    enum : int { kClosedUnanswered = 0, kNoDrop = 10, kNoConnect, kAnswered, kNoVerdict };
    Child child;
    child.pid = ::fork();
    ASSERT_GE(child.pid, 0);
    if (child.pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(kNoDrop);
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(kNoConnect);
        (void)!::send(fd, hello_frame.data(), hello_frame.size(), MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) ::_exit(kNoVerdict);
        char b;
        ssize_t r = ::recv(fd, &b, 1, 0);
        if (r == 0 || (r < 0 && errno == ECONNRESET)) ::_exit(kClosedUnanswered);
        ::_exit(r > 0 ? kAnswered : kNoVerdict);
    }
    EXPECT_EQ(child.wait(15s), kClosedUnanswered);
    Connection own = daemon.connect();
    EXPECT_EQ(own.hello().op(), "ok") << "the daemon's own user is still served";
}

// ---- idle exit ----

TEST(Idle, DaemonWithNothingToServeLeavesAndRemovesItsSocket) {
    // "abc" reads as 0; all daemons run at once.
    const char* values[] = {"0", "1", "abc", " +1"};
    std::vector<std::unique_ptr<AgentDaemon>> daemons;
    for (const char* v : values) daemons.push_back(std::make_unique<AgentDaemon>(std::vector<std::string>{std::string("MORV_AGENT_IDLE=") + v}));
    for (std::size_t i = 0; i < daemons.size(); ++i) {
        EXPECT_EQ(daemons[i]->wait_exit(15s), 0) << "MORV_AGENT_IDLE=" << values[i];
        EXPECT_FALSE(file_exists(daemons[i]->socket_path())) << "MORV_AGENT_IDLE=" << values[i];
    }
}

// How long a daemon that should stay is watched: well past a one-second idle
// time and its poll timeout.
constexpr auto kStayWindow = 2500ms;

TEST(Idle, ConnectedClientKeepsTheDaemon) {
    AgentDaemon daemon({"MORV_AGENT_IDLE=1"});
    Connection c = daemon.greeted();
    EXPECT_FALSE(daemon.wait_exit(kStayWindow)) << "left while a client was connected";
    EXPECT_EQ(c.hello().op(), "ok");
    c.close();
    EXPECT_EQ(daemon.wait_exit(15s), 0);
    EXPECT_FALSE(file_exists(daemon.socket_path()));
}

TEST(Idle, SessionKeepsTheDaemon) {
    // One second, not zero, so that a slow start (under emulation) does not
    // leave before the first client; the window is well past it.
    AgentDaemon daemon({"MORV_AGENT_IDLE=1"});
    {
        Connection c = daemon.greeted();
        ASSERT_EQ(c.attach({{"name", "keep"}, {"new", true}, {"argv", {"/bin/sh"}}}).op(), "ok");
    }
    EXPECT_FALSE(daemon.wait_exit(kStayWindow)) << "left while a session existed";
    Connection c = daemon.greeted();
    EXPECT_EQ(c.request({{"op", "quit"}}).op(), "ok");
    c.close();
    EXPECT_EQ(daemon.wait_exit(15s), 0);
}

TEST(Idle, NegativeValueNeverExpires) {
    AgentDaemon daemon({"MORV_AGENT_IDLE=-1"});
    EXPECT_FALSE(daemon.wait_exit(kStayWindow)) << "left with idle exit disabled";
    Connection c = daemon.connect();
    EXPECT_EQ(c.hello().op(), "ok");
}

TEST(Idle, TimeTooLargeForMillisecondsNeverExpires) {
    // 18446744073709552 s in milliseconds wraps to 384 ms unless it is guarded.
    AgentDaemon daemon({"MORV_AGENT_IDLE=18446744073709552"});
    EXPECT_FALSE(daemon.wait_exit(kStayWindow)) << "a huge idle time ran out at once";
    Connection c = daemon.connect();
    EXPECT_EQ(c.hello().op(), "ok");
}

// ---- quit ----

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Quit, EndsSessionsAndLeavesWhenTheLastClientGoes) {
    AgentDaemon daemon;
    Connection a = daemon.greeted(), b = daemon.greeted(), requester = daemon.greeted();
    Frame ra = a.attach({{"name", "qa"}, {"new", true}, {"argv", {"/bin/sh"}}});
    Frame rb = b.attach({{"name", "qb"}, {"new", true}, {"argv", {"/bin/sh"}}});
    ASSERT_EQ(ra.op(), "ok") << ra.text;
    ASSERT_EQ(rb.op(), "ok") << rb.text;

    EXPECT_EQ(requester.request({{"op", "quit"}}).op(), "ok");
    EXPECT_TRUE(requester.wait_closed()) << "the requester is closed after its reply";
    for (Connection* c : {&a, &b}) EXPECT_EQ(c->expect_op("detached").json.value("reason", ""), "session ended");
    for (const Frame* r : {&ra, &rb}) {
        pid_t shell = r->json.value("pid", 0);
        EXPECT_TRUE(wait_until([&] { return process_gone(shell); })) << "shell " << shell << " lives on";
    }

    // A connection accepted while quitting delays the leaving too.
    Connection late = daemon.greeted();
    a.close();
    b.close();
    EXPECT_EQ(late.hello().op(), "ok");
    EXPECT_TRUE(file_exists(daemon.socket_path()));
    late.close();
    EXPECT_EQ(daemon.wait_exit(15s), 0);
    EXPECT_FALSE(file_exists(daemon.socket_path()));
}

TEST(Quit, FramesBehindQuitAreNotCarriedOut) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    c.send_raw(frame(R"({"op":"quit"})") + frame(R"({"op":"attach","name":"late","new":true,"argv":["/bin/sh"]})"));
    EXPECT_EQ(c.read()->op(), "ok");
    auto extra = c.read();
    EXPECT_FALSE(extra) << extra->text;
    EXPECT_EQ(daemon.wait_exit(15s), 0);
}

// ---- the shell's end ----

TEST(Shell, SessionRoundTripAndExitWhileAttached) {
    AgentDaemon daemon;
    Connection c = daemon.greeted();
    Frame reply = c.attach({{"name", "round"}, {"new", true}, {"argv", {"/bin/sh"}}, {"cols", 80}, {"rows", 24}});
    ASSERT_EQ(reply.op(), "ok") << reply.text;
    c.send_input("echo $((6*7))\n");
    EXPECT_TRUE(c.wait_output("42"));

    // Programs in a session inherit none of the daemon's descriptors: its
    // sockets, its signal pipe, the session log. The quotes keep the marker
    // out of the terminal's echo of the command line.
    c.clear_output();
    c.send_input("ls -l /proc/self/fd; echo FD''S-DONE\n");
    ASSERT_TRUE(c.wait_output("FDS-DONE"));
    for (const std::string& leak : {std::string("socket:"), std::string("pipe:"), daemon.state_dir()}) {
        EXPECT_EQ(c.output().find(leak), std::string::npos) << "inherited " << leak << ":\n" << c.output();
    }
    c.send_input("exit 7\n");
    // The SIGCHLD byte wakes the loop: a state frame reports the end.
    auto deadline = Clock::now() + 10s;
    bool exited = false;
    while (!exited && Clock::now() < deadline) {
        Frame f = c.expect_op("state", 10s);
        if (f.json.is_null()) break;
        exited = f.json.value("exited", false);
        if (exited) {
            EXPECT_EQ(f.json.value("status", -2), 7) << f.text;
        }
    }
    EXPECT_TRUE(exited);
    EXPECT_TRUE(wait_until([&] { return process_gone(reply.json.value("pid", 0)); })) << "the shell was not reaped";
}


// ---- client input ahead of a flood ----

// Reads a flooding session as a terminal would, keeping only the output's
// tail, until a state frame has reported the program's end and the output up
// to its end has come (or the deadline). Returns that frame; seen tells
// whether needle came by on the way.
Frame read_flood_until_exit(Connection& c, std::uint64_t from, const std::string& needle, bool& seen,
                            std::chrono::milliseconds timeout = 30s) {
    auto deadline = Clock::now() + timeout;
    std::string tail;
    std::uint64_t pos = from;
    Frame end;
    while (Clock::now() < deadline) {
        if (!end.json.is_null() && pos >= end.json.value("size", std::uint64_t{0})) return end;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto f = c.read(std::max(left, 1ms));
        if (!f) break;
        if (f->op() == "state" && f->json.value("exited", false)) end = *f;
        if (f->op() != "data") continue;
        pos += f->payload.size();
        tail += c.output();
        c.clear_output();
        if (!needle.empty() && tail.find(needle) != std::string::npos) seen = true;
        if (tail.size() > needle.size()) tail.erase(0, tail.size() - needle.size());
    }
    return Frame{};
}

// A program that floods its terminal still gets what its client types and
// the signals it sends: the loop comes back to client input between blocks
// of output instead of reading the flood for as long as it lasts.
TEST(Flood, TypedKeysAndSignalsGetThrough) {
    struct Case {
        const char* what;
        std::vector<std::string> argv;
        std::function<void(Connection&)> act;
        std::string expect_output;
        int status;
    };
    const Case cases[] = {
        {"a typed line reaches the program",
         {"sh", "-c", "yes & read -r line; kill $!; wait; echo \"got:$line\"; exit 3"},
         [](Connection& c) { c.send_input("hello\n"); }, "got:hello", 3},
        {"Ctrl-C ends it", {"yes"}, [](Connection& c) { c.send_input("\x03"); }, "", 128 + SIGINT},
        {"a signal request ends it", {"yes"},
         [](Connection& c) { c.send({{"op", "signal"}, {"sig", SIGTERM}}); }, "", 128 + SIGTERM},
    };
    AgentDaemon daemon;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connection c = daemon.greeted();
        Frame reply = c.attach({{"name", "flood"}, {"new", true}, {"argv", k.argv}, {"cols", 80}, {"rows", 24}});
        ASSERT_EQ(reply.op(), "ok") << reply.text;
        // Well into the flood: more output than any buffer on the way holds.
        ASSERT_TRUE(read_output_size(c, 4u << 20, 20s)) << "no flood";
        const std::uint64_t from = reply.json.value("from", std::uint64_t{0}) + c.output().size();
        c.clear_output();
        k.act(c);
        bool seen = false;
        Frame end = read_flood_until_exit(c, from, k.expect_output, seen);
        ASSERT_FALSE(end.json.is_null()) << "the program did not end";
        EXPECT_EQ(end.json.value("status", -2), k.status) << end.text;
        if (!k.expect_output.empty()) {
            EXPECT_TRUE(seen) << "no " << k.expect_output;
        }
        c.send({{"op", "kill"}});
    }
}

}  // namespace
}  // namespace morv::test
