// Requests to a real helper from a test that plays the terminal application:
// it starts programs on real pseudo-terminals, passes their masters with
// "hold", goes away, comes back and reclaims them.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helper_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

// Prints 1 to 2000 once a line comes in, then echoes what is typed.
const std::vector<std::string> kCounter = {"sh", "-c", "read go; seq 1 2000; exec cat"};

// Builds what seq prints: each number in decimal followed by a newline. For 1 to 2000 that is 18 +
// 270 + 3600 + 5005 = 8893 bytes, the figure the drain counter has to reach.
std::string seqText(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
    return out;
}

// The first connection holds the session and closes, which is what sets the helper draining; a
// second connection then watches the counter and reclaims. The program first waits for a line, so
// "drained" is reliably 0 in the first listing.
TEST(HelperDispatch, HeldSessionDrainsWhileAwayAndComesBackWhole) {
    HelperFixture f;
    auto prog = PtyProgram::start(kCounter, true);
    {
        HelperClient app(f.socket);
        EXPECT_EQ(app.hold("one", prog.pid(), prog.master()), json({{"ok", true}}));
        auto entry = app.list()["one"];
        EXPECT_EQ(entry, json({{"id", "one"}, {"pid", prog.pid()}, {"held", true}, {"exited", false},
                               {"status", 0}, {"drained", 0}, {"eof", false}}));
        // The application quits: its own copy of the master goes too.
        write_all(prog.master(), "go\n");
        // With this copy closed, the helper's descriptor is the only master left. The program
        // lives on because the helper keeps it open; closing the last master would hang the
        // program up.
        prog.close_master();
    }
    const std::string expected = seqText(1, 2000);
    HelperClient app(f.socket);
    // The drain runs on after the connection has gone, so the count is polled. It matches exactly
    // only if the terminal neither echoes "go" nor adds a carriage return to each newline; either
    // would push it past 8893.
    ASSERT_TRUE(wait_until([&] { return app.list()["one"].value("drained", 0u) == expected.size(); }))
        << app.list()["one"].dump();
    EXPECT_EQ(app.list()["one"], json({{"id", "one"}, {"pid", prog.pid()}, {"held", false}, {"exited", false},
                                       {"status", 0}, {"drained", expected.size()}, {"eof", false}}));
    struct stat st {};
    ASSERT_EQ(::stat(f.drain("one").c_str(), &st), 0);
    // Drained output can hold whatever the program printed, so only the owner may read or write
    // the file. The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto back = app.reclaim("one");
    EXPECT_EQ(back.reply, json({{"ok", true}, {"drained", expected.size()}, {"pid", prog.pid()}, {"exited", false},
                                {"status", 0}, {"eof", false}}));
    EXPECT_EQ(back.bytes, expected);
    // A reclaim hands the drained bytes over for good: the file goes, the counter returns to 0 and
    // the session belongs to this connection, so the same output is not delivered twice.
    EXPECT_FALSE(file_exists(f.drain("one")));
    auto entry = app.list()["one"];
    EXPECT_EQ(entry["held"], true);
    EXPECT_EQ(entry["drained"], 0);

    // The descriptor still reaches the same program.
    ASSERT_TRUE(back.fd);
    write_all(back.fd.get(), "still there\n");
    EXPECT_NE(read_until(back.fd.get(), "still there\n").find("still there\n"), std::string::npos);
    EXPECT_TRUE(f.helper->wait_log("info: reclaim one: " + std::to_string(expected.size()) + " drained bytes\n"));
    EXPECT_TRUE(f.helper->log().find("info: hold one pid " + std::to_string(prog.pid()) + "\n") != std::string::npos);
}

TEST(HelperDispatch, ReclaimRightAfterHoldHasNothingDrained) {
    HelperFixture f;
    auto prog = PtyProgram::start({"cat"}, true);
    HelperClient app(f.socket);
    app.hold("a", prog.pid(), prog.master());
    prog.close_master();
    HelperClient other(f.socket);
    auto back = other.reclaim("a");
    EXPECT_EQ(back.reply["drained"], 0);
    EXPECT_EQ(back.bytes, "");
    ASSERT_TRUE(back.fd);
    // The reclaiming connection holds it now: when the first one goes, nothing drains.
    app.close();
    // If the session still counted as the first client's, closing that client would start a drain
    // that competes with this read for the same output, and the line could go missing.
    write_all(back.fd.get(), "x\n");
    EXPECT_EQ(read_until(back.fd.get(), "x\n"), "x\n");
    EXPECT_EQ(other.list()["a"]["held"], true);
}

