// Session logs on disk: the cap and its trim, checkpoints, the metadata file,
// file modes, writes that cannot complete, and revival by a later daemon.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "session_support.h"

using namespace morv::test;
namespace fs = std::filesystem;

namespace {

// Prints its argument, then for every line typed prints the line in <>.
std::vector<std::string> echo_lines(const std::string& first) {
    return raw_sh("printf '" + first + "'; while read l; do printf '<%s>' \"$l\"; done");
}

std::string checkpoint_frame(std::size_t n, int cols, int rows) {
    return nlohmann::json{{"op", "checkpoint"}, {"n", n}, {"cols", cols}, {"rows", rows}}.dump();
}

// Runs f with the given file-creation mask in force, for a daemon to inherit.
template <typename F>
void with_umask(mode_t mask, F f) {
    mode_t old = ::umask(mask);
    f();
    ::umask(old);
}

}  // namespace

TEST(SessionLog, TrimAtTheCap) {
    AgentDaemon d({"MORV_AGENT_LOG_CAP=1000"});
    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("cap", raw_sh("printf %0999d 0; read x; printf 0123456789; read y"))).op(), "ok");
    ASSERT_TRUE(read_output_size(c, 999));
    wait_for_log_write(d);
    EXPECT_EQ(fs::file_size(log_path(d, "cap")), 999u);

    c.send_input("\n");
    ASSERT_TRUE(read_output_size(c, 1009));
    EXPECT_EQ(c.output(), std::string(999, '0') + "0123456789");

    Connection late = d.greeted();
    Frame r = late.attach({{"name", "cap"}});
    EXPECT_EQ(r.json["base"], 499);
    EXPECT_EQ(r.json["size"], 1009);
    EXPECT_EQ(r.json["from"], 499);
    EXPECT_EQ(r.json["ckLen"], 0);
    std::string kept = std::string(500, '0') + "0123456789";
    EXPECT_EQ(read_file(log_path(d, "cap")), kept);
    ASSERT_TRUE(read_output_size(late, kept.size()));
    EXPECT_EQ(late.output(), kept);
    // A trim writes the metadata; no temporary file stays behind.
    EXPECT_EQ(read_file(meta_path(d, "cap")), "499 999 0 0 0\n\n\n");
    EXPECT_EQ(dir_entries(d.sessions_dir()), (std::vector<std::string>{"cap.log", "cap.meta"}));
}

TEST(SessionLog, CapZeroKeepsOnlyTheLatestRead) {
    AgentDaemon d({"MORV_AGENT_LOG_CAP=0"});
    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("zero", raw_sh("printf first; read x; printf second; read y"))).op(), "ok");
    ASSERT_TRUE(read_output_size(c, 5));
    wait_for_log_write(d);
    EXPECT_EQ(read_file(log_path(d, "zero")), "first");
    c.send_input("\n");
    ASSERT_TRUE(read_output_size(c, 11));
    EXPECT_EQ(c.output(), "firstsecond");
    wait_for_log_write(d);
    EXPECT_EQ(read_file(log_path(d, "zero")), "second");
    Connection late = d.greeted();
    Frame r = late.attach({{"name", "zero"}});
    EXPECT_EQ(r.json["base"], 5);
    EXPECT_EQ(r.json["size"], 11);
}

