// Held sessions in a real helper: exit watching with the right status,
// "end" hanging up the program's whole group, "release" and "forget".

#include <csignal>
#include <filesystem>
#include <vector>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helper_harness.h"
#include "support/pty_fixture.h"

namespace morv::test {
namespace {

using nlohmann::json;

TEST(HelperHeldSessions, ExitStatusReachesTheList) {
    struct Case {
        const char* name;
        std::string script;
        int status;
        bool parentReaps;
    } cases[] = {
        {"exit 3, reaped at once", "read x; exit 3", 768, true},
        {"exit 3, nobody reaps", "read x; exit 3", 768, false},
        {"hung up, reaped at once", "read x; kill -HUP $$", 1, true},
        {"hung up, nobody reaps", "read x; kill -HUP $$", 1, false},
    };
    HelperFixture f;
    HelperClient app(f.socket);
    for (const auto& c : cases) {
        auto prog = PtyProgram::start({"sh", "-c", c.script});
        ASSERT_EQ(app.hold(c.name, prog.pid(), prog.master()), json({{"ok", true}}));
        std::optional<int> reaped;
        std::thread parent;
        if (c.parentReaps) parent = std::thread([&] { reaped = prog.reap(); });
        write_all(prog.master(), "\n");
        EXPECT_TRUE(wait_until([&] { return app.list()[c.name]["exited"] == true; })) << c.name;
        EXPECT_EQ(app.list()[c.name]["status"], c.status) << c.name;
        if (parent.joinable()) parent.join();
        if (c.parentReaps) {
            EXPECT_EQ(reaped, c.status) << c.name;
        }
        EXPECT_TRUE(f.helper->wait_log("info: pid " + std::to_string(prog.pid()) + " (" + c.name +
                                       ") exited, status " + std::to_string(c.status) + "\n"))
            << c.name;
    }
}

TEST(HelperHeldSessions, ProgramAlreadyGone) {
    HelperFixture f;
    HelperClient app(f.socket);
    auto prog = PtyProgram::start({"true"});
    ASSERT_TRUE(prog.reap());
    EXPECT_EQ(app.hold("gone", prog.pid(), prog.master()), json({{"ok", true}}));
    auto entry = app.list()["gone"];
    EXPECT_EQ(entry["exited"], true);
    EXPECT_EQ(entry["status"], 0);
    EXPECT_TRUE(f.helper->wait_log("info: hold gone: pid " + std::to_string(prog.pid()) + " is not running\n"));
    // Ending it signals nothing and removes it.
    EXPECT_EQ(app.request({{"op", "end"}, {"id", "gone"}}), json({{"ok", true}}));
    EXPECT_TRUE(app.list().empty());
}

TEST(HelperHeldSessions, TwoSessionsOfOneProgramBothSeeItsExit) {
    HelperFixture f;
    HelperClient app(f.socket);
    auto prog = PtyProgram::start({"sh", "-c", "read x; exit 4"});
    app.hold("a", prog.pid(), prog.master());
    app.hold("b", prog.pid(), prog.master());
    write_all(prog.master(), "\n");
    EXPECT_TRUE(wait_until([&] {
        auto l = app.list();
        return l["a"]["status"] == 1024 && l["b"]["status"] == 1024;
    }));
    // A forgotten session's program ending changes nothing for the others.
    auto other = PtyProgram::start({"sh", "-c", "read x; exit 5"});
    app.hold("c", other.pid(), other.master());
    app.request({{"op", "release"}, {"id", "c"}});
    write_all(other.master(), "\n");
    ASSERT_TRUE(other.reap());
    EXPECT_TRUE(f.helper->wait_log("info: forget c\n"));
    EXPECT_EQ(app.list().size(), 2u);
}

TEST(HelperHeldSessions, EndHangsUpTheWholeGroup) {
    HelperFixture f;
    HelperClient app(f.socket);
    // The shell leads the group; its background child is in it too.
    auto prog = PtyProgram::start({"sh", "-c", "sleep 1000 & echo started; wait"}, true);
    ASSERT_NE(read_until(prog.master(), "started").find("started"), std::string::npos);
    std::vector<pid_t> children;
    ASSERT_TRUE(wait_until([&] { return !(children = child_pids(prog.pid())).empty(); }));
    app.hold("g", prog.pid(), prog.master());
    EXPECT_EQ(app.request({{"op", "end"}, {"id", "g"}}), json({{"ok", true}}));
    EXPECT_TRUE(wait_until([&] { return process_ended(children[0]); })) << "the child in the group lives on";
    auto status = prog.reap();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP);
    EXPECT_TRUE(app.list().empty());
    EXPECT_TRUE(f.helper->wait_log("info: forget g\n"));
}

TEST(HelperHeldSessions, EndAllEndsEverySession) {
    HelperFixture f;
    HelperClient app(f.socket);
    auto a = PtyProgram::start({"sleep", "1000"}), b = PtyProgram::start({"sleep", "1000"});
    app.hold("a", a.pid(), a.master());
    app.hold("b", b.pid(), b.master());
    EXPECT_EQ(app.request({{"op", "endAll"}}), json({{"ok", true}}));
    for (auto* p : {&a, &b}) {
        auto status = p->reap();
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, SIGHUP);
    }
    EXPECT_TRUE(app.list().empty());
}