TEST(HelperDispatch, HoldErrorsKeepNothing) {
    HelperFixture f;
    auto prog = PtyProgram::start({"cat"}, true);
    HelperClient app(f.socket);
    // Counted once the connection's thread is serving.
    app.request({{"op", "hello"}});
    int baseline = f.helper->fd_count();
    // Each row breaks one condition of a valid hold, and they all get the same error. The NUL row
    // gives its length, 3, since a plain literal would stop at "a" and make a valid id. 2147483648
    // is one past the largest signed 32-bit value, so narrowing it to 32 bits would give a
    // negative pid.
    struct Case {
        const char* name;
        json request;
        bool fd;
    } cases[] = {
        {"no id", {{"op", "hold"}, {"pid", prog.pid()}}, true},
        {"no pid", {{"op", "hold"}, {"id", "a"}}, true},
        {"no descriptor", {{"op", "hold"}, {"id", "a"}, {"pid", prog.pid()}}, false},
        {"id not text", {{"op", "hold"}, {"id", 7}, {"pid", prog.pid()}}, true},
        {"pid as text", {{"op", "hold"}, {"id", "a"}, {"pid", std::to_string(prog.pid())}}, true},
        {"id with a slash", {{"op", "hold"}, {"id", "../a"}, {"pid", prog.pid()}}, true},
        {"id with NUL", {{"op", "hold"}, {"id", std::string("a\0b", 3)}, {"pid", prog.pid()}}, true},
        {"pid 0", {{"op", "hold"}, {"id", "a"}, {"pid", 0}}, true},
        {"negative pid", {{"op", "hold"}, {"id", "a"}, {"pid", -1}}, true},
        {"pid past 32 bits", {{"op", "hold"}, {"id", "a"}, {"pid", 2147483648LL}}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app.request(c.request, c.fd ? prog.master() : -1),
                  json({{"ok", false}, {"error", "hold needs id, pid and a descriptor"}}))
            << c.name;
        // The count is read straight after the reply, so the helper must close a rejected
        // descriptor before it answers; closing it afterwards would make this check a race.
        EXPECT_EQ(f.helper->fd_count(), baseline) << c.name << ": the descriptor was kept";
    }
    EXPECT_TRUE(app.list().empty());
    // A descriptor with another request is not kept either.
    EXPECT_EQ(app.request({{"op", "list"}}, prog.master())["ok"], true);
    EXPECT_EQ(f.helper->fd_count(), baseline);
    // The largest pid is accepted (and, as no such process runs, it has exited).
    EXPECT_EQ(app.hold("max", 2147483647, prog.master()), json({{"ok", true}}));
    EXPECT_EQ(app.list()["max"]["exited"], true);
}

TEST(HelperDispatch, SecondHoldOfAnIdReplacesTheFirst) {
    HelperFixture f;
    auto first = PtyProgram::start({"sh", "-c", "echo first; exec sleep 1000"}, true);
    {
        HelperClient app(f.socket);
        app.hold("s", first.pid(), first.master());
        // The test gives up its own master here. If it kept one, replacing the session would not
        // hang the first program up, and the reap below would fail.
        first.close_master();
    }
    HelperClient app(f.socket);
    // Seeing the text in the drain file proves that the first session was draining. Without this
    // wait, the later check that the file is gone could pass because it had not been made yet.
    ASSERT_TRUE(wait_until([&] { return read_file(f.drain("s")) == "first\n"; }));
    auto second = PtyProgram::start({"cat"}, true);
    EXPECT_EQ(app.hold("s", second.pid(), second.master()), json({{"ok", true}}));
    // Its master closed by the helper, the first program gets hung up.
    ASSERT_TRUE(first.reap());
    EXPECT_FALSE(file_exists(f.drain("s")));
    auto sessions = app.list();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions["s"]["pid"], second.pid());
    EXPECT_EQ(sessions["s"]["held"], true);
    EXPECT_TRUE(f.helper->wait_log("info: forget s\n"));
}