TEST(SessionLog, CheckpointReplacesTheHistory) {
    for (std::string ck : {std::string("CK\r\n\x1b[2J\0bytes", 13), std::string()}) {
        SCOPED_TRACE("checkpoint of " + std::to_string(ck.size()) + " bytes");
        AgentDaemon d;
        Connection a = d.greeted();
        ASSERT_EQ(a.attach(new_session("ck", echo_lines("hello"))).op(), "ok");
        Connection b = d.greeted();
        ASSERT_EQ(b.attach({{"name", "ck"}}).op(), "ok");
        ASSERT_TRUE(read_output_size(a, 5));
        ASSERT_TRUE(read_output_size(b, 5));

        a.send_text(checkpoint_frame(ck.size(), 100, 30), ck);
        Frame reply = a.expect_op("ok");
        EXPECT_EQ(reply.text, R"({"op":"ok","base":5,"size":)" + std::to_string(5 + ck.size()) + "}");
        EXPECT_EQ(read_file(log_path(d, "ck")), ck);
        EXPECT_EQ(read_file(meta_path(d, "ck")), "5 " + std::to_string(5 + ck.size()) + " " +
                                                     std::to_string(ck.size()) + " 100 30\n\n\n");

        // The other client gets the checkpoint as output; the sender does not get it back.
        a.clear_output();
        a.send_input("x\n");
        ASSERT_TRUE(a.wait_output("<x>"));
        EXPECT_EQ(a.output(), "<x>");
        ASSERT_TRUE(b.wait_output("<x>"));
        EXPECT_EQ(b.output(), "hello" + ck + "<x>");

        Connection c = d.greeted();
        Frame r = c.attach({{"name", "ck"}, {"since", 5}});
        EXPECT_EQ(r.json["base"], 5);
        EXPECT_EQ(r.json["from"], 5);
        EXPECT_EQ(r.json["ckLen"], ck.size());
        EXPECT_EQ(r.json["ckCols"], 100);
        EXPECT_EQ(r.json["ckRows"], 30);
        ASSERT_TRUE(read_output_size(c, ck.size() + 3));
        EXPECT_EQ(c.output(), ck + "<x>");
        EXPECT_EQ(dir_entries(d.sessions_dir()), (std::vector<std::string>{"ck.log", "ck.meta"}));
    }
}

TEST(SessionLog, FilesAreOwnerOnlyWhateverTheUmask) {
    AgentDaemon d({"MORV_AGENT_LOG_CAP=100"}, false);
    fs::create_directories(d.sessions_dir());
    // A mask that would leave files read-only, or open them to everybody.
    for (mode_t mask : {mode_t{0277}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        with_umask(mask, [&] { d.start(); });
        Connection c = d.greeted();
        ASSERT_EQ(c.attach(new_session("modes", echo_lines("start"), {{"pane", "p"}})).op(), "ok");
        ASSERT_TRUE(read_output_size(c, 5));
        EXPECT_EQ(file_mode(log_path(d, "modes")), 0600);
        EXPECT_EQ(file_mode(meta_path(d, "modes")), 0600);
        // Trims and checkpoints replace the log through a temporary file.
        for (char ch : {'x', 'y', 'z'}) {
            c.send_input(std::string(60, ch) + "\n");
            ASSERT_TRUE(c.wait_output(std::string(60, ch) + ">"));
        }
        wait_for_log_write(d);
        EXPECT_GT(std::stoull(read_file(meta_path(d, "modes"))), 0u) << "no trim happened";
        EXPECT_EQ(file_mode(log_path(d, "modes")), 0600);
        c.send_text(checkpoint_frame(3, 80, 24), "abc");
        c.expect_op("ok");
        EXPECT_EQ(file_mode(log_path(d, "modes")), 0600);
        EXPECT_EQ(file_mode(meta_path(d, "modes")), 0600);
        EXPECT_EQ(dir_entries(d.sessions_dir()), (std::vector<std::string>{"modes.log", "modes.meta"}));
        c.request({{"op", "endAll"}});
        d.stop();
    }
}

TEST(SessionLog, WritesThatCannotCompleteLeaveTheOldFiles) {
    // The daemon inherits a file size limit of 40 bytes (with the signal for
    // it ignored, so that writes beyond it fail instead of killing).
    AgentDaemon d({}, false);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 40;
    ::setrlimit(RLIMIT_FSIZE, &small);
    d.start();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);

    Connection c = d.greeted();
    ASSERT_EQ(c.attach(new_session("full", echo_lines("hello"), {{"pane", "p"}})).op(), "ok");
    ASSERT_TRUE(read_output_size(c, 5));
    const std::string meta = "0 0 0 0 0\n\np\n";
    ASSERT_EQ(read_file(meta_path(d, "full")), meta);

    // A checkpoint larger than the limit: the log stays as it was.
    c.send_text(checkpoint_frame(100, 80, 24), std::string(100, 'C'));
    EXPECT_EQ(c.expect_op("ok").text, R"({"op":"ok","base":0,"size":5})");
    EXPECT_EQ(read_file(log_path(d, "full")), "hello");
    // Metadata longer than the limit: the old file stays whole.
    Connection other = d.greeted();
    ASSERT_EQ(other.attach({{"name", "full"}, {"pane", std::string(39, 'q')}}).op(), "ok");
    EXPECT_EQ(read_file(meta_path(d, "full")), meta);
    EXPECT_EQ(dir_entries(d.sessions_dir()), (std::vector<std::string>{"full.log", "full.meta"}));
    // The session goes on.
    c.send_input("on\n");
    EXPECT_TRUE(c.wait_output("<on>"));
}

