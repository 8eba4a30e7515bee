// The daemon's reading of keyed marks out of a terminal's output, cut into
// reads anywhere: the stream it keeps and the commands it finds are the same
// whatever the cuts, and only marks with the session's key count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/daemon/command_record.h"

namespace morv {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string mark(const std::string& body) { return "\x1b]133;" + body + "\x07"; }

struct Seen : CommandSink {
    std::vector<CommandEntry> started, ended, moved;
    std::vector<std::pair<ShellPhase, std::uint64_t>> phases;
    void command_started(const CommandEntry& e) override { started.push_back(e); }
    void command_ended(const CommandEntry& e) override { ended.push_back(e); }
    void command_moved(const CommandEntry& e) override { moved.push_back(e); }
    void phase_changed(ShellPhase p, std::uint64_t at) override { phases.emplace_back(p, at); }
};

// Feeds the pieces as reads, as the daemon does; gives the stream kept.
std::string feed(ShellMarks& m, const std::vector<std::string>& reads, Seen& seen) {
    std::string stream;
    for (const std::string& r : reads) {
        std::string out;
        std::vector<MarkEvent> events;
        scan_marks(m, r, out, events);
        follow_marks(m, out, events, stream.size(), 1000, seen);
        stream += out;
    }
    return stream;
}

ShellMarks marks_of(HookKind kind) {
    ShellMarks m;
    m.hooks = kind;
    m.key.assign(kKey);
    return m;
}

// The reads fed to a fresh shell of a kind: what it told and the stream kept.
struct Fed {
    Seen seen;
    std::string kept;
    // The output of the first command that ended, as the record places it.
    std::string output() const {
        const CommandEntry& e = seen.ended.at(0);
        return kept.substr(e.from, e.to - e.from);
    }
};
Fed fed(HookKind kind, const std::vector<std::string>& reads) {
    ShellMarks m = marks_of(kind);
    Fed f;
    f.kept = feed(m, reads, f.seen);
    return f;
}

TEST(MarkScan, TheSameWhereverTheReadsAreCut) {
    const std::string k = ";morv=" + kKey;
    const std::string typed = mark("A" + k) + "$ " + mark("B" + k) + "echo hi\r\n";
    const std::string all = typed + mark("C" + k + ";cmd=echo hi%3B ok") + "hi\r\n" + mark("D;3" + k) +
                            mark("A" + k) + "$ " + mark("B" + k);
    const std::string want = mark("A") + "$ " + mark("B") + "echo hi\r\n" + mark("C") + "hi\r\n" + mark("D;3") +
                             mark("A") + "$ " + mark("B");
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        ShellMarks m = marks_of(HookKind::bash);
        Seen seen;
        std::string kept = feed(m, {all.substr(0, cut), all.substr(cut)}, seen);
        EXPECT_EQ(kept, want);
        EXPECT_EQ(m.held.pending(), 0u);
        ASSERT_EQ(seen.ended.size(), 1u);
        const CommandEntry& e = seen.ended[0];
        EXPECT_EQ(e.line, "echo hi; ok");
        EXPECT_EQ(e.status, 3);
        EXPECT_TRUE(e.ended);
        EXPECT_EQ(kept.substr(e.from, e.to - e.from), "hi\r\n");
        EXPECT_EQ(m.phase, ShellPhase::prompt);
    }
}

TEST(MarkScan, MarksWithoutTheKeyAreOutput) {
    const std::string k = ";morv=" + kKey;
    const std::string other = ";morv=ffffffffffffffffffffffffffffffff";
    struct Case {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"another key", mark("D;0" + other)},
        {"no key", mark("D;0")},
        {"the key cut short", mark("D;0" + k.substr(0, k.size() - 1))},
        {"the key with more behind it", mark("D;0" + k + "0")},
        {"a status that is no number", mark("D;x" + k)},
        {"a control byte inside", "\x1b]133;D;0;\x01morv=" + kKey + "\x07"},
        {"another letter", mark("E" + k)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ShellMarks m = marks_of(HookKind::zsh);
        Seen seen;
        const std::string start = mark("B" + k) + "x\r\n" + mark("C" + k + ";cmd=x");
        std::string kept = feed(m, {start, c.bytes + "after"}, seen);
        EXPECT_EQ(kept, mark("B") + "x\r\n" + mark("C") + c.bytes + "after");
        EXPECT_TRUE(seen.ended.empty());
        EXPECT_EQ(m.phase, ShellPhase::command);
    }
}