TEST(HelperDispatch, HoldOfANewIdIsRefusedWhenTheIdIsTaken) {
    HelperFixture f;
    // Two clients hold one new name at the same moment, over and over:
    // exactly one of them gets it, the other is told, and the one kept is
    // the one that got it.
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        std::string id = "r" + std::to_string(round);
        auto a = PtyProgram::start({"cat"}, true), b = PtyProgram::start({"cat"}, true);
        HelperClient ca(f.socket), cb(f.socket);
        // One round trip on each connection first, so that both are already being served when the
        // threads start and the two holds have a real chance to overlap.
        ca.request({{"op", "hello"}});
        cb.request({{"op", "hello"}});
        json ra, rb;
        std::thread ta([&] { ra = ca.request({{"op", "hold"}, {"id", id}, {"pid", a.pid()}, {"new", true}}, a.master()); });
        std::thread tb([&] { rb = cb.request({{"op", "hold"}, {"id", id}, {"pid", b.pid()}, {"new", true}}, b.master()); });
        ta.join();
        tb.join();
        const json taken = {{"ok", false}, {"error", "id taken"}};
        ASSERT_TRUE((ra["ok"] == true && rb == taken) || (rb["ok"] == true && ra == taken))
            << "round " << round << ": " << ra.dump() << " " << rb.dump();
        // Sessions are listed to every connection, so one client is enough to check whose pid was
        // stored. A refused hold that had still overwritten the entry would show up here.
        EXPECT_EQ(ca.list()[id]["pid"], ra["ok"] == true ? a.pid() : b.pid()) << "round " << round;
    }
    // Without "new" a hold still replaces.
    auto c = PtyProgram::start({"cat"}, true);
    HelperClient app(f.socket);
    EXPECT_EQ(app.hold("r0", c.pid(), c.master()), json({{"ok", true}}));
    EXPECT_EQ(app.list()["r0"]["pid"], c.pid());
}

TEST(HelperDispatch, UnknownOpsAndIds) {
    HelperFixture f;
    HelperClient app(f.socket);
    const json none = {{"ok", false}, {"error", "no such session"}};
    // A missing op and an op that is not text both count as an empty name, hence the error that
    // ends in a space. A missing or numeric id is likewise answered as an id nobody holds. Ending
    // all sessions succeeds even when there are none.
    struct Case {
        json request;
        json reply;
    } cases[] = {
        {json::object(), {{"ok", false}, {"error", "unknown op "}}},
        {{{"op", 5}}, {{"ok", false}, {"error", "unknown op "}}},
        {{{"op", "frob"}}, {{"ok", false}, {"error", "unknown op frob"}}},
        {{{"op", "HELLO"}}, {{"ok", false}, {"error", "unknown op HELLO"}}},
        {{{"op", "reclaim"}, {"id", "x"}}, none},
        {{{"op", "reclaim"}}, none},
        {{{"op", "release"}, {"id", "x"}}, none},
        {{{"op", "end"}, {"id", 1}}, none},
        {{{"op", "endAll"}}, {{"ok", true}}},
        {{{"op", "list"}}, {{"ok", true}, {"sessions", json::array()}}},
    };
    for (const auto& c : cases) EXPECT_EQ(app.request(c.request), c.reply) << c.request.dump();
}

TEST(HelperDispatch, BrokenFrameEndsTheConnectionAndItsSessionsDrain) {
    HelperFixture f;
    auto prog = PtyProgram::start({"sh", "-c", "read go; echo after"}, true);
    HelperClient app(f.socket);
    app.hold("b", prog.pid(), prog.master());
    // [1] is valid JSON in a well-formed frame, but a request must be an object. Unlike an unknown
    // op, this costs the client its connection, and the session it held starts draining as after
    // any disconnect.
    app.send_raw(encode_frame("[1]"));
    EXPECT_TRUE(app.wait_closed());
    EXPECT_TRUE(f.helper->wait_log("error: connection: frame is not an object\n"));
    write_all(prog.master(), "go\n");
    prog.close_master();
    HelperClient again(f.socket);
    ASSERT_TRUE(wait_until([&] { return again.list()["b"]["eof"] == true; }));
    EXPECT_EQ(again.reclaim("b").bytes, "after\n");
    // A frame starts with its length as four bytes, highest first. 00 10 00 01 asks for 1,048,577
    // bytes, one more than 1 MiB, and is refused on the prefix alone. 00 00 00 05 asks for five
    // bytes, of which only one follows. The explicit string lengths keep the zero bytes.
    for (const auto& [bytes, line] : std::vector<std::pair<std::string, std::string>>{
             {std::string("\x00\x10\x00\x01", 4), "error: connection: frame too long\n"},
             {std::string("\x00\x00\x00\x05{", 5), "error: connection: closed mid-frame\n"}}) {
        HelperClient c(f.socket);
        c.send_raw(bytes);
        // Half-closing tells the helper that nothing more will come; otherwise it would go on
        // waiting for the other four bytes. The read side stays open so that the helper's own
        // close can still be seen.
        if (line.find("mid-frame") != std::string::npos) ::shutdown(c.fd(), SHUT_WR);
        EXPECT_TRUE(c.wait_closed());
        EXPECT_TRUE(f.helper->wait_log(line));
    }
}

