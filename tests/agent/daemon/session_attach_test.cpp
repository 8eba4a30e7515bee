// Attaching to sessions: where each client's stream starts, the order of
// frames, watchers, reattaching without losing or repeating a byte, and the
// memory a slow client may hold in the daemon.
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <atomic>
#include <thread>

#include "session_support.h"

using namespace morv::test;

namespace {

// Prints its argument, then for every line typed prints the line in <>.
std::vector<std::string> echo_lines(const std::string& first) {
    return raw_sh("printf '" + first + "'; while read l; do printf '<%s>' \"$l\"; done");
}

long vm_rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// Data payloads up to the next frame with the given op (which is returned).
Frame data_until(Connection& c, const std::string& op, std::string& data) {
    while (true) {
        auto f = c.read();
        if (!f) {
            ADD_FAILURE() << "no \"" << op << "\" frame";
            return Frame{};
        }
        if (f->op() == op) return *f;
        if (f->op() == "data") data += f->payload;
    }
}

}  // namespace

TEST(Attach, WhereTheStreamStarts) {
    AgentDaemon d;
    Connection owner = d.greeted();
    ASSERT_EQ(owner.attach(new_session("pos", echo_lines("hello"))).op(), "ok");
    ASSERT_TRUE(read_output_size(owner, 5));
    // A checkpoint moves base to 5: the log then holds stream offsets 5 to 15.
    owner.send_text(nlohmann::json{{"op", "checkpoint"}, {"n", 10}}.dump(), "0123456789");
    ASSERT_EQ(owner.expect_op("ok").text, R"({"op":"ok","base":5,"size":15})");

    struct Case {
        const char* label;
        std::optional<long long> since;
    } cases[] = {
        {"absent", std::nullopt}, {"zero", 0}, {"below base", 4}, {"at base", 5}, {"inside", 9},
        {"at size", -2},  // -2: the size at the time of the attach
        {"beyond size", 1000}, {"negative", -1},
    };
    int marker = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        wait_for_log_write(d);
        std::string log = read_file(log_path(d, "pos"));
        const unsigned long long base = 5, size = base + log.size();
        nlohmann::json req = {{"name", "pos"}};
        if (k.since) req["since"] = *k.since == -2 ? static_cast<long long>(size) : *k.since;
        unsigned long long since = k.since ? (*k.since == -2 ? size : static_cast<unsigned long long>(*k.since)) : 0;
        unsigned long long from = since < base ? base : (since > size ? size : since);
        Connection c = d.greeted();
        Frame r = c.attach(req);
        ASSERT_EQ(r.op(), "ok") << r.text;
        EXPECT_EQ(r.json["base"], base);
        EXPECT_EQ(r.json["size"], size);
        EXPECT_EQ(r.json["from"], from);
        // Replay from "from", then nothing but the live output.
        std::string m = std::to_string(marker++);
        owner.send_input(m + "\n");
        ASSERT_TRUE(c.wait_output("<" + m + ">"));
        EXPECT_EQ(c.output(), log.substr(from - base) + "<" + m + ">");
    }
}

TEST(Attach, OrderOfFrames) {
    AgentDaemon d;
    Connection owner = d.greeted();
    ASSERT_EQ(owner.attach(new_session("ord", raw_sh("printf hello; read l; printf '<%s>' \"$l\"; read l"))).op(),
              "ok");
    ASSERT_TRUE(read_output_size(owner, 5));

    // A running session: state frame, attach reply, replay, live output.
    Connection c = d.greeted();
    c.send({{"op", "attach"}, {"name", "ord"}});
    auto first = c.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->op(), "state") << first->text;
    EXPECT_FALSE(first->json.value("exited", true));
    auto second = c.read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->op(), "ok") << second->text;
    EXPECT_EQ(second->json["from"], 0);
    ASSERT_TRUE(read_output_size(c, 5));
    EXPECT_EQ(c.output(), "hello");
    owner.send_input("live\n");
    ASSERT_TRUE(c.wait_output("<live>"));
    EXPECT_EQ(c.output(), "hello<live>");

    // An ended session: the reply with the final status, then the replay.
    owner.send_input("\n");
    Frame ended = wait_exited(owner);
    EXPECT_EQ(ended.json["status"], 0);
    Connection late = d.greeted();
    late.send({{"op", "attach"}, {"name", "ord"}});
    auto reply = late.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->op(), "ok") << reply->text;
    EXPECT_TRUE(reply->json["exited"].get<bool>());
    EXPECT_EQ(reply->json["status"], 0);
    ASSERT_TRUE(read_output_size(late, 11));
    EXPECT_EQ(late.output(), "hello<live>");
}

