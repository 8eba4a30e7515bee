// A real helper leaving by itself: when idle, and when its socket path no
// longer leads to it.

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helper_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

TEST(HelperIdle, LeavesAfterFiveSecondsWithNothingToDo) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    auto started = Clock::now();
    auto helper = HelperProcess::serve(socket, dir / "log");
    EXPECT_EQ(helper.wait_exit(15s), 0);
    EXPECT_GT(Clock::now() - started, 5s) << "left before it had been idle for five seconds";
    EXPECT_TRUE(helper.log().ends_with("info: idle; exiting\n")) << helper.log();
    EXPECT_FALSE(file_exists(socket));
}

TEST(HelperIdle, KeptAliveByAConnection) {
    HelperFixture f;
    auto app = std::make_unique<HelperClient>(f.socket);
    app->request({{"op", "hello"}});
    EXPECT_FALSE(f.helper->wait_exit(8s)) << f.helper->log();
    app.reset();
    EXPECT_EQ(f.helper->wait_exit(15s), 0);
    EXPECT_TRUE(f.helper->log().ends_with("info: idle; exiting\n")) << f.helper->log();
}

TEST(HelperIdle, KeptAliveByASession) {
    HelperFixture f;
    auto prog = PtyProgram::start({"true"});
    ASSERT_TRUE(prog.reap());
    {
        // Even a session whose program has gone counts.
        HelperClient app(f.socket);
        app.hold("gone", prog.pid(), prog.master());
    }
    EXPECT_FALSE(f.helper->wait_exit(8s)) << f.helper->log();
    {
        HelperClient app(f.socket);
        app.request({{"op", "release"}, {"id", "gone"}});
    }
    EXPECT_EQ(f.helper->wait_exit(15s), 0);
}

void replaceWithAnotherSocket(const std::string& path, UniqueFd& keep) {
    ::unlink(path.c_str());
    keep.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(keep.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::listen(keep.get(), 1);
}

TEST(HelperSocketWatch, SocketTakenAwayEndsEverySession) {
    for (bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "socket replaced" : "socket deleted");
        HelperFixture f;
        auto draining = PtyProgram::start({"sh", "-c", "echo out; exec sleep 1000"}, true);
        auto held = PtyProgram::start({"sleep", "1000"});
        auto exited = PtyProgram::start({"true"});
        ASSERT_TRUE(exited.reap());
        {
            HelperClient app(f.socket);
            app.hold("draining", draining.pid(), draining.master());
        }
        draining.close_master();
        ASSERT_TRUE(wait_until([&] { return read_file(f.drain("draining")) == "out\n"; }));
        HelperClient app(f.socket);
        app.hold("held", held.pid(), held.master());
        app.hold("exited", exited.pid(), exited.master());

        UniqueFd other;
        if (replaced)
            replaceWithAnotherSocket(f.socket, other);
        else
            ::unlink(f.socket.c_str());
        EXPECT_EQ(f.helper->wait_exit(10s), 0);
        auto log = f.helper->log();
        EXPECT_NE(log.find("error: socket " + f.socket +
                           " was replaced by another helper; ending 3 unreachable sessions and leaving\n"),
                  std::string::npos)
            << log;
        for (const char* id : {"draining", "held", "exited"})
            EXPECT_NE(log.find(std::string("info: forget ") + id + "\n"), std::string::npos) << id;
        for (auto* p : {&draining, &held}) {
            auto status = p->reap(5s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
        }
        EXPECT_FALSE(file_exists(f.drain("draining")));
        EXPECT_EQ(file_exists(f.socket), replaced) << "the path is left to whoever has it now";
    }
}

}  // namespace
}  // namespace morv::test
