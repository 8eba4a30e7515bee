// The daemon against clients and users that do not play along: a client that
// never reads its replies, state directories that others can write, and
// another user's listener or file at the short /tmp socket path.
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/base/fd.h"
#include "agent/base/paths.h"
#include "session_support.h"

namespace morv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// ---- a client that does not read ----

// Counts whole frames in buf from its start; keeps a cut frame's bytes.
std::size_t take_frames(std::string& buf) {
    std::size_t n = 0, at = 0;
    while (buf.size() - at >= 4) {
        auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
        std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
        if (buf.size() - at < 4 + len) break;
        at += 4 + len;
        ++n;
    }
    buf.erase(0, at);
    return n;
}

TEST(LoopSafety, ClientThatDoesNotReadItsRepliesIsHeldBackAndLosesNothing) {
    AgentDaemon d;
    Connection worker = d.greeted();
    ASSERT_EQ(worker.attach(new_session("work", raw_sh("while read l; do printf '<%s>' \"$l\"; done"))).op(), "ok");

    // Requests as fast as the socket takes them, none of the replies read.
    Connection flooder = d.greeted();
    const std::string request = encode_frame(R"({"op":"list"})");
    std::string burst;
    while (burst.size() < 65536) burst += request;
    ASSERT_TRUE(set_nonblocking(flooder.fd()));
    const std::size_t ceiling = 64u << 20;
    std::size_t sent = 0;
    while (sent < ceiling) {
        pollfd p{flooder.fd(), POLLOUT, 0};
        // A second with no room means the daemon has stopped reading.
        if (::poll(&p, 1, 1000) <= 0) break;
        std::size_t at = sent % burst.size();
        ssize_t w = ::send(flooder.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<std::size_t>(w);
    }
    EXPECT_LT(sent, 16u << 20) << "the daemon kept taking requests whose replies nobody read";

    // Everybody else is served meanwhile.
    worker.send_input("ping\n");
    EXPECT_TRUE(worker.wait_output("<ping>"));
    EXPECT_EQ(worker.request({{"op", "list"}}).op(), "ok");

    // Once the flooder reads, every request it sent is answered.
    // A request cut by the last send is completed.
    const std::size_t cut = sent % request.size();
    std::string rest = cut ? request.substr(cut) : std::string();
    const std::size_t requests = (sent + rest.size()) / request.size();
    std::size_t replies = 0;
    std::string got;
    auto deadline = Clock::now() + 60s;
    while (replies < requests && Clock::now() < deadline) {
        pollfd p{flooder.fd(), static_cast<short>(POLLIN | (rest.empty() ? 0 : POLLOUT)), 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        if (p.revents & POLLOUT) {
            ssize_t w = ::send(flooder.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (w > 0) rest.erase(0, static_cast<std::size_t>(w));
        }
        char buf[65536];
        ssize_t r = ::recv(flooder.fd(), buf, sizeof buf, 0);
        if (r == 0) break;
        if (r > 0) {
            got.append(buf, static_cast<std::size_t>(r));
            replies += take_frames(got);
        }
    }
    EXPECT_EQ(replies, requests);
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(set_nonblocking(flooder.fd(), false));
    EXPECT_EQ(flooder.hello().op(), "ok");
}

TEST(LoopSafety, ClientThatHangsUpWhileHeldBackIsClosed) {
    // One second, not zero: a daemon that takes a millisecond to reach its
    // loop (under emulation, or a loaded machine) would leave before the
    // test's first client came.
    AgentDaemon d({"MORV_AGENT_IDLE=1"});
    {
        Connection flooder = d.greeted();
        const std::string burst = [] {
            std::string b;
            while (b.size() < 65536) b += encode_frame(R"({"op":"list"})");
            return b;
        }();
        ASSERT_TRUE(set_nonblocking(flooder.fd()));
        for (std::size_t sent = 0; sent < (64u << 20);) {
            pollfd p{flooder.fd(), POLLOUT, 0};
            if (::poll(&p, 1, 1000) <= 0) break;
            ssize_t w = ::send(flooder.fd(), burst.data(), burst.size(), MSG_NOSIGNAL);
            if (w > 0) sent += static_cast<std::size_t>(w);
        }
    }
    // With nothing left to serve the daemon leaves, which it can only do
    // once it has noticed the hang-up and let the client go.
    EXPECT_EQ(d.wait_exit(10s), 0);
}

// ---- state directories ----

TEST(LoopSafety, StateDirectoriesOthersCanWriteAreRefused) {
    struct Case {
        const char* name;
        const char* dir;  // below the state directory
        mode_t mode;
    } cases[] = {
        {"stateWorldWritable", "", 0777},
        {"stateGroupWritable", "", 0770},
        {"sessionsOthersWritable", "/sessions", 0702},
        {"sessionsSticky", "/sessions", 01777},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TempDir tmp;
        const std::string state = tmp / "state";
        fs::create_directories(state + "/sessions");
        const std::string dir = state + k.dir;
        ASSERT_EQ(::chmod(dir.c_str(), k.mode), 0);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(k.mode));
        const std::string message = "morv-agent: refusing " + dir + ": others can write to it (mode " + mode + ")\n";
        // The relay says it too: the daemon it starts has nowhere to say it.
        for (const char* mode_arg : {"daemon", "relay"}) {
            SCOPED_TRACE(mode_arg);
            Outcome o = run_to_end({agent_binary(), mode_arg}, {"MORV_AGENT_DIR=" + state}, false);
            EXPECT_EQ(o.status, 1);
            EXPECT_EQ(o.err, message);
            EXPECT_FALSE(file_exists(state + "/agent.sock"));
        }
    }
}

TEST(LoopSafety, StateDirectoryOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a directory that another user owns";
    TempDir tmp;
    const std::string state = tmp / "state";
    fs::create_directories(state + "/sessions");
    ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    for (const char* mode_arg : {"daemon", "relay"}) {
        SCOPED_TRACE(mode_arg);
        Outcome o = run_to_end({agent_binary(), mode_arg}, {"MORV_AGENT_DIR=" + state}, false);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "morv-agent: refusing " + state + ": it belongs to uid 65534, not to this user\n");
    }
    // Nothing was made inside it.
    EXPECT_EQ(dir_entries(state), std::vector<std::string>{"sessions"});
    EXPECT_EQ(dir_entries(state + "/sessions"), std::vector<std::string>{});
}

// ---- the short /tmp socket path ----

// The /tmp socket name that a state directory too long for its own socket
// path gets, for the given user.
std::string short_socket_path(const std::string& state, uid_t uid) {
    char path[128];
    std::snprintf(path, sizeof path, "/tmp/morv-agent-%u-%08x.sock", static_cast<unsigned>(uid), state_dir_hash(state));
    return path;
}

UniqueFd listen_at(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) return {};
    // Anybody may connect, as a listener set up to catch other users would allow.
    ::chmod(path.c_str(), 0777);
    return fd;
}