TEST(HelperDispatch, QuitAnswersThenLeaves) {
    HelperFixture f;
    HelperClient app(f.socket);
    EXPECT_EQ(app.request({{"op", "quit"}, {"now", true}}), json({{"ok", true}}));
    EXPECT_EQ(f.helper->wait_exit(), 0);
    EXPECT_FALSE(file_exists(f.socket));
    EXPECT_TRUE(f.helper->log().ends_with("info: quit on request\n"));
}

TEST(HelperDispatch, NoDescriptorLeaks) {
    HelperFixture f;
    int baseline = f.helper->fd_count();
    auto prog = PtyProgram::start({"cat"}, true);
    for (int i = 0; i < 20; ++i) {
        // Three ids over twenty rounds make holds both fresh and replacing: round 0 leaves s0
        // behind, round 3 replaces it and, being odd, releases it, so round 6 starts s0 anew.
        std::string id = "s" + std::to_string(i % 3);
        {
            HelperClient app(f.socket);
            app.hold(id, prog.pid(), prog.master());
            // The broken frame brings a descriptor of its own, which has to be closed although no
            // request could be read to claim it.
            app.send_raw(encode_frame("not json"), prog.master());
            EXPECT_TRUE(app.wait_closed());
        }
        HelperClient app(f.socket);
        ASSERT_TRUE(wait_until([&] { return file_exists(f.drain(id)); }));
        {
            auto back = app.reclaim(id);
            EXPECT_TRUE(back.fd);
        }
        app.send_raw(std::string("\x00\x00", 2), prog.master());  // ends inside the prefix
        app.close();
        HelperClient last(f.socket);
        if (i % 2) last.request({{"op", "release"}, {"id", id}});
        last.request({{"op", "hold"}, {"id", id}}, prog.master());
    }
    HelperClient app(f.socket);
    app.request({{"op", "endAll"}});
    app.close();
    // The baseline was taken before any client connected, so connections, sessions and drain files
    // must all be gone to match it. They end in their own time, hence the polling.
    EXPECT_TRUE(wait_until([&] { return f.helper->fd_count() == baseline; }))
        << "helper has " << f.helper->fd_count() << " descriptors, started with " << baseline;
}

TEST(HelperDispatch, ReclaimRacingAReplacementSendsATerminal) {
    // The reclaim reply goes out after the lock is let go; meanwhile another
    // connection's hold of the same id closes the session's descriptor. The
    // descriptor that arrives must still be a terminal master.
    HelperFixture f;
    auto prog = PtyProgram::start({"cat"}, true);
    HelperClient holder(f.socket), reclaimer(f.socket);
    holder.hold("r", prog.pid(), prog.master());
    std::jthread replacing([&](std::stop_token stop) {
        while (!stop.stop_requested()) holder.hold("r", prog.pid(), prog.master());
    });
    int received = 0, wrong = 0;
    for (int i = 0; i < 300; ++i) {
        auto back = reclaimer.reclaim("r");
        // A reclaim that meets a replacement halfway may be refused. That is a legal outcome and
        // is not counted.
        if (!back.reply.value("ok", false)) continue;
        int n = -1;
        // TIOCGPTN answers only on a pseudo-terminal master. Had the descriptor's number been
        // closed and reused for a socket or a file before it was sent, a descriptor would still
        // arrive but this call would fail.
        if (!back.fd || ::ioctl(back.fd.get(), TIOCGPTN, &n) != 0) ++wrong;
        ++received;
    }
    replacing.request_stop();
    replacing.join();
    EXPECT_EQ(wrong, 0) << "of " << received << " reclaims, these brought no terminal master";
    EXPECT_GT(received, 0);
    EXPECT_EQ(f.helper->log().find("reply:"), std::string::npos) << f.helper->log();
}