TEST(Attach, TwoClientsEachFromTheirOwnPosition) {
    AgentDaemon d;
    Connection owner = d.greeted();
    ASSERT_EQ(owner.attach(new_session("two", echo_lines("0123456789"))).op(), "ok");
    ASSERT_TRUE(read_output_size(owner, 10));
    Connection a = d.greeted();
    Connection b = d.greeted();
    EXPECT_EQ(a.attach({{"name", "two"}, {"since", 3}}).json["from"], 3);
    EXPECT_EQ(b.attach({{"name", "two"}, {"since", 7}}).json["from"], 7);
    owner.send_input("new\n");
    ASSERT_TRUE(a.wait_output("<new>"));
    ASSERT_TRUE(b.wait_output("<new>"));
    EXPECT_EQ(a.output(), "3456789<new>");
    EXPECT_EQ(b.output(), "789<new>");
}

TEST(Attach, WatcherChangesNothing) {
    AgentDaemon d;
    Connection owner = d.greeted();
    ASSERT_EQ(owner.attach(new_session("w", {"sh", "-c", "stty -echo; echo ready; while read l; do echo \"got:$l\"; stty size; done"})).op(), "ok");
    ASSERT_TRUE(owner.wait_output("ready\r\n"));

    Connection watcher = d.greeted();
    Frame r = watcher.attach({{"name", "w"}, {"mode", "watch"}, {"cols", 100}, {"rows", 50}, {"pane", "wp"}});
    ASSERT_EQ(r.op(), "ok") << r.text;
    watcher.send_input("from-watcher\n");
    watcher.send({{"op", "resize"}, {"cols", 120}, {"rows", 40}});
    EXPECT_EQ(watcher.expect_op("ok").text, R"({"op":"ok"})");
    // The pane id of a watcher is still stored.
    EXPECT_EQ(read_file(meta_path(d, "w")), "0 7 0 0 0\n\nwp\n");

    owner.send_input("from-owner\n");
    ASSERT_TRUE(owner.wait_output("got:from-owner\r\n24 80\r\n")) << owner.output();
    EXPECT_EQ(owner.output(), "ready\r\ngot:from-owner\r\n24 80\r\n");
    ASSERT_TRUE(watcher.wait_output("24 80\r\n"));
    EXPECT_EQ(watcher.output(), owner.output());
}

