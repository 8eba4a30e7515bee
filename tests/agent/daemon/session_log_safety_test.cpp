// Session logs under bad luck and bad intent: a daemon killed before it ever
// trimmed, a file-size limit, links planted at the daemon's file paths, and
// metadata with numbers at the edges of 64 bits.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include "session_support.h"

using namespace morv::test;
namespace fs = std::filesystem;

namespace {

// Prints n bytes of x, then for every line typed prints the line in <>.
std::vector<std::string> flood_then_echo(std::size_t n) {
    return raw_sh("head -c " + std::to_string(n) +
                  " /dev/zero | tr '\\0' x; while read l; do printf '<%s>' \"$l\"; done");
}

TEST(SessionLogSafety, KilledDaemonLeavesTheHistoryOfASessionWithoutPaneId) {
    AgentDaemon d;
    const std::size_t n = 300000;
    {
        Connection c = d.greeted();
        ASSERT_EQ(c.attach(new_session("fresh", flood_then_echo(n))).op(), "ok");
        ASSERT_TRUE(read_output_size(c, n));
    }
    // No pane id, no label, no trim, no checkpoint: only creation wrote it.
    EXPECT_EQ(read_file(meta_path(d, "fresh")), "0 0 0 0 0\n\n\n");
    wait_for_log_write(d);
    d.stop();

    d.start();
    Connection c = d.greeted();
    Frame r = c.attach(new_session("fresh", {"cat"}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    EXPECT_TRUE(r.json["revived"].get<bool>());
    EXPECT_EQ(r.json["base"], 0);
    EXPECT_EQ(r.json["size"], n);
    ASSERT_TRUE(read_output_size(c, n));
    EXPECT_EQ(c.output(), std::string(n, 'x'));
}

TEST(SessionLogSafety, DaemonOutlivesAFileSizeLimit) {
    AgentDaemon d;
    // As `ulimit -f` would leave it, with the signal for it at its default.
    rlimit limit{};
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = 1000;
    ASSERT_EQ(::prlimit(d.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("big", raw_sh("head -c 5000 /dev/zero | tr '\\0' x; read l; exit 3"))).op(), "ok");
    // The log stops at the limit, like a full disk: only what was written counts.
    ASSERT_TRUE(read_output_size(c, 1000));
    EXPECT_TRUE(wait_until([&] { return d.greeted().attach({{"name", "big"}}).json.value("size", 0) == 1000; }));
    EXPECT_EQ(fs::file_size(log_path(d, "big")), 1000u);

    // The daemon and the session go on: the program still reads its input
    // and its end is reported; another session's log is not affected.
    c.send_input("line\n");
    EXPECT_EQ(wait_exited(c).json["status"], 3);
    Connection other = d.greeted();
    ASSERT_EQ(other.attach(new_session("small", flood_then_echo(10))).op(), "ok");
    other.send_input("on\n");
    EXPECT_TRUE(other.wait_output("xxxxxxxxxx<on>"));
}

TEST(SessionLogSafety, SessionProgramsGetTheDefaultFileSizeSignal) {
    AgentDaemon d;
    Connection c = d.greeted();
    // Bit 25 - 1 of the ignored-signal mask is SIGXFSZ.
    ASSERT_EQ(c.attach(new_session("sig", {"sh", "-c", "exec grep SigIgn /proc/self/status"})).op(), "ok");
    wait_exited(c);
    auto line = c.output();
    auto hex = line.substr(line.find(':') + 1);
    EXPECT_EQ(std::stoull(hex, nullptr, 16) & (1ull << (SIGXFSZ - 1)), 0u) << line;
}

TEST(SessionLogSafety, LinksAtTheDaemonsPathsAreNotFollowed) {
    struct Case {
        const char* name;
        const char* link;  // which of the session's paths is a link to the victim
        bool starts;       // the session starts at all
    } cases[] = {
        {"log", ".log", false},
        {"meta", ".meta", true},
        {"logTmp", ".log.tmp", true},
        {"metaTmp", ".meta.tmp", true},
    };
    AgentDaemon d({}, false);
    fs::create_directories(d.sessions_dir());
    TempDir elsewhere;
    // Metadata that would revive, so that a followed .meta link would show.
    const std::string precious = "0 5 0 0 0\n\n\n";
    for (const Case& k : cases) {
        write_file(elsewhere / k.name, precious, 0644);
        if (std::string(k.link) == ".meta") write_file(log_path(d, k.name), "hello", 0600);
        fs::create_symlink(elsewhere / k.name, d.sessions_dir() + "/" + k.name + k.link);
    }
    // A link to nowhere at the log path must not create its target either.
    fs::create_symlink(elsewhere / "nothing", log_path(d, "dangling"));
    d.start();

    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c = d.greeted();
        Frame r = c.attach(new_session(k.name, {"cat"}));
        if (!k.starts) {
            EXPECT_EQ(r.text, R"({"op":"error","message":"cannot create log: Too many levels of symbolic links"})");
        } else {
            ASSERT_EQ(r.op(), "ok") << r.text;
            EXPECT_FALSE(r.json["revived"].get<bool>());
            c.send({{"op", "checkpoint"}, {"n", 2}, {"cols", 80}, {"rows", 24}}, "CK");
            EXPECT_EQ(c.expect_op("ok").text, R"({"op":"ok","base":0,"size":2})");
            EXPECT_EQ(read_file(log_path(d, k.name)), "CK");
            EXPECT_EQ(read_file(meta_path(d, k.name)), "0 2 2 80 24\n\n\n");
            EXPECT_FALSE(fs::is_symlink(meta_path(d, k.name)));
            EXPECT_FALSE(file_exists(log_path(d, k.name) + ".tmp"));
            EXPECT_FALSE(file_exists(meta_path(d, k.name) + ".tmp"));
        }
        EXPECT_EQ(read_file(elsewhere / k.name), precious);
        EXPECT_EQ(file_mode(elsewhere / k.name), 0644);
    }
    Connection c = d.greeted();
    EXPECT_EQ(c.attach(new_session("dangling", {"cat"})).text,
              R"({"op":"error","message":"cannot create log: Too many levels of symbolic links"})");
    EXPECT_FALSE(file_exists(elsewhere / "nothing"));
}

TEST(SessionLogSafety, MetadataNumbersAtTheEdgesOf64Bits) {
    struct Case {
        const char* name;
        std::string line1;
        bool revived;
        std::uint64_t base = 0;
        int ck_cols = 0, ck_rows = 0;
    } cases[] = {
        // The log holds 5 bytes: base + 5 must fit.
        {"baseFits", "18446744073709551610 18446744073709551615 0 0 0", true, 18446744073709551610ull},
        {"basePlusLogWraps", "18446744073709551611 18446744073709551615 0 0 0", false},
        {"largestBase", "18446744073709551615 18446744073709551615 0 0 0", false},
        {"baseBeyond64Bits", "18446744073709551616 5 0 0 0", false},
        {"sizeBeyond64Bits", "0 99999999999999999999 0 0 0", false},
        // A scan would take this as 2^64 - 5, and size - base as 5.
        {"negativeBase", "-5 0 0 0 0", false},
        {"plusSign", "+0 5 0 0 0", false},
        {"hexCheckpoint", "0 5 0x0 0 0", false},
        {"signedSizes", "0 5 0 -3 -2147483648", true, 0, -3, INT32_MIN},
        {"largestSizes", "0 5 0 2147483647 0", true, 0, INT32_MAX, 0},
        {"colsBeyondInt", "0 5 0 2147483648 0", false},
        {"rowsBelowInt", "0 5 0 0 -2147483649", false},
        {"blanksBetween", "  0\t5  0 0 0  ", true},
    };
    AgentDaemon d({}, false);
    fs::create_directories(d.sessions_dir());
    for (const Case& k : cases) {
        write_file(log_path(d, k.name), "hello", 0600);
        write_file(meta_path(d, k.name), k.line1 + "\n\n\n", 0600);
    }
    d.start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c = d.greeted();
        Frame r = c.attach(new_session(k.name, {"cat"}));
        ASSERT_EQ(r.op(), "ok") << r.text;
        EXPECT_EQ(r.json["revived"].get<bool>(), k.revived);
        if (!k.revived) {
            EXPECT_EQ(r.json["base"], 0);
            EXPECT_EQ(r.json["size"], 0);
            continue;
        }
        EXPECT_EQ(r.json["base"].get<std::uint64_t>(), k.base);
        EXPECT_EQ(r.json["size"].get<std::uint64_t>(), k.base + 5);
        EXPECT_EQ(r.json["ckCols"], k.ck_cols);
        EXPECT_EQ(r.json["ckRows"], k.ck_rows);
        // The client is told a stream it can reach: the old log arrives.
        ASSERT_TRUE(read_output_size(c, 5));
        EXPECT_EQ(c.output(), "hello");
    }
}

}  // namespace