TEST(HelperDispatch, ReclaimOfASessionForgottenWhileItsDrainStops) {
    // A reclaim waits for the drain to stop with the lock let go; a release
    // that comes meanwhile forgets the session, and the reclaim must then
    // find it gone rather than answer for a closed descriptor.
    HelperFixture f;
    auto prog = PtyProgram::start({"cat"}, true);
    HelperClient reclaimer(f.socket), releaser(f.socket);
    for (int i = 0; i < 10; ++i) {
        {
            HelperClient app(f.socket);
            app.hold("x", prog.pid(), prog.master());
        }
        ASSERT_TRUE(wait_until([&] { return file_exists(f.drain("x")); }));
        // Both requests go out before either answer is read, so they can overlap in the helper,
        // and either may be handled first.
        reclaimer.send({{"op", "reclaim"}, {"id", "x"}});
        releaser.send({{"op", "release"}, {"id", "x"}});
        auto reply = reclaimer.read();
        ASSERT_TRUE(reply) << "iteration " << i << "\n" << f.helper->log();
        // Two outcomes are allowed. A refusal is a single frame; a success is the reply, then as
        // many raw bytes as "drained" says, then a frame with the descriptor. All of it must be
        // read, because the connection is used again and leftovers would be taken for the next
        // reply.
        if (reply->json != json({{"ok", false}, {"error", "no such session"}})) {
            EXPECT_EQ(reply->json["ok"], true);
            reclaimer.read_bytes(reply->json.value("drained", std::size_t{0}));
            auto fd = reclaimer.read();
            ASSERT_TRUE(fd && fd->fd) << "iteration " << i << "\n" << f.helper->log();
        }
        releaser.read();
    }
    EXPECT_EQ(f.helper->log().find("reply:"), std::string::npos) << f.helper->log();
}

TEST(HelperDispatch, OutOfDescriptorsAConnectionIsRefusedAtOnce) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    HelperProcess helper({"--socket", socket}, dir / "log", {"prlimit", "--nofile=24:24"});
    ASSERT_TRUE(helper.wait_log("info: listening on")) << helper.log();
    // Each client holds a session of its own program on a connection of its
    // own, as morv hold does, until the helper has no descriptor left for the
    // next one.
    std::vector<PtyProgram> programs;
    std::vector<std::unique_ptr<HelperClient>> clients;
    const json refusal = {{"ok", false}, {"error", "the helper has no descriptors left"}};
    std::optional<json> last;
    while (clients.size() < 24) {
        programs.push_back(PtyProgram::start({"cat"}, true));
        clients.push_back(std::make_unique<HelperClient>(socket));
        clients.back()->try_send(
            {{"op", "hold"}, {"id", "s" + std::to_string(clients.size())}, {"pid", programs.back().pid()}},
            programs.back().master());
        auto reply = clients.back()->read(5s);
        ASSERT_TRUE(reply) << "client " << clients.size() << " got no answer\n" << helper.log();
        if (reply->json == refusal) break;
        // A connection taken with the last descriptor cannot take the
        // terminal's too: its hold is refused for that, in so many words.
        if (reply->json["ok"] == false) {
            EXPECT_EQ(reply->json, json({{"ok", false}, {"error", "the helper had no descriptor left to take the terminal"}}))
                << "client " << clients.size();
        }
    }
    ASSERT_LT(clients.size(), 24u) << "never ran out";
    EXPECT_TRUE(clients.back()->wait_closed()) << "a refused connection stays open";
    EXPECT_TRUE(helper.wait_log("error: refused a connection: no descriptors left\n"));
    // Refused again while nothing is freed, at once each time.
    for (int i = 0; i < 3; ++i) {
        HelperClient late(socket);
        late.try_send({{"op", "hello"}});
        auto reply = late.read(5s);
        ASSERT_TRUE(reply) << helper.log();
        EXPECT_EQ(reply->json, refusal) << helper.log();
    }
    // Sessions ended make room, and the next client is served. (A session
    // only let go makes none: it trades its connection for a drain file.) The
    // first two, each ended on its own connection, which then closes.
    for (int i = 1; i <= 2; ++i) {
        const nlohmann::json ended = clients.front()->request({{"op", "end"}, {"id", "s" + std::to_string(i)}});
        EXPECT_EQ(ended["ok"], true) << ended << helper.log();
        clients.erase(clients.begin());
    }
    ASSERT_TRUE(wait_until([&] {
        HelperClient next(socket);
        next.try_send({{"op", "hello"}});
        auto reply = next.read(5s);
        return reply && reply->json["ok"] == true;
    })) << helper.log();
    EXPECT_TRUE(helper.running());
}

}  // namespace
}  // namespace morv::test
