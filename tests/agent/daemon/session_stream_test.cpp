// Every client's count of the stream stays exact however it reads: a client
// the daemon moves past output it was never sent is told where its next data
// frame starts, so it ends at the session's size and a reconnect from there
// repeats nothing; a client that stops reading holds nothing back; and output
// that reaches a waiting client before it reaches the log still reaches the
// log whole and in order.
#include <cstdio>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>

#include "session_support.h"

using namespace morv::test;

namespace {

// A client's own position in a session's stream, kept the way a client that
// knows "from" keeps it, with each payload checked against the stream's bytes
// at the offset the count gives it.
struct StreamCount {
    const std::string* stream = nullptr;  // every byte the session produces, when known
    std::uint64_t pos = 0;
    std::uint64_t received = 0;
    std::uint64_t skipped = 0;
    int notices = 0;

    explicit StreamCount(const Frame& attach_reply, const std::string* expected = nullptr)
        : stream(expected), pos(attach_reply.json["from"].get<std::uint64_t>()) {}

    void add(const Frame& f) {
        if (f.json.contains("from")) {
            const auto from = f.json["from"].get<std::uint64_t>();
            ASSERT_GE(from, pos) << "a notice that moves the position back: " << f.text;
            skipped += from - pos;
            pos = from;
            ++notices;
        }
        if (stream) {
            ASSERT_LE(pos + f.payload.size(), stream->size()) << "output past the end of the stream";
            ASSERT_TRUE(stream->compare(pos, f.payload.size(), f.payload) == 0)
                << "the payload is not the stream's bytes at offset " << pos;
        }
        pos += f.payload.size();
        received += f.payload.size();
    }
    // Reads until the count reaches end.
    bool read_to(Connection& c, std::uint64_t end, std::chrono::milliseconds timeout = 30s) {
        auto deadline = Clock::now() + timeout;
        while (pos < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            auto f = c.read(left);
            if (!f) return false;
            if (f->op() == "data") add(*f);
            if (::testing::Test::HasFatalFailure()) return false;
        }
        return pos == end;
    }
};

nlohmann::json list_entry(const AgentDaemon& d, const std::string& name) {
    Frame r = d.greeted().request({{"op", "list"}});
    for (const auto& s : r.json["sessions"])
        if (s["name"] == name) return s;
    ADD_FAILURE() << "no session " << name << " in " << r.text;
    return {};
}

// Waits until the session's program has ended; gives its stream's size.
std::uint64_t size_once_exited(const AgentDaemon& d, const std::string& name, std::chrono::milliseconds timeout = 60s) {
    nlohmann::json entry;
    bool exited = wait_until(
        [&] {
            entry = list_entry(d, name);
            return entry.value("exited", false);
        },
        timeout);
    EXPECT_TRUE(exited) << name << " did not end";
    return entry.value("size", std::uint64_t{0});
}

// What `seq -f L%06g 0 N-1` shows on a terminal that turns \n into \r\n.
std::string numbered_lines(int n) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 9);
    char line[16];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "L%06d\r\n", i);
        out += line;
    }
    return out;
}

}  // namespace

