// Handoff between two real helpers while programs print, the handoff from the
// older helper's side with the test as the newer helper, and newer helpers
// meeting older ones that do not hand over.

#include <csignal>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/helper_wire/wire.h"
#include "support/helper_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;
namespace wire = morv::helper::SessionHelperWire;

std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
    return out;
}

// Prints 1..n, one line every half millisecond, then exits.
std::vector<std::string> slowCounter(int n) {
    return {"python3", "-c",
            "import sys, time\nfor i in range(1, " + std::to_string(n + 1) +
                "):\n    sys.stdout.write('%d\\n' % i); sys.stdout.flush(); time.sleep(0.0005)\n"};
}

// Prints 1..300 each time it gets SIGUSR1, once it has said it is ready.
PtyProgram startOnSignal() {
    auto p = PtyProgram::start({"sh", "-c", "trap 'seq 1 300' USR1; echo ready; while :; do sleep 0.02; done"}, true);
    EXPECT_EQ(read_until(p.master(), "ready\n"), "ready\n");
    return p;
}

// A program that prints on SIGUSR1, held as id and let go: the helper drains it.
PtyProgram drainingOnSignal(const HelperFixture& f, const std::string& id) {
    auto prog = startOnSignal();
    {
        HelperClient app(f.socket);
        app.hold(id, prog.pid(), prog.master());
    }
    prog.close_master();
    return prog;
}

std::size_t lineOf(const std::vector<std::string>& lines, const std::string& prefix) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].starts_with(prefix)) return i;
    }
    return lines.size();
}

TEST(HelperHandoff, NewerHelperTakesEverySessionWhileProgramsPrint) {
    HelperFixture f;
    constexpr int kLines = 6000;
    auto done = PtyProgram::start({"sh", "-c", "echo bye"}, true);
    auto held = startOnSignal();
    auto stream = PtyProgram::start(slowCounter(kLines), true);
    {
        HelperClient app(f.socket);
        app.hold("done", done.pid(), done.master());
        app.hold("stream", stream.pid(), stream.master());
    }
    done.close_master();
    stream.close_master();
    HelperClient holder(f.socket);  // stays connected, holding its session
    holder.hold("held", held.pid(), held.master());
    held.close_master();
    ASSERT_TRUE(wait_until([&] {
        auto l = holder.list();
        return l["done"]["eof"] == true && l["stream"]["drained"].get<int>() > 1000;
    }));

    auto newer = HelperProcess::serve(f.socket, f.dir / "newer.log", {"--take-over"});
    auto startedAt = Clock::now();
    EXPECT_EQ(f.helper->wait_exit(), 0);
    auto old = f.helper->log();
    EXPECT_NE(old.find("info: handing 3 sessions to a newer helper\n"), std::string::npos) << old;
    EXPECT_TRUE(old.ends_with("info: handoff complete; leaving\n")) << old;
    EXPECT_TRUE(holder.wait_closed());
    auto lines = newer.log_lines();
    std::size_t took = lineOf(lines, "info: took over 3 sessions from the helper before this one");
    EXPECT_LT(took, lineOf(lines, "info: listening on ")) << newer.log();

    HelperClient app(f.socket);
    auto sessions = app.list();
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions["done"], json({{"id", "done"}, {"pid", done.pid()}, {"held", false}, {"exited", true},
                                      {"status", 0}, {"drained", 4}, {"eof", true}}));
    EXPECT_EQ(sessions["held"]["held"], false);
    EXPECT_EQ(sessions["held"]["drained"], 0);
    EXPECT_EQ(sessions["stream"]["eof"], false);

    // The newer helper drains the two that have output left.
    ::kill(held.pid(), SIGUSR1);
    const std::string all = numbered(1, kLines);
    ASSERT_TRUE(wait_until([&] { return app.list()["stream"]["eof"] == true; }, 30s));
    ASSERT_TRUE(wait_until([&] { return app.list()["held"]["drained"] == numbered(1, 300).size(); }));
    EXPECT_EQ(app.list()["stream"]["drained"], all.size()) << "the counter went on from the older helper's";

    // Everything both helpers drained, once and in order.
    auto back = app.reclaim("stream");
    EXPECT_TRUE(back.bytes == all) << back.bytes.size() << " bytes instead of " << all.size();
    EXPECT_EQ(app.reclaim("done").bytes, "bye\n");
    auto again = app.reclaim("held");
    EXPECT_EQ(again.bytes, numbered(1, 300));
    ASSERT_TRUE(again.fd);
    ::kill(held.pid(), SIGUSR1);
    EXPECT_NE(read_until(again.fd.get(), "\n300\n").find("\n300\n"), std::string::npos);

    // The newer helper watches its own socket, not the one it replaced.
    app.close();
    again.fd.reset();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(startedAt + 6500ms - Clock::now());
    EXPECT_FALSE(newer.wait_log("was replaced", std::max(left, 1ms)));
    EXPECT_TRUE(newer.running());
}