TEST(SessionLog, RevivalAfterTheDaemonWasKilled) {
    AgentDaemon d;
    {
        Connection c = d.greeted();
        ASSERT_EQ(c.attach(new_session("rv", echo_lines("hello"), {{"pane", "p1"}})).op(), "ok");
        ASSERT_TRUE(read_output_size(c, 5));
        c.send_text(checkpoint_frame(2, 90, 20), "CK");
        ASSERT_EQ(c.expect_op("ok").text, R"({"op":"ok","base":5,"size":7})");
        // Output after the last metadata update still counts.
        c.send_input("a\n");
        ASSERT_TRUE(c.wait_output("<a>"));
    }
    wait_for_log_write(d);
    d.stop();
    ASSERT_EQ(read_file(meta_path(d, "rv")), "5 7 2 90 20\n\np1\n");
    ASSERT_EQ(read_file(log_path(d, "rv")), "CK<a>");

    d.start();
    Connection c = d.greeted();
    Frame r = c.attach(new_session("rv", echo_lines("NEW"), {{"since", 9}}));
    ASSERT_EQ(r.op(), "ok") << r.text;
    EXPECT_TRUE(r.json["revived"].get<bool>());
    EXPECT_FALSE(r.json["exited"].get<bool>());
    EXPECT_EQ(r.json["base"], 5);
    EXPECT_EQ(r.json["size"], 10);
    EXPECT_EQ(r.json["from"], 5);
    EXPECT_EQ(r.json["ckLen"], 2);
    EXPECT_EQ(r.json["ckCols"], 90);
    EXPECT_EQ(r.json["ckRows"], 20);
    // The whole surviving log, then the new program's output behind it.
    ASSERT_TRUE(read_output_size(c, 8));
    EXPECT_EQ(c.output(), "CK<a>NEW");
    c.send_input("b\n");
    ASSERT_TRUE(c.wait_output("<b>"));

    Connection again = d.greeted();
    Frame r2 = again.attach(new_session("rv", {"true"}));
    EXPECT_FALSE(r2.json["revived"].get<bool>());
    EXPECT_EQ(r2.json["pid"], r.json["pid"]);
    EXPECT_EQ(r2.json["size"], 16);
    // The pane id came back too: the next metadata write carries it.
    again.send_text(checkpoint_frame(0, 80, 24));
    again.expect_op("ok");
    EXPECT_EQ(read_file(meta_path(d, "rv")), "16 16 0 80 24\n\np1\n");
}