TEST(Attach, NewJoinsARunningSession) {
    AgentDaemon d;
    Connection owner = d.greeted();
    Frame created = owner.attach(new_session("join", echo_lines("hello"), {{"since", 3}}));
    ASSERT_EQ(created.op(), "ok");
    EXPECT_EQ(created.json["from"], 0);  // a new session always starts at its base
    ASSERT_TRUE(read_output_size(owner, 5));

    Connection c = d.greeted();
    Frame r = c.attach(new_session("join", {"sh", "-c", "echo SHOULD-NOT-RUN"}, {{"since", 2}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    EXPECT_EQ(r.json["pid"], created.json["pid"]);
    EXPECT_EQ(r.json["from"], 2);
    c.send_input("x\n");
    ASSERT_TRUE(c.wait_output("<x>"));
    EXPECT_EQ(c.output(), "llo<x>");
}

TEST(Attach, NewToAnEndedSessionStartsAfresh) {
    AgentDaemon d;
    Connection old = d.greeted();
    Frame first = old.attach(new_session("again", {"sh", "-c", "printf old"}, {{"pane", "p"}}));
    ASSERT_EQ(first.op(), "ok");
    wait_exited(old);
    ASSERT_EQ(read_file(log_path(d, "again")), "old");

    Connection c = d.greeted();
    Frame r = c.attach(new_session("again", echo_lines("fresh"), {{"since", 3}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    EXPECT_EQ(old.expect_op("detached").text, R"({"op":"detached","reason":"session ended"})");
    EXPECT_NE(r.json["pid"], first.json["pid"]);
    EXPECT_FALSE(r.json["exited"].get<bool>());
    EXPECT_FALSE(r.json["revived"].get<bool>());
    EXPECT_EQ(r.json["base"], 0);
    EXPECT_EQ(r.json["size"], 0);
    EXPECT_EQ(r.json["from"], 0);
    ASSERT_TRUE(read_output_size(c, 5));
    EXPECT_EQ(c.output(), "fresh");
    wait_for_log_write(d);
    EXPECT_EQ(read_file(log_path(d, "again")), "fresh");
    // The old session's metadata (its pane id) went with it; the new one starts its own.
    EXPECT_EQ(read_file(meta_path(d, "again")), "0 0 0 0 0\n\n\n");
}

TEST(Attach, MissingSessionAndDetach) {
    AgentDaemon d;
    Connection c = d.greeted();
    EXPECT_EQ(c.attach({{"name", "nobody"}}).text, R"({"op":"error","message":"no such session"})");
    EXPECT_EQ(c.attach({{"name", "nobody"}, {"new", 0}}).text, R"({"op":"error","message":"no such session"})");
    EXPECT_EQ(c.request({{"op", "detach"}}).text, R"({"op":"ok"})");

    Connection owner = d.greeted();
    ASSERT_EQ(owner.attach(new_session("det", echo_lines("hello"))).op(), "ok");
    ASSERT_EQ(c.attach({{"name", "det"}}).op(), "ok");
    ASSERT_TRUE(read_output_size(c, 5));
    // The program's stty may still be reported in a state frame first.
    EXPECT_EQ(reply_to(c, {{"op", "detach"}}).text, R"({"op":"ok"})");
    owner.send_input("after\n");
    ASSERT_TRUE(owner.wait_output("<after>"));
    // Had it still been attached, the new output would have been queued before this reply.
    c.send({{"op", "detach"}});
    std::string data;
    EXPECT_EQ(data_until(c, "ok", data).text, R"({"op":"ok"})");
    EXPECT_EQ(data, "");
    EXPECT_EQ(c.output(), "hello");
}

TEST(Attach, ReattachingLosesAndRepeatsNothing) {
    constexpr int kLines = 1000000;  // about 6.6 MiB of output
    std::string expected;
    expected.reserve(7 << 20);
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";

    AgentDaemon d;
    std::string got;
    std::mt19937 rng(20240611);
    int connections = 0;
    auto deadline = Clock::now() + 90s;
    while (got.size() < expected.size() && Clock::now() < deadline) {
        Connection c = d.greeted();
        ++connections;
        Frame r = connections == 1 ? c.attach(new_session("bulk", raw_sh("seq 1 " + std::to_string(kLines))))
                                   : c.attach({{"name", "bulk"}, {"since", got.size()}});
        ASSERT_EQ(r.op(), "ok") << r.text;
        ASSERT_EQ(r.json["from"], got.size());
        // Leave after an arbitrary number of frames, with more maybe in flight.
        int frames = static_cast<int>(rng() % 40) + 1;
        while (frames > 0 && got.size() < expected.size()) {
            auto f = c.read(10s);
            ASSERT_TRUE(f) << "output stopped at " << got.size();
            if (f->op() != "data") continue;
            got += f->payload;
            --frames;
        }
    }
    ASSERT_EQ(got.size(), expected.size()) << "after " << connections << " connections";
    EXPECT_TRUE(got == expected) << "the stream differs at byte "
                                 << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
    EXPECT_GT(connections, 3);
}

// A client names its typing as a stream ("input") and says at which of its
// offsets the bytes it sends on this connection start ("inputAt"); the
// session writes each byte of a stream once, however often it comes, and
// says how far the terminal got ("in": in the reply, on each data frame and
// in "inputAck"). Each step is a new connection, the earlier ones still
// open, as after a link the client gave up on.
TEST(Attach, TypingIsWrittenOnceAcrossConnections) {
    AgentDaemon d;
    Connection owner = d.greeted();
    // Typing only once the terminal is raw: before, it would echo it too.
    ASSERT_EQ(owner.attach(new_session("typed", raw_sh("printf ready; cat"))).op(), "ok");
    ASSERT_TRUE(owner.wait_output("ready"));
    struct Step {
        const char* label;
        const char* stream;  // nullptr: none
        long long at;
        std::string typed;
        long long reply_in;  // -1: no "in" in the reply
        long long acked;     // -1: no "in" anywhere
        std::string written;  // what the program gets of it
    } steps[] = {
        {"a first connection", "5eed", 0, "abc", 0, 3, "abc"},
        {"again from an acknowledged byte", "5eed", 1, "bcdef", 3, 6, "def"},
        {"everything again, and one more", "5eed", 0, "abcdefg", 6, 7, "g"},
        {"another stream", "F00D", 0, "xy", 0, 2, "xy"},
        {"a stream that gave bytes up goes on where it says", "5eed", 10, "z", 7, 11, "z"},
        {"no stream: as ever", nullptr, 0, "n", -1, -1, "n"},
        {"an id that is no number names no stream", "5eed-", 0, "m", -1, -1, "m"},
    };
    std::string expected = "ready";
    std::vector<Connection> kept;
    for (const Step& k : steps) {
        SCOPED_TRACE(k.label);
        wait_for_log_write(d);
        Connection c = d.greeted();
        nlohmann::json req = {{"name", "typed"}, {"since", expected.size()}};
        if (k.stream) req["input"] = k.stream, req["inputAt"] = k.at;
        Frame r = c.attach(req);
        ASSERT_EQ(r.op(), "ok") << r.text;
        if (k.reply_in < 0) {
            EXPECT_FALSE(r.json.contains("in")) << r.text;
        } else {
            EXPECT_EQ(r.json["in"], k.reply_in) << r.text;
        }
        c.send_input(k.typed);
        expected += k.written;
        ASSERT_TRUE(c.wait_output(k.written)) << c.output();
        EXPECT_EQ(c.output(), k.written);
        // The acknowledgement comes before the echo; the frame that ends the
        // echo answers all of the typing.
        bool acked = false;
        for (const Frame& f : c.skipped()) {
            if (f.op() != "inputAck") continue;
            EXPECT_FALSE(acked) << "acknowledged twice";
            EXPECT_EQ(f.json["in"], k.acked) << f.text;
            acked = true;
        }
        EXPECT_EQ(acked, k.acked >= 0);
        kept.push_back(std::move(c));
    }
    wait_for_log_write(d);
    EXPECT_EQ(read_file(log_path(d, "typed")), expected);
}

// Every data frame to a client with an input stream says how much of it the
// terminal had been given when the frame's bytes were read: the echo of a
// key comes in a frame that counts the key.
TEST(Attach, DataFramesSayWhatTypingTheyAnswer) {
    AgentDaemon d;
    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("answers", raw_sh("printf ready; cat"), {{"input", "1"}, {"inputAt", 100}})).json["in"],
              100);
    ASSERT_TRUE(c.wait_output("ready"));
    std::uint64_t in = 100;
    for (const std::string key : {"a", "bc", "def"}) {
        SCOPED_TRACE(key);
        c.clear_output();
        c.send_input(key);
        in += key.size();
        while (c.output().size() < key.size()) {
            auto f = c.read();
            ASSERT_TRUE(f) << "no echo";
            if (f->op() != "data") continue;
            EXPECT_EQ(f->json["in"], in) << f->text;
        }
        EXPECT_EQ(c.output(), key);
    }
}

TEST(Attach, SlowClientHoldsLittleMemory) {
    constexpr long kWrittenMiB = 32;
    // No trim: however slow the machine, the live client must get every byte.
    AgentDaemon d({"MORV_AGENT_LOG_CAP=1073741824"});
    Connection live = d.greeted();
    // R says the terminal is raw: a newline typed before would be echoed
    // and counted with the output.
    ASSERT_EQ(live.attach(new_session("slow", raw_sh("printf R; read x; head -c " + std::to_string(kWrittenMiB << 20) +
                                                         " /dev/zero | tr '\\0' z; printf DONE; read y")))
                  .op(),
              "ok");
    ASSERT_TRUE(live.wait_output("R"));
    live.clear_output();
    Connection slow = d.greeted();
    ASSERT_EQ(slow.attach({{"name", "slow"}}).op(), "ok");
    // The slow client takes in as little as the kernel lets it.
    int small = 4096;
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);

    long before = vm_rss_kib(d.pid());
    ASSERT_GT(before, 0);
    live.send_input("\n");
    std::size_t total = 0;
    long peak = before;
    int frames = 0;
    auto deadline = Clock::now() + 60s;
    while (total < (static_cast<std::size_t>(kWrittenMiB) << 20) + 4 && Clock::now() < deadline) {
        auto f = live.read(10s);
        ASSERT_TRUE(f) << "live output stopped at " << total;
        if (f->op() != "data") continue;
        total += f->payload.size();
        live.clear_output();
        if (++frames % 16 == 0) peak = std::max(peak, vm_rss_kib(d.pid()));
    }
    peak = std::max(peak, vm_rss_kib(d.pid()));
    ASSERT_EQ(total, (static_cast<std::size_t>(kWrittenMiB) << 20) + 4);
    // The slow client's backlog stays near 512 KiB; allow generous room for
    // the queue's block doubling and the allocator, far below what was written.
    EXPECT_LT(peak - before, 8 * 1024) << "daemon grew from " << before << " KiB to " << peak << " KiB";

    // Once it reads again it gets what was queued, then the log from where
    // the trims left it, up to the end.
    EXPECT_TRUE(slow.wait_output("DONE", 60s));
    EXPECT_EQ(slow.output().substr(slow.output().size() - 4), "DONE");
}

TEST(Attach, SteadilySlowClientHoldsLittleMemory) {
    // A client that keeps reading, only slower than the program writes: its
    // queue never runs empty, yet must not grow.
    constexpr long kWrittenMiB = 32;
    AgentDaemon d({"MORV_AGENT_LOG_CAP=4194304"});
    Connection live = d.greeted();
    ASSERT_EQ(live.attach(new_session("steady", raw_sh("read x; head -c " + std::to_string(kWrittenMiB << 20) +
                                                           " /dev/zero | tr '\\0' z; printf DONE; read y")))
                  .op(),
              "ok");
    Connection slow = d.greeted();
    ASSERT_EQ(slow.attach({{"name", "steady"}}).op(), "ok");
    long before = vm_rss_kib(d.pid());
    live.send_input("\n");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[8192];
        while (!done) {
            ssize_t r = ::recv(slow.fd(), buf, sizeof buf, MSG_DONTWAIT);
            (void)r;
            // Pacing of the slow reader, not a synchronisation.
            std::this_thread::sleep_for(1ms);
        }
    });
    long peak = before;
    bool finished = live.wait_output("DONE", 120s);
    peak = std::max(peak, vm_rss_kib(d.pid()));
    done = true;
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_LT(peak - before, 8 * 1024) << "daemon grew from " << before << " KiB to " << peak << " KiB";
}

// A client that asks for only the end of a long log is told the modes the
// output before it left on, as if it had read all of it: sequences cut by the
// daemon's reads, set and reset again, inside strings, after resets.
TEST(Attach, TailTellsTheModesBeforeIt) {
    const std::string filler(70000, 'x');  // more than one read of the log
    struct Case {
        const char* label;
        std::string before;  // written ahead of the filler
        const char* modes;   // what the reply then says
    } cases[] = {
        {"a full-screen program", "\x1b[?1049h\x1b[?1000;1006h\x1b[?2004h\x1b=\x1b[?25l", "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b="},
        {"one that left again", "\x1b[?1049h\x1b[?1000h\x1b=\x1b[?1000l\x1b[?1049l\x1b>", ""},
        {"cut by a read", std::string(65534, '.') + "\x1b[?1049h", "\x1b[?1049h"},
        {"a terminal reset", "\x1b[?1049h\x1b[?2004h\x1b[5;20r\x1b" "c\x1b[?1h", "\x1b[?1h"},
        {"a soft reset", "\x1b[?1h\x1b[?2004h\x1b[3;10r\x1b[!p", "\x1b[?2004h"},
        {"region, cursor shape, modified keys", "\x1b[2;22r\x1b[4 q\x1b[>4;2m", "\x1b[2;22r\x1b[4 q\x1b[>4;2m"},
        {"inside a title", "\x1b]0;\x1b\\[?1000h\a\x1b]2;x\x1b\\", ""},
        {"a long sequence", "\x1b[?" + std::string(100, '1') + "h\x1b[?2004h", "\x1b[?2004h"},
    };
    AgentDaemon d;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        const std::string name = "tail" + std::to_string(&k - cases);
        const std::string file = d.state_dir() + "/" + name + ".out";
        const std::string stream = k.before + filler;
        write_file(file, stream);
        Connection owner = d.greeted();
        ASSERT_EQ(owner.attach(new_session(name, raw_sh("cat " + file + "; read l"))).op(), "ok");
        ASSERT_TRUE(read_output_size(owner, stream.size()));

        // The last 1000 bytes, then all of the filler: the modes are
        // worked out on from what the first attach found, and afresh.
        for (std::size_t tail : {std::size_t{1000}, filler.size()}) {
            Connection c = d.greeted();
            Frame r = c.attach({{"name", name}, {"tail", tail}});
            ASSERT_EQ(r.op(), "ok") << r.text;
            EXPECT_EQ(r.json["from"], stream.size() - tail);
            EXPECT_EQ(r.json["modes"], k.modes);
            ASSERT_TRUE(read_output_size(c, tail));
            EXPECT_EQ(c.output(), filler.substr(filler.size() - tail));
        }
    }

    // A tail longer than the log is all of it, with nothing before; "since"
    // still holds when it is later; without "tail" no modes are told.
    Connection c = d.greeted();
    Frame whole = c.attach({{"name", "tail0"}, {"tail", 1 << 20}});
    EXPECT_EQ(whole.json["from"], 0);
    EXPECT_EQ(whole.json["modes"], "");
    Frame later = d.greeted().attach({{"name", "tail0"}, {"tail", 1 << 20}, {"since", 70000}});
    EXPECT_EQ(later.json["from"], 70000);
    EXPECT_EQ(later.json["modes"], "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1006h\x1b[?2004h\x1b=");
    Frame plain = d.greeted().attach({{"name", "tail0"}, {"since", 70000}});
    EXPECT_FALSE(plain.json.contains("modes")) << plain.text;
}

// A checkpoint stands for a whole screen: a tail that would start inside one
// starts before it.
TEST(Attach, TailNeverStartsInsideACheckpoint) {
    AgentDaemon d;
    Connection owner = d.greeted();
    ASSERT_EQ(owner.attach(new_session("ck", echo_lines("hello"))).op(), "ok");
    ASSERT_TRUE(read_output_size(owner, 5));
    owner.send_text(nlohmann::json{{"op", "checkpoint"}, {"n", 10}}.dump(), "\x1b[?1049h01");
    ASSERT_EQ(owner.expect_op("ok").text, R"({"op":"ok","base":5,"size":15})");
    owner.send_input("later\n");
    ASSERT_TRUE(owner.wait_output("<later>"));
    for (int tail : {3, 9, 12}) {
        SCOPED_TRACE(tail);
        Frame r = d.greeted().attach({{"name", "ck"}, {"tail", tail}});
        EXPECT_EQ(r.json["from"], tail <= 7 ? 22 - tail : 5);
        EXPECT_EQ(r.json["modes"], tail <= 7 ? "\x1b[?1049h" : "");
    }
}