TEST(MarkScan, AHeldBeginningWaitsForItsRest) {
    ShellMarks m = marks_of(HookKind::bash);
    std::string out;
    std::vector<MarkEvent> events;
    scan_marks(m, "key\x1b", out, events);
    EXPECT_EQ(out, "key");
    scan_marks(m, "[A", out, events);
    EXPECT_EQ(out, "key\x1b[A");
    EXPECT_EQ(m.held.pending(), 0u);
    out.clear();
    scan_marks(m, "text\x1b]13", out, events);
    EXPECT_EQ(out, "text");
    EXPECT_EQ(std::string(m.held.head(), m.held.pending()), "\x1b]13");
    out.clear();
    scan_marks(m, "0;title\x07", out, events);  // another OSC: all of it output
    EXPECT_EQ(out, "\x1b]130;title\x07");
    EXPECT_TRUE(events.empty());
}

TEST(MarkScan, APosixShellsCommandStartsAtTheLineFeedOfItsTyping) {
    const std::string k = ";morv=" + kKey;
    ShellMarks m = marks_of(HookKind::posix);
    Seen seen;
    // Typing with a mistake rubbed out, an empty line, then a command.
    std::string kept = feed(m,
                            {mark("D;0" + k) + mark("A" + k) + "$ " + mark("B" + k) + "lx\b \bs -l\r\n",
                             "out\r\n" + mark("D;2" + k) + mark("A" + k) + "$ " + mark("B" + k) + "\r\n" +
                                 mark("D;2" + k) + mark("A" + k) + "$ " + mark("B" + k)},
                            seen);
    ASSERT_EQ(seen.started.size(), 1u);
    ASSERT_EQ(seen.ended.size(), 1u);
    EXPECT_EQ(seen.ended[0].line, "ls -l");
    EXPECT_EQ(seen.ended[0].status, 2);
    EXPECT_EQ(kept.substr(seen.ended[0].from, seen.ended[0].to - seen.ended[0].from), "out\r\n");
}