TEST(HelperHandoff, ManySilentDrainsStopWithinTheNewerHelpersPatience) {
    // Each silent drain takes up to one wait to stop; 150 of them stopped
    // one after the other would outlast the newer helper's ten seconds.
    HelperFixture f;
    constexpr int kSessions = 150;
    std::vector<PtyProgram> programs;
    {
        HelperClient app(f.socket);
        for (int i = 0; i < kSessions; ++i) {
            programs.push_back(PtyProgram::start({"sleep", "1000"}));
            app.hold("s" + std::to_string(i), programs.back().pid(), programs.back().master());
            programs.back().close_master();
        }
    }
    ASSERT_TRUE(wait_until([&] {
        for (int i = 0; i < kSessions; ++i) {
            if (!file_exists(f.drain("s" + std::to_string(i)))) return false;
        }
        return true;
    }));
    auto newer = HelperProcess::serve(f.socket, f.dir / "newer.log", {"--take-over"}, false);
    EXPECT_TRUE(newer.wait_log("info: took over 150 sessions from the helper before this one\n", 20s))
        << newer.log();
    EXPECT_EQ(f.helper->wait_exit(), 0);
    // The older helper's socket goes with it; the newer one binds its own
    // only after that, so the path is missing until it says it listens.
    ASSERT_TRUE(newer.wait_log("info: listening on " + f.socket + ", pid " + std::to_string(newer.pid()) + "\n"))
        << newer.log();
    HelperClient app(f.socket);
    EXPECT_EQ(app.list().size(), static_cast<std::size_t>(kSessions));
}

TEST(HelperHandoff, NothingToHandOver) {
    HelperFixture f;
    auto newer = HelperProcess::serve(f.socket, f.dir / "newer.log", {"--take-over"});
    EXPECT_EQ(f.helper->wait_exit(), 0);
    EXPECT_TRUE(newer.wait_log("info: took over 0 sessions from the helper before this one\n"));
    HelperClient app(f.socket);
    EXPECT_EQ(app.request({{"op", "hello"}})["pid"], newer.pid());
}