TEST(SessionLog, UnusableMetadataIsNotRevived) {
    struct Case {
        const char* name;
        std::optional<std::string> meta;
        bool revived;
    } cases[] = {
        {"usable", "0 5 0 0 0\n\n\n", true},
        {"fourNumbers", "0 5 0 0\n\n\n", false},
        {"fourNumbersThenNumericLabel", "0 5 0 0\n7\n\n", false},
        {"shortLog", "0 6 0 0 0\n\n\n", false},
        {"checkpointBeyondLog", "0 5 9 0 0\n\n\n", false},
        {"baseAboveSize", "3 2 0 0 0\n\n\n", false},
        {"noMetadata", std::nullopt, false},
        {"garbage", "not numbers\n", false},
    };
    AgentDaemon d({}, false);
    fs::create_directories(d.sessions_dir());
    for (const Case& k : cases) {
        write_file(log_path(d, k.name), "hello", 0600);
        if (k.meta) write_file(meta_path(d, k.name), *k.meta, 0600);
    }
    d.start();
    Connection c = d.greeted();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Frame r = c.attach(new_session(k.name, {"cat"}));
        ASSERT_EQ(r.op(), "ok") << r.text;
        EXPECT_EQ(r.json["revived"].get<bool>(), k.revived);
        EXPECT_EQ(r.json["base"], 0);
        EXPECT_EQ(r.json["size"], k.revived ? 5 : 0);
        EXPECT_EQ(fs::file_size(log_path(d, k.name)), k.revived ? 5u : 0u);
    }
}

TEST(SessionLog, LabelAndPaneLinesReadBack) {
    struct Case {
        const char* name;
        std::string meta;      // as found by the new daemon
        std::string label;     // in the attach reply
        std::string rewritten; // metadata after the next write (a zero checkpoint at 80x24)
    } cases[] = {
        {"plain", "0 3 0 0 0\nmy label\npane-1\n", "my label", "3 3 0 80 24\nmy label\npane-1\n"},
        // A label that held a line feed was written unchanged: its second line reads as the pane id.
        {"labelLineFeed", "0 3 0 0 0\nfirst\nsecond\n", "first", "3 3 0 80 24\nfirst\nsecond\n"},
        // An empty label line and leading blanks are kept as they are.
        {"emptyLabel", "0 3 0 0 0\n\npane-2\n", "", "3 3 0 80 24\n\npane-2\n"},
        {"blanks", "0 3 0 0 0\n  indented\n p\n", "  indented", "3 3 0 80 24\n  indented\n p\n"},
        {"noLines", "0 3 0 0 0\n", "", "3 3 0 80 24\n\n\n"},
    };
    AgentDaemon d({}, false);
    fs::create_directories(d.sessions_dir());
    for (const Case& k : cases) {
        write_file(log_path(d, k.name), "abc", 0600);
        write_file(meta_path(d, k.name), k.meta, 0600);
    }
    d.start();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Connection c = d.greeted();
        Frame r = c.attach(new_session(k.name, {"cat"}));
        ASSERT_EQ(r.op(), "ok") << r.text;
        EXPECT_TRUE(r.json["revived"].get<bool>());
        EXPECT_EQ(r.json["label"], k.label);
        c.send_text(checkpoint_frame(0, 80, 24));
        c.expect_op("ok");
        EXPECT_EQ(read_file(meta_path(d, k.name)), k.rewritten);
    }
}

TEST(SessionLog, PaneWithLineFeedIsWrittenUnchanged) {
    AgentDaemon d;
    {
        Connection c = d.greeted();
        ASSERT_EQ(c.attach(new_session("pl", {"cat"}, {{"pane", "a\nb"}})).op(), "ok");
        EXPECT_EQ(read_file(meta_path(d, "pl")), "0 0 0 0 0\n\na\nb\n");
    }
    d.stop();
    d.start();
    Connection c = d.greeted();
    Frame r = c.attach(new_session("pl", {"cat"}));
    EXPECT_TRUE(r.json["revived"].get<bool>());
    EXPECT_EQ(r.json["label"], "");
    c.send_text(checkpoint_frame(0, 80, 24));
    c.expect_op("ok");
    EXPECT_EQ(read_file(meta_path(d, "pl")), "0 0 0 80 24\n\na\n");
}