// A command over several lines: the shell shows a continuation prompt for
// each line after the first, and its output is only what follows the last
// line it read, whether the lines were typed as it asked for them or all at
// once, ahead of its reading.
TEST(MarkScan, APosixShellsCommandOfSeveralLinesHasOnlyItsOutput) {
    const std::string k = ";morv=" + kKey;
    const std::string prompt = mark("D;0" + k) + mark("A" + k) + "$ " + mark("B" + k);
    const std::string more = mark("A" + k + ";k=s") + "> " + mark("B" + k + ";k=s");
    const std::string end = mark("D;0" + k) + mark("A" + k) + "$ " + mark("B" + k);
    struct Case {
        const char* what;
        std::vector<std::string> reads;
    } cases[] = {
        {"typed as asked", {prompt + "for i in 1 2; do\r\n", more, "echo $i\r\n", more, "done\r\n", "1\r\n2\r\n" + end}},
        {"typed ahead", {prompt + "for i in 1 2; do\r\necho $i\r\ndone\r\n", more + more + "1\r\n2\r\n" + end}},
        {"typed ahead, read at once", {prompt + "for i in 1 2; do\r\necho $i\r\ndone\r\n" + more + more + "1\r\n2\r\n" + end}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Fed f = fed(HookKind::posix, c.reads);
        ASSERT_EQ(f.seen.started.size(), 1u);
        ASSERT_EQ(f.seen.ended.size(), 1u);
        EXPECT_EQ(f.seen.moved.size(), 2u);
        EXPECT_EQ(f.seen.ended[0].line, "for i in 1 2; do");
        EXPECT_EQ(f.output(), "1\r\n2\r\n");
    }
}

// fish sets the command's title and resets its colours behind its preexec
// event, where the output mark is: none of it is the command's output, and
// the command's own bytes that look the same are.
TEST(MarkScan, FishsOwnTitleAndColoursAreNotTheCommandsOutput) {
    const std::string k = ";morv=" + kKey;
    const std::string start = mark("B" + k) + "x\r\n" + mark("C" + k + ";cmd=x");
    const std::string reset = "\x1b[30m\x1b(B\x1b[m";
    struct Case {
        const char* what;
        std::vector<std::string> reads;
        std::string output;
    } cases[] = {
        {"a title", {start + "\x1b]0;x ~\x07" + reset + "\rabc\r\n" + mark("D;0" + k)}, "abc\r\n"},
        {"no title", {start + reset + "abc" + mark("D;0" + k)}, "abc"},
        {"read apart", {start, "\x1b]0;x ~\x07" + reset + "\r", "abc" + mark("D;0" + k)}, "abc"},
        {"each piece in a read of its own",
         {start, "\x1b]0;x ~\x07", "\x1b[30m", "\x1b(B", "\x1b[m", "\r", "abc" + mark("D;0" + k)},
         "abc"},
        {"no title, the resets read apart", {start, "\x1b[30m", "\x1b(B\x1b[m", "abc" + mark("D;0" + k)}, "abc"},
        {"the command's own look-alikes", {start + reset + reset + "\x1b]0;t\x07\r" + mark("D;0" + k)},
         reset + "\x1b]0;t\x07\r"},
        {"neither: all output", {start + "\r\x1b[mabc" + mark("D;0" + k)}, "\r\x1b[mabc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Fed f = fed(HookKind::fish, c.reads);
        ASSERT_EQ(f.seen.ended.size(), 1u);
        EXPECT_EQ(f.output(), c.output);
    }
}

TEST(MarkScan, TheRecordLineReadsBack) {
    CommandEntry e;
    e.n = 12;
    e.start_ms = 1799100000000;
    e.end_ms = 1799100001234;
    e.status = 130;
    e.from = 5;
    e.to = 99;
    e.ended = true;
    e.line = "printf '%s\\n' a;b\tc\nd";
    CommandEntry back;
    ASSERT_TRUE(parse_record_line(record_line(e).substr(0, record_line(e).size() - 1), back));
    EXPECT_EQ(back.line, e.line);
    EXPECT_EQ(back.status, 130);
    EXPECT_EQ(back.to, 99u);
    // The last line of an index counts; a line cut short and nonsense do not.
    CommandEntry open = e;
    open.ended = false;
    open.status = -1;
    open.to = open.from;
    std::string text = record_line(open) + "garbage\n" + record_line(e) + record_line(open).substr(0, 10);
    auto all = parse_record(text);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].ended);
}

TEST(MarkScan, TheTimeIndexStaysBoundedAndFollowsTheLogsStart) {
    std::vector<TimeEntry> times;
    for (std::uint64_t i = 0; i < 9; ++i) times.push_back({1000 + 100 * i, 10 * i});
    EXPECT_EQ(parse_times(times_text(times)).size(), 9u);
    // Halved: every other one, the newest kept; halved again, still in order.
    std::vector<TimeEntry> half = halve_times(times);
    ASSERT_EQ(half.size(), 5u);
    EXPECT_EQ(half.back().offset, 80u);
    EXPECT_EQ(half[1].offset, 20u);
    std::vector<TimeEntry> quarter = halve_times(half);
    ASSERT_EQ(quarter.size(), 3u);
    EXPECT_EQ(quarter[1].offset, 40u);
    EXPECT_EQ(quarter.back().offset, 80u);
    // Trimmed: the entry before the start moves to it; older ones go.
    std::vector<TimeEntry> kept = times_from(times, 35);
    ASSERT_EQ(kept.size(), 6u);
    EXPECT_EQ(kept[0].offset, 35u);
    EXPECT_EQ(kept[0].ms, 1300u);
    EXPECT_EQ(kept[1].offset, 40u);
    EXPECT_EQ(times_from(times, 40)[0].ms, 1400u);
    // What does not read, or goes back in time, is passed over.
    EXPECT_EQ(parse_times("5 1\nx 2\n4 3\n6 0\n7 9\n8 10").size(), 2u);
}

}  // namespace
}  // namespace morv