TEST(HelperHandoff, AbandonedHandoffRestartsTheDrains) {
    HelperFixture f;
    auto prog = drainingOnSignal(f, "s");
    HelperClient other(f.socket);
    ::kill(prog.pid(), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return other.list()["s"]["drained"] == numbered(1, 300).size(); }));
    {
        // The test is the newer helper, and goes away before saying it is done.
        HelperClient newer(f.socket);
        EXPECT_EQ(newer.request({{"op", "hello"}, {"v", 1}})["v"], 1);
        auto reply = newer.request({{"op", "handoff"}});
        EXPECT_EQ(reply, json({{"ok", true},
                               {"sessions", {{{"id", "s"}, {"pid", prog.pid()}, {"exited", false}, {"status", 0},
                                              {"eof", false}, {"drained", numbered(1, 300).size()}}}}}));
        auto frame = newer.read();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->json, json({{"op", "fd"}, {"id", "s"}}));
        EXPECT_TRUE(frame->fd);
        EXPECT_TRUE(f.helper->wait_log("info: handing 1 sessions to a newer helper\n"));
        // Only the connection being handed to can finish the handoff.
        EXPECT_EQ(other.request({{"op", "handoffDone"}}), json({{"ok", false}, {"error", "no handoff in progress"}}));
    }
    EXPECT_TRUE(f.helper->wait_log("error: handoff abandoned; carrying on with 1 sessions\n"));
    ::kill(prog.pid(), SIGUSR1);
    ASSERT_TRUE(wait_until([&] { return other.list()["s"]["drained"] == 2 * numbered(1, 300).size(); }));
    EXPECT_EQ(other.reclaim("s").bytes, numbered(1, 300) + numbered(1, 300));
    EXPECT_TRUE(f.helper->running());
}

TEST(HelperHandoff, StalledHandoffRunsOutAndDrainingGoesOn) {
    HelperFixture f;
    auto prog = drainingOnSignal(f, "s");
    HelperClient other(f.socket);
    // The test is a newer helper that takes the sessions and then sits.
    HelperClient newer(f.socket);
    EXPECT_EQ(newer.request({{"op", "hello"}, {"v", 1}})["v"], 1);
    EXPECT_EQ(newer.request({{"op", "handoff"}})["ok"], true);
    auto frame = newer.read();
    ASSERT_TRUE(frame && frame->fd);
    auto asked = Clock::now();
    // Printed while the drains wait for the handoff: held back, not lost.
    ::kill(prog.pid(), SIGUSR1);
    EXPECT_TRUE(f.helper->wait_log("error: handoff: no word from the newer helper in 10 s\n", 20s)) << f.helper->log();
    EXPECT_GE(Clock::now() - asked, 9s) << "gave up before the newer helper's own limits";
    EXPECT_TRUE(f.helper->wait_log("error: handoff abandoned; carrying on with 1 sessions\n"));
    EXPECT_TRUE(newer.wait_closed());
    ASSERT_TRUE(wait_until([&] { return other.list()["s"]["drained"] == numbered(1, 300).size(); }))
        << other.list()["s"].dump();
    EXPECT_EQ(other.reclaim("s").bytes, numbered(1, 300));
    EXPECT_TRUE(f.helper->running());
}

TEST(HelperHandoff, HandoffDoneWithoutAHandoff) {
    HelperFixture f;
    HelperClient app(f.socket);
    EXPECT_EQ(app.request({{"op", "handoffDone"}}), json({{"ok", false}, {"error", "no handoff in progress"}}));
    EXPECT_EQ(app.request({{"op", "hello"}})["ok"], true);
}