TEST(HelperHeldSessions, ReleaseForgetsWithoutASignal) {
    HelperFixture f;
    HelperClient app(f.socket);
    auto prog = PtyProgram::start({"cat"}, true);
    app.hold("r", prog.pid(), prog.master());
    EXPECT_EQ(app.request({{"op", "release"}, {"id", "r"}}), json({{"ok", true}}));
    EXPECT_TRUE(app.list().empty());
    EXPECT_TRUE(f.helper->wait_log("info: forget r\n"));
    EXPECT_EQ(f.helper->log().find("error"), std::string::npos) << "forgetting a session that never drained";
    // Still running, still talking through the master the test kept.
    write_all(prog.master(), "ping\n");
    EXPECT_EQ(read_until(prog.master(), "ping\n"), "ping\n");
    EXPECT_TRUE(prog.alive());
}

// "waitExit" answers when the exit watch has the status, not before; a
// program that runs on is told as running once the time asked for is up.
TEST(HelperHeldSessions, WaitExitAnswersWithTheStatusOnceItIsKnown) {
    HelperFixture f;
    HelperClient app(f.socket);
    auto prog = PtyProgram::start({"sh", "-c", "read x; exit 3"});
    ASSERT_EQ(app.hold("w", prog.pid(), prog.master()), json({{"ok", true}}));
    EXPECT_EQ(app.request({{"op", "waitExit"}, {"id", "w"}, {"ms", 50}}),
              json({{"ok", true}, {"exited", false}, {"status", 0}}));
    // Asked before the program ends; answered after.
    app.try_send({{"op", "waitExit"}, {"id", "w"}, {"ms", 5000}});
    write_all(prog.master(), "\n");
    auto reply = app.read(10s);
    ASSERT_TRUE(reply) << f.helper->log();
    EXPECT_EQ(reply->json, json({{"ok", true}, {"exited", true}, {"status", 768}}));
    EXPECT_EQ(app.request({{"op", "waitExit"}, {"id", "nosuch"}, {"ms", 50}}),
              json({{"ok", false}, {"error", "no such session"}}));
}

// A released session's exit watch goes with it, not with its program: the
// helper keeps no descriptor for programs it has let go of.
TEST(HelperHeldSessions, ReleasedSessionsLeaveNoDescriptorBehind) {
    HelperFixture f;
    HelperClient app(f.socket);
    auto open_descriptors = [&] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e :
             std::filesystem::directory_iterator("/proc/" + std::to_string(f.helper->pid()) + "/fd"))
            ++n;
        return n;
    };
    std::vector<PtyProgram> programs;
    for (int i = 0; i < 21; ++i) programs.push_back(PtyProgram::start({"cat"}, true));
    // One round first, so that whatever the helper keeps once is counted.
    ASSERT_EQ(app.hold("first", programs[0].pid(), programs[0].master()), json({{"ok", true}}));
    ASSERT_EQ(app.request({{"op", "release"}, {"id", "first"}}), json({{"ok", true}}));
    const std::size_t before = open_descriptors();
    for (int i = 1; i < 21; ++i) {
        const std::string id = "r" + std::to_string(i);
        ASSERT_EQ(app.hold(id, programs[i].pid(), programs[i].master()), json({{"ok", true}}));
        ASSERT_EQ(app.request({{"op", "release"}, {"id", id}}), json({{"ok", true}}));
    }
    EXPECT_EQ(open_descriptors(), before);
    for (auto& p : programs) EXPECT_TRUE(p.alive());
}

}  // namespace
}  // namespace morv::test
