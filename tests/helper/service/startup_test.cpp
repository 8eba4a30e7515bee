// Start-up of a real morv-helper: the command line, the lock file claim,
// socket creation and its failures, and the peer check.

#include <cstring>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helper_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

TEST(HelperStartup, UsageWithoutASocketPath) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--socket"},
        {"--socket", "/tmp/x.sock", "--socket"},
        {"--take-over"},
        {"--sock", "/tmp/x.sock", "extra"},
    };
    TempDir dir;
    int n = 0;
    for (const auto& args : cases) {
        std::string log = dir / ("usage" + std::to_string(n++));
        HelperProcess p(args, log);
        EXPECT_EQ(p.wait_exit(), 2);
        EXPECT_EQ(read_file(log), "usage: Morv Helper --socket <path> [--take-over]\n");
    }
}

TEST(HelperStartup, ListensWithPrivateFilesInNewDirectories) {
    TempDir dir;
    std::string socket = dir / "a/b/helper.sock";
    auto p = HelperProcess::serve(socket, dir / "log", {"ignored", "--socket-not", "--take-over"});
    EXPECT_EQ(p.log(), "info: listening on " + socket + ", pid " + std::to_string(p.pid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((socket + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* d : {"a", "a/b"}) {
        ASSERT_EQ(::stat((dir / d).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    HelperClient c(socket);
    auto hello = c.request({{"op", "hello"}, {"v", 7}, {"junk", {1, 2}}});
    EXPECT_EQ(hello, json({{"ok", true}, {"v", 1}, {"pid", p.pid()}, {"rev", 2}}));
}

TEST(HelperStartup, LaterSocketArgumentWinsAndTakeOverCanBeAPath) {
    TempDir dir;
    // "--socket --take-over" makes "--take-over" the path, relative to the
    // helper's working directory, and asks for no take-over.
    char cwd[4096];
    ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    HelperProcess p({"--socket", dir / "first.sock", "--socket", "--take-over"}, dir / "log");
    EXPECT_TRUE(p.wait_log("info: listening on --take-over, pid " + std::to_string(p.pid()) + "\n")) << p.log();
    EXPECT_FALSE(file_exists(dir / "first.sock"));
    HelperClient c("--take-over");
    EXPECT_EQ(c.request({{"op", "quit"}}), json({{"ok", true}}));
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_FALSE(file_exists("--take-over"));
    EXPECT_TRUE(file_exists("--take-over.lock"));
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(HelperStartup, SecondHelperLeavesTheFirstUntouched) {
    HelperFixture f;
    struct stat before {};
    ASSERT_EQ(::stat(f.socket.c_str(), &before), 0);
    std::string log = f.dir / "second.log";
    auto second = HelperProcess::serve(f.socket, log, {}, false);
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(read_file(log), "info: another helper holds " + f.socket + "; leaving\n");
    struct stat after {};
    ASSERT_EQ(::stat(f.socket.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    HelperClient c(f.socket);
    EXPECT_EQ(c.request({{"op", "hello"}})["pid"], f.helper->pid());
}

TEST(HelperStartup, StaleSocketIsReplaced) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    {
        // A socket file whose server has gone, as a helper that died leaves it.
        UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto connects = [&] {
        UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    };
    ASSERT_TRUE(file_exists(socket));
    ASSERT_FALSE(connects());
    auto p = HelperProcess::serve(socket, dir / "log");
    EXPECT_TRUE(connects());
    HelperClient c(socket);
    EXPECT_EQ(c.request({{"op", "hello"}})["ok"], true);
}

TEST(HelperStartup, FatalErrors) {
    TempDir dir;
    write_file(dir / "file", "");
    ASSERT_EQ(::mkdir((dir / "taken.sock").c_str(), 0700), 0);
    std::string path104 = dir.path() + "/";
    path104 += std::string(104 - path104.size(), 's');
    struct Case {
        std::string socket;
        std::string line;
    } cases[] = {
        {path104, "fault: socket path too long\n"},
        {dir / "file/helper.sock", "fault: lock: " + std::string(std::strerror(ENOTDIR)) + "\n"},
        {dir / "taken.sock", "fault: bind: " + std::string(std::strerror(EADDRINUSE)) + "\n"},
    };
    for (const auto& c : cases) {
        std::string log = dir / "log";
        ::unlink(log.c_str());
        HelperProcess p({"--socket", c.socket}, log);
        EXPECT_EQ(p.wait_exit(), 1) << c.socket;
        EXPECT_EQ(read_file(log), c.line);
    }
    EXPECT_FALSE(file_exists(path104 + ".lock")) << "a path that is too long creates no lock file";
    EXPECT_TRUE(file_exists(dir / "taken.sock.lock"));
}

// Connects from a child that has dropped to another user; true when the
// helper closed the connection without a reply.
bool refusedAsOtherUser(const std::string& socket, uid_t uid) {
    pid_t pid = ::fork();
    if (pid == 0) {
        gid_t gid = uid;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, socket.c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
        std::string hello = encode_frame(R"({"op":"hello"})");
        // The helper may have closed the connection before this is sent.
        if (::send(s, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 1);
        char buf[64];
        ssize_t n = ::read(s, buf, sizeof buf);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: cannot drop privileges, 2: cannot connect, 1: answered";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HelperStartup, ConnectionFromAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    HelperFixture f;
    // Let the other user reach the socket at all, so that the peer check decides.
    ::chmod(f.dir.path().c_str(), 0711);
    ::chmod(f.socket.c_str(), 0666);
    EXPECT_TRUE(refusedAsOtherUser(f.socket, 65534));
    EXPECT_TRUE(f.helper->wait_log("error: refused a connection that is not Morv\n"));
    // The helper goes on serving its own user.
    HelperClient c(f.socket);
    EXPECT_EQ(c.request({{"op", "hello"}})["ok"], true);
    EXPECT_TRUE(f.helper->running());
}

}  // namespace
}  // namespace morv::test