// An older helper as far as the lock file and socket go, answering as told.
class FakeOlderHelper {
public:
    using Script = void (*)(int socket);
    FakeOlderHelper(const std::string& socket, Script script) {
        lock_.reset(::open((socket + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto addr = wire::unixAddress(socket);
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
        ::listen(listener_.get(), 4);
        thread_ = std::thread([this, script] {
            UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) return;
            try {
                script(c.get());
            } catch (const std::exception&) {
            }
            // Keeps the connection until the newer helper has gone.
            char buf[256];
            while (::read(c.get(), buf, sizeof buf) > 0) {
            }
        });
    }
    ~FakeOlderHelper() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }

private:
    UniqueFd lock_, listener_;
    std::thread thread_;
};

void answerHello(int socket, int v) {
    (void)wire::readFrame(socket);
    wire::writeFrame(json{{"ok", true}, {"v", v}, {"pid", 1}, {"rev", 2}}, -1, socket);
}

TEST(HelperHandoff, OlderHelpersThatDoNotHandOver) {
    struct Case {
        const char* name;
        FakeOlderHelper::Script script;
        std::string line;  // logged before the leaving line, if anything
    } cases[] = {
        {"another protocol version", [](int s) { answerHello(s, 2); }, ""},
        {"hello refused", [](int s) {
             (void)wire::readFrame(s);
             wire::writeFrame(json{{"ok", false}, {"v", 1}}, -1, s);
         }, ""},
        {"closed after hello", [](int s) {
             (void)wire::readFrame(s);
             ::shutdown(s, SHUT_WR);
         }, ""},
        {"handoff refused", [](int s) {
             answerHello(s, 1);
             (void)wire::readFrame(s);
             wire::writeFrame(json{{"ok", false}, {"error", "unknown op handoff"}}, -1, s);
         }, "info: the helper answering does not hand over; leaving it be\n"},
        {"sessions not a list of objects", [](int s) {
             answerHello(s, 1);
             (void)wire::readFrame(s);
             wire::writeFrame(json{{"ok", true}, {"sessions", {1, 2}}}, -1, s);
         }, "info: the helper answering does not hand over; leaving it be\n"},
        {"descriptor frame missing", [](int s) {
             answerHello(s, 1);
             (void)wire::readFrame(s);
             wire::writeFrame(json{{"ok", true}, {"sessions", {{{"id", "x"}, {"pid", 1}}}}}, -1, s);
             ::shutdown(s, SHUT_WR);
         }, ""},
        {"descriptor for an unknown id", [](int s) {
             answerHello(s, 1);
             (void)wire::readFrame(s);
             wire::writeFrame(json{{"ok", true}, {"sessions", {{{"id", "x"}, {"pid", 1}}}}}, -1, s);
             wire::writeFrame(json{{"op", "fd"}, {"id", "y"}}, 0, s);
         }, ""},
        {"id outside the directory", [](int s) {
             answerHello(s, 1);
             (void)wire::readFrame(s);
             wire::writeFrame(json{{"ok", true}, {"sessions", {{{"id", "../x"}, {"pid", 1}}}}}, -1, s);
             wire::writeFrame(json{{"op", "fd"}, {"id", "../x"}}, 0, s);
         }, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string socket = dir / "helper.sock";
        FakeOlderHelper older(socket, c.script);
        auto newer = HelperProcess::serve(socket, dir / "log", {"--take-over"}, false);
        EXPECT_EQ(newer.wait_exit(), 0) << c.name;
        EXPECT_EQ(newer.log(), c.line + "info: another helper holds " + socket + "; leaving\n") << c.name;
        EXPECT_FALSE(file_exists(dir / "x.drain")) << c.name;
    }
}

TEST(HelperHandoff, OlderHelperThatNeverAnswers) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    FakeOlderHelper older(socket, [](int) {});
    auto newer = HelperProcess::serve(socket, dir / "log", {"--take-over"}, false);
    EXPECT_EQ(newer.wait_exit(15s), 0);
    EXPECT_EQ(newer.log(), "error: take over: recv: " + std::string(std::strerror(EAGAIN)) +
                               "\ninfo: another helper holds " + socket + "; leaving\n");
}

TEST(HelperHandoff, OlderHelperThatHandsOverButDoesNotLeave) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    FakeOlderHelper older(socket, [](int s) {
        answerHello(s, 1);
        (void)wire::readFrame(s);
        wire::writeFrame(json{{"ok", true}, {"sessions", json::array()}}, -1, s);
    });
    auto newer = HelperProcess::serve(socket, dir / "log", {"--take-over"}, false);
    EXPECT_EQ(newer.wait_exit(20s), 1);
    EXPECT_EQ(newer.log(), "fault: took over 0 sessions but the old helper did not leave\n");
}

TEST(HelperHandoff, LockHeldButNobodyListening) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    UniqueFd lock(::open((socket + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    auto newer = HelperProcess::serve(socket, dir / "log", {"--take-over"}, false);
    EXPECT_EQ(newer.wait_exit(), 0);
    EXPECT_EQ(newer.log(), "info: another helper holds " + socket + "; leaving\n");
}

}  // namespace
}  // namespace morv::test