// A process of another user listening at a path until it is destroyed.
class ForeignListener {
public:
    ForeignListener(const std::string& path, uid_t uid) : path_(path) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(1);
            UniqueFd fd = listen_at(path);
            if (!fd) ::_exit(1);
            (void)!::write(ready[1], "1", 1);
            while (true) ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        up_ = pid_ > 0 && ::poll(&p, 1, 10000) == 1 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unlink(path_.c_str());
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    bool up() const { return up_; }

private:
    std::string path_;
    pid_t pid_ = -1;
    bool up_ = false;
};

TEST(LoopSafety, AnotherUsersListenerAtTheShortSocketPathIsNoDaemon) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to listen as another user";
    TempDir tmp;
    const std::string state = tmp / std::string(100, 's');
    const std::string path = short_socket_path(state, ::getuid());
    ForeignListener foreign(path, kNobody);
    ASSERT_TRUE(foreign.up());

    // The relay starts a daemon of its own user, which takes the path over.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The daemon is no child of this test: should the test fail half-way, it leaves by itself.
    Process relay = Process::spawn({agent_binary(), "relay"}, {"MORV_AGENT_DIR=" + state, "MORV_AGENT_IDLE=5"}, false,
                                   pair[1], pair[1]);
    ::close(pair[1]);
    Connection c(pair[0]);
    Frame hello = c.hello();
    ASSERT_EQ(hello.op(), "ok") << hello.text;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid());

    EXPECT_EQ(c.request({{"op", "quit"}}).op(), "ok");
    EXPECT_EQ(relay.wait(10s), 0);
    // The daemon removes its socket as it leaves.
    EXPECT_TRUE(wait_until([&] { return !file_exists(path); }, 10s));
}

TEST(LoopSafety, ShortSocketPathHeldByAnotherUserIsAClearError) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the agent as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run the agent as another user";
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                                agent_binary()};
    // An emulator reads the agent's file itself, as that user, and a folder
    // above it may be closed to others.
    std::vector<std::string> version = as_nobody;
    version.push_back("version");
    if (run_to_end(version, {}, false).status != 0) GTEST_SKIP() << "uid 65534 cannot run " << agent_binary();
    TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string state = tmp / std::string(100, 'n');
    fs::create_directories(state);
    ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
    // This user's listener at the name the other user's agent will use, in
    // the sticky /tmp where that user cannot remove it.
    const std::string path = short_socket_path(state, kNobody);
    UniqueFd mine = listen_at(path);
    ASSERT_TRUE(mine);
    struct Unlink {
        std::string path;
        ~Unlink() { ::unlink(path.c_str()); }
    } cleanup{path};

    for (const char* mode_arg : {"daemon", "relay"}) {
        SCOPED_TRACE(mode_arg);
        std::vector<std::string> argv = as_nobody;
        argv.push_back(mode_arg);
        Outcome o = run_to_end(argv, {"MORV_AGENT_DIR=" + state}, false);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "morv-agent: cannot listen at " + path + ": it belongs to uid 0\n");
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace morv::test
