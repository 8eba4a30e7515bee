// The Linux platform layer: exit watching, where the status must be right
// whether or not the parent reaps, and peer identity.

#include <csignal>
#include <fcntl.h>
#include <map>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helper/platform/platform.h"
#include "support/helper_harness.h"

namespace morv::test {
namespace {

using morv::helper::platform::ExitWatch;

// A child that waits for a byte on a pipe, then does what it is told.
struct Child {
    pid_t pid = -1;
    // Write end of the pipe, kept by the parent. The child inherits a copy of it too, so closing
    // this one doesn't wake the child; the byte from release() does.
    UniqueFd go;
    explicit Child(void (*then)()) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            char c;
            (void)!::read(p[0], &c, 1);
            // Expected to end the process itself. Status 99 marks a callback that returned, and
            // _exit keeps the child from running on into the parent's tests and exit handlers.
            then();
            ::_exit(99);
        }
        ::close(p[0]);
        go.reset(p[1]);
    }
    void release() { (void)!::write(go.get(), "x", 1); }
};

TEST(HelperExitWatch, StatusInWaitEncodingReapedOrNot) {
    struct Case {
        const char* name;
        void (*then)();
        // The encoding waitpid uses: an exit code sits in the second byte, so exit 3 is 3 * 256 =
        // 768, while a fatal signal is its bare number, 1 for SIGHUP.
        int status;
        bool parentReaps;
    } cases[] = {
        {"exit 3, reaped", [] { ::_exit(3); }, 768, true},
        {"exit 3, left a zombie", [] { ::_exit(3); }, 768, false},
        {"SIGHUP, reaped", [] { ::raise(SIGHUP); }, 1, true},
        {"SIGHUP, left a zombie", [] { ::raise(SIGHUP); }, 1, false},
        {"exit 0, left a zombie", [] { ::_exit(0); }, 0, false},
    };
    for (const auto& c : cases) {
        ExitWatch watch;
        Child child(c.then);
        // Watched while the child still blocks on the pipe, so it can't be gone before the watch
        // exists.
        ASSERT_TRUE(watch.watch(child.pid)) << c.name;
        int reaped = -1;
        std::thread parent;
        // Started before the release, so that reaping competes with the watcher for the status.
        if (c.parentReaps) parent = std::thread([&] { ::waitpid(child.pid, &reaped, 0); });
        child.release();
        auto event = watch.next();
        // Joined before the assertion, which returns from the test on failure: destroying a
        // joinable thread would terminate the program. The join also makes reaped safe to read.
        if (parent.joinable()) parent.join();
        ASSERT_TRUE(event) << c.name;
        EXPECT_EQ(event->pid, child.pid) << c.name;
        EXPECT_EQ(event->status, c.status) << c.name;
        if (c.parentReaps) {
            EXPECT_EQ(reaped, c.status) << c.name;
        } else {
            ::waitpid(child.pid, nullptr, 0);
        }
    }
}

TEST(HelperExitWatch, ReapedBeforeTheWaitAndGoneBeforeTheWatch) {
    ExitWatch watch;
    Child child([] { ::_exit(5); });
    ASSERT_TRUE(watch.watch(child.pid));
    child.release();
    int st = 0;
    ::waitpid(child.pid, &st, 0);
    // The process is already reaped here, so the status can't come from a zombie any more and must
    // still be 5 * 256 = 1280.
    auto event = watch.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, 5 << 8);
    // Once reaped, the pid can no longer be watched.
    EXPECT_FALSE(watch.watch(child.pid));
    EXPECT_FALSE(watch.watch(0));
    EXPECT_FALSE(watch.watch(-1));
}

TEST(HelperExitWatch, OneEventPerWatch) {
    ExitWatch watch;
    Child a([] { ::_exit(1); }), b([] { ::_exit(2); });
    // Counted after both children exist, because each of them holds a pipe descriptor of its own
    // in this process.
    int before = own_fd_count();
    ASSERT_TRUE(watch.watch(a.pid));
    ASSERT_TRUE(watch.watch(b.pid));
    ASSERT_TRUE(watch.watch(a.pid)) << "a second watch of one process";
    // Three calls but two descriptors: watching the same process again adds none.
    EXPECT_EQ(own_fd_count(), before + 2);
    a.release();
    b.release();
    // Keyed by pid, since the two children may end in either order.
    std::map<pid_t, int> seen;
    for (int i = 0; i < 2; ++i) {
        auto e = watch.next();
        ASSERT_TRUE(e);
        seen[e->pid] = e->status;
    }
    EXPECT_EQ(seen, (std::map<pid_t, int>{{a.pid, 256}, {b.pid, 512}}));
    EXPECT_EQ(own_fd_count(), before) << "each watch lets go of its descriptor once it has fired";
    ::waitpid(a.pid, nullptr, 0);
    ::waitpid(b.pid, nullptr, 0);
}

TEST(HelperPeer, IdentityOfTheOtherEnd) {
    int p[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    UniqueFd a(p[0]), b(p[1]);
    auto peer = morv::helper::platform::peerIdentity(a.get());
    ASSERT_TRUE(peer);
    // Both ends of the pair were made by this process, so the peer is the test itself.
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_FALSE(morv::helper::platform::peerIdentity(-1));
    EXPECT_FALSE(morv::helper::platform::ownTeamIdentifier());
}

}  // namespace
}  // namespace morv::test