TEST(Stream, SlowButReadingClientEndsAtTheExactSize) {
    constexpr int kLines = 800000;  // 7,200,000 bytes on the terminal
    AgentDaemon d({"MORV_AGENT_LOG_CAP=1048576"});
    // The typed line feed is echoed as \r\n before the program's output.
    const std::string stream = "\r\n" + numbered_lines(kLines) + "DONE";
    Connection c = d.greeted();
    Frame r = c.attach(new_session(
        "slow", {"sh", "-c", "read x; seq -f L%06g 0 " + std::to_string(kLines - 1) + "; printf DONE; read y; exit 0"}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    StreamCount count(r, &stream);
    c.send_input("\n");

    // About 200 KiB every 0.3 s: far slower than the program, never stopped.
    std::size_t since_pause = 0;
    auto deadline = Clock::now() + 90s;
    while (count.pos < stream.size() && Clock::now() < deadline) {
        auto f = c.read(10s);
        ASSERT_TRUE(f) << "output stopped at " << count.pos;
        if (f->op() != "data") continue;
        count.add(*f);
        if (HasFatalFailure()) return;
        since_pause += f->payload.size();
        if (since_pause >= 200 * 1024) {
            since_pause = 0;
            std::this_thread::sleep_for(300ms);  // the reader's pace, not a synchronisation
        }
    }
    ASSERT_EQ(count.pos, stream.size()) << "received " << count.received << ", told of " << count.skipped;
    EXPECT_GT(count.notices, 0) << "the log was trimmed past the client, yet it was never told";
    EXPECT_EQ(count.received + count.skipped, stream.size());

    // The session agrees, and a reconnect from the client's count repeats nothing.
    c.close();
    EXPECT_EQ(list_entry(d, "slow")["size"], stream.size());
    Connection again = d.greeted();
    Frame back = again.attach({{"name", "slow"}, {"since", count.pos}});
    ASSERT_EQ(back.op(), "ok") << back.text;
    EXPECT_EQ(back.json["from"], count.pos);
    again.send_input("\n");
    EXPECT_EQ(size_once_exited(d, "slow"), stream.size() + 2);
    StreamCount after(back);
    ASSERT_TRUE(after.read_to(again, stream.size() + 2));
    EXPECT_EQ(again.output(), "\r\n");
}

TEST(Stream, ClientsMovedPastTheirOutputAreToldWhere) {
    // A client that sits without reading while the log is cut under it: by
    // trims (8 MiB through a 1 MiB log) or by another client's checkpoint.
    // The program finishes regardless; once the client reads again it ends
    // at the session's size, having been told of the skip.
    struct Case {
        const char* name;
        bool checkpoint;
    } cases[] = {{"trimmed", false}, {"checkpointed", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        AgentDaemon d({k.checkpoint ? "MORV_AGENT_LOG_CAP=1073741824" : "MORV_AGENT_LOG_CAP=1048576"});
        Connection owner = d.greeted();
        const std::string tail = k.checkpoint ? "read y; printf AFTER; read z" : "exit 0";
        Frame r = owner.attach(new_session(
            "sit", raw_sh("printf R; read x; head -c 8388608 /dev/zero | tr '\\0' z; printf DONE; " + tail)));
        ASSERT_EQ(r.op(), "ok") << r.text;
        // R says the terminal is raw: the line typed below is not echoed.
        ASSERT_TRUE(owner.wait_output("R"));
        Connection sitter = d.greeted();
        Frame rs = sitter.attach({{"name", "sit"}});
        ASSERT_EQ(rs.op(), "ok") << rs.text;
        int small = 4096;
        ::setsockopt(sitter.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        StreamCount count(rs);

        owner.send_input("\n");
        std::uint64_t size = 0;
        std::string after;
        if (k.checkpoint) {
            ASSERT_TRUE(owner.wait_output("DONE", 60s));
            owner.send_text(nlohmann::json{{"op", "checkpoint"}, {"n", 2}, {"cols", 80}, {"rows", 24}}.dump(), "CK");
            ASSERT_EQ(owner.expect_op("ok", 10s).text, R"({"op":"ok","base":8388613,"size":8388615})");
            owner.send_input("\n");
            ASSERT_TRUE(owner.wait_output("AFTER"));
            after = "CKAFTER";
            size = 8388615 + 5;
        } else {
            // The program wrote all of it with the client sitting there.
            size = size_once_exited(d, "sit");
            ASSERT_EQ(size, 1 + 8388608u + 4);
            after = "DONE";
        }
        sitter.clear_output();
        ASSERT_TRUE(count.read_to(sitter, size, 60s)) << "at " << count.pos << " of " << size;
        EXPECT_GT(count.notices, 0);
        EXPECT_EQ(count.received + count.skipped, size);
        const std::string& got = sitter.output();
        ASSERT_GE(got.size(), after.size());
        EXPECT_EQ(got.substr(got.size() - after.size()), after);
    }
}

TEST(Stream, TheLogKeepsEveryByteInOrder) {
    // Clients waiting at the end are handed each block before it is written
    // to the log; the log, a client that joins late and a watcher still see
    // the same bytes in the same order.
    AgentDaemon d;
    Connection a = d.greeted();
    ASSERT_EQ(a.attach(new_session("order", raw_sh("printf R; while read l; do seq -f \"$l%g\" 1 20000; printf '<%s>' \"$l\"; "
                                                    "done")))
                  .op(),
              "ok");
    ASSERT_TRUE(a.wait_output("R"));  // raw from here: typed lines are not echoed
    Connection watcher = d.greeted();
    ASSERT_EQ(watcher.attach({{"name", "order"}, {"mode", "watch"}}).op(), "ok");
    std::string expected = "R";
    for (const std::string word : {"a", "bb", "ccc", "dddd"}) {
        for (int i = 1; i <= 20000; ++i) expected += word + std::to_string(i) + "\n";
        expected += "<" + word + ">";
        a.send_input(word + "\n");
        ASSERT_TRUE(a.wait_output("<" + word + ">", 20s));
    }
    ASSERT_TRUE(watcher.wait_output("<dddd>", 20s));
    EXPECT_TRUE(a.output() == expected);
    EXPECT_TRUE(watcher.output() == expected);
    wait_for_log_write(d);
    EXPECT_TRUE(read_file(log_path(d, "order")) == expected);
    Connection late = d.greeted();
    ASSERT_EQ(late.attach({{"name", "order"}}).op(), "ok");
    ASSERT_TRUE(read_output_size(late, expected.size()));
    EXPECT_TRUE(late.output() == expected);
}
