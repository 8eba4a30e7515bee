// Drain files of a real helper: every byte in order, the cap and its trim,
// end of output, and a file that already exists or cannot be made.

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/helper_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

constexpr std::size_t kCap = 33554432;
constexpr std::size_t kKept = 16777216;

// Holds a program's master, then goes away so that the helper drains it.
void holdAndLeave(const HelperFixture& f, const std::string& id, PtyProgram& prog) {
    HelperClient app(f.socket);
    ASSERT_EQ(app.hold(id, prog.pid(), prog.master()), json({{"ok", true}}));
    prog.close_master();
}

// Waits for the end of the program's output, then reclaims its session.
Reclaimed reclaimAtEof(const HelperFixture& f, const std::string& id, std::chrono::milliseconds timeout = 60s) {
    HelperClient app(f.socket);
    EXPECT_TRUE(wait_until([&] { return app.list()[id]["eof"] == true; }, timeout)) << app.list()[id].dump();
    return app.reclaim(id);
}

TEST(HelperDrain, CapTrimsToTheNewestPartFromALineStart) {
    // One byte past the cap, so that the trim comes with the last byte.
    const std::size_t total = kCap + 1;
    struct Case {
        const char* name;
        std::optional<std::size_t> newlineInKept;  // offset in the newest kKept bytes
        std::size_t length;                        // of the file after the trim
    } cases[] = {
        {"no newline", std::nullopt, kKept},
        {"newline first", 0, kKept - 1},
        {"newline at the window's end", 4095, kKept - 4096},
        {"newline just past the window", 4096, kKept},
    };
    HelperFixture f;
    for (const auto& c : cases) {
        std::string stream(total, '\0');
        for (std::size_t i = 0; i < total; ++i) stream[i] = static_cast<char>('a' + i % 26);
        if (c.newlineInKept) stream[total - kKept + *c.newlineInKept] = '\n';
        std::string source = f.dir / "stream";
        write_file(source, stream);
        auto prog = PtyProgram::start({"cat", source}, true);
        holdAndLeave(f, c.name, prog);
        auto back = reclaimAtEof(f, c.name);
        EXPECT_EQ(back.bytes.size(), c.length) << c.name;
        EXPECT_TRUE(back.bytes == stream.substr(total - c.length)) << c.name << ": not the newest bytes";
        EXPECT_TRUE(f.helper->wait_log(std::string("info: drain ") + c.name + ": trimmed to " +
                                       std::to_string(c.length) + " bytes\n"))
            << c.name;
        EXPECT_FALSE(file_exists(f.drain(c.name) + ".tmp"));
    }
}

TEST(HelperDrain, DrainedCountsMoreThanTheTrimmedFileHolds) {
    HelperFixture f;
    std::string source = f.dir / "lines";
    std::string stream;
    while (stream.size() <= kCap + 100000) stream += "0123456789abcdefghijklmnopqrstuvwxyz\n";
    write_file(source, stream);
    auto prog = PtyProgram::start({"cat", source}, true);
    holdAndLeave(f, "many", prog);
    HelperClient app(f.socket);
    ASSERT_TRUE(wait_until([&] { return app.list()["many"]["eof"] == true; }, 60s));
    auto entry = app.list()["many"];
    EXPECT_EQ(entry["drained"], stream.size());
    std::string file = read_file(f.drain("many"));
    EXPECT_LT(file.size(), stream.size());
    EXPECT_LE(file.size(), kKept + (stream.size() - kCap)) << "more than what came after the trim";
    EXPECT_TRUE(stream.ends_with(file));
    EXPECT_TRUE(file.starts_with("0123456789")) << "a trimmed file starts at a line";
    EXPECT_TRUE(f.helper->wait_log("info: drain many: end of output\n"));
}

TEST(HelperDrain, ExistingFileIsAppendedToAndCounts) {
    HelperFixture f;
    auto prog = PtyProgram::start({"sh", "-c", "read go; printf '0123456789\\n'"}, true);
    {
        HelperClient app(f.socket);
        ASSERT_EQ(app.hold("old", prog.pid(), prog.master()), json({{"ok", true}}));
        // Ten bytes short of the cap, as an older helper that handed the
        // session over may have left it.
        write_file(f.drain("old"), std::string(kCap - 10, 'x'), 0600);
        write_all(prog.master(), "go\n");
        prog.close_master();
    }
    auto back = reclaimAtEof(f, "old");
    // Eleven new bytes passed the cap: the newest 16 MiB, with no newline near its start.
    EXPECT_EQ(back.bytes.size(), kKept);
    EXPECT_TRUE(back.bytes == std::string(kKept - 11, 'x') + "0123456789\n");
    EXPECT_EQ(back.reply["eof"], true);
}

TEST(HelperDrain, EndOfOutputStopsDrainingForGood) {
    HelperFixture f;
    auto prog = PtyProgram::start({"sh", "-c", "echo bye"}, true);
    holdAndLeave(f, "e", prog);
    {
        auto back = reclaimAtEof(f, "e");
        EXPECT_EQ(back.bytes, "bye\n");
        EXPECT_EQ(back.reply["eof"], true);
    }
    HelperClient app(f.socket);
    ASSERT_TRUE(wait_until([&] { return app.list()["e"]["held"] == false; }));
    EXPECT_EQ(app.list()["e"]["eof"], true);
    EXPECT_FALSE(file_exists(f.drain("e"))) << "a drain started again after end of output";
    EXPECT_EQ(app.reclaim("e").bytes, "");
}

TEST(HelperDrain, SilentProgramIsReclaimedWhileDraining) {
    HelperFixture f;
    auto prog = PtyProgram::start({"sh", "-c", "echo hi; exec cat"}, true);
    holdAndLeave(f, "quiet", prog);
    HelperClient app(f.socket);
    ASSERT_TRUE(wait_until([&] { return read_file(f.drain("quiet")) == "hi\n"; }));
    for (int i = 0; i < 3; ++i) {
        auto back = app.reclaim("quiet");
        EXPECT_EQ(back.bytes, i == 0 ? "hi\n" : "");
        write_all(back.fd.get(), "again\n");
        EXPECT_EQ(read_until(back.fd.get(), "again\n"), "again\n");
    }
}

TEST(HelperDrain, FileThatCannotBeMadeLeavesTheSessionUndrained) {
    HelperFixture f;
    std::string id(300, 'n');  // longer than a file name may be
    auto prog = PtyProgram::start({"sh", "-c", "echo lost; exec cat"}, true);
    holdAndLeave(f, id, prog);
    EXPECT_TRUE(f.helper->wait_log("error: drain " + id + ": cannot open file: File name too long\n"));
    HelperClient app(f.socket);
    auto back = app.reclaim(id);
    EXPECT_EQ(back.reply["drained"], 0);
    // The output waited in the terminal instead.
    EXPECT_EQ(read_until(back.fd.get(), "lost\n"), "lost\n");
}

TEST(HelperDrain, NoSessionShowsOutputItDidNotMake) {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    auto drain = [&](const std::string& id) { return dir / (id + ".drain"); };
    {
        // A helper that dies leaves the drain of its session behind; the
        // program ends with the master the helper held.
        auto dying = HelperProcess::serve(socket, dir / "dying.log");
        auto prog = PtyProgram::start({"sh", "-c", "echo OLD-SESSION-OUTPUT; exec cat"}, true);
        HelperClient app(socket);
        ASSERT_EQ(app.hold("a", prog.pid(), prog.master()), json({{"ok", true}}));
        prog.close_master();
        app.close();
        ASSERT_TRUE(wait_until([&] { return read_file(drain("a")) == "OLD-SESSION-OUTPUT\n"; }));
        dying.kill(SIGKILL);
        dying.wait_exit();
    }
    write_file(drain("b") + ".tmp", "half a trim", 0600);
    write_file(dir / "notes.drain.txt", "not a drain file", 0600);
    auto helper = HelperProcess::serve(socket, dir / "helper.log");
    EXPECT_TRUE(helper.wait_log("info: removed 2 drain files that no session owns\n")) << helper.log();
    EXPECT_FALSE(file_exists(drain("a")));
    EXPECT_FALSE(file_exists(drain("b") + ".tmp"));
    EXPECT_TRUE(file_exists(dir / "notes.drain.txt"));

    // A file that appears later is no session's either: a fresh hold starts
    // an empty drain.
    write_file(drain("c"), "STRAY-OUTPUT\n", 0600);
    for (const char* id : {"a", "c"}) {
        auto prog = PtyProgram::start({"sh", "-c", "read go; echo NEW-OUTPUT; exec cat"}, true);
        {
            HelperClient app(socket);
            ASSERT_EQ(app.hold(id, prog.pid(), prog.master()), json({{"ok", true}}));
            write_all(prog.master(), "go\n");
            prog.close_master();
        }
        HelperClient app(socket);
        ASSERT_TRUE(wait_until([&] { return app.list()[id]["drained"] == 11; })) << app.list()[id].dump();
        EXPECT_EQ(app.reclaim(id).bytes, "NEW-OUTPUT\n") << id;
    }
}

// Everything a master yields until its program has closed the terminal.
std::string readToEnd(int master, std::chrono::milliseconds timeout) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << "the program did not end its output";
    return out;
}

// A tmpfs of the given size at a new directory, unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const std::string& path, const std::string& size) : path_(path) {
        ::mkdir(path.c_str(), 0700);
        std::string options = "size=" + size + ",mode=0700";
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string path_, error_;
    bool mounted_ = false;
};

TEST(HelperDrain, FullDiskHoldsTheProgramsBackAndLosesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    SmallDisk disk(dir / "disk", "8m");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
    std::string socket = dir / "disk/helper.sock";
    auto helper = HelperProcess::serve(socket, dir / "helper.log");  // the log lies off the small disk
    constexpr int kSessions = 4, kLines = 400000;
    std::string expected;
    for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
    ASSERT_GT(kSessions * expected.size(), 8u << 20) << "the disk would not fill";

    // Most of the room is taken before anything drains.
    std::string filler = dir / "disk/filler";
    write_file(filler, std::string(6u << 20, 'f'));
    std::vector<PtyProgram> progs;
    {
        // The application goes: every session drains at once.
        HelperClient leaving(socket);
        for (int i = 0; i < kSessions; ++i) {
            progs.push_back(PtyProgram::start({"sh", "-c", "read go; seq 1 " + std::to_string(kLines)}, true));
            ASSERT_EQ(leaving.hold("s" + std::to_string(i), progs[i].pid(), progs[i].master()),
                      json({{"ok", true}}));
            write_all(progs[i].master(), "go\n");
            progs[i].close_master();
        }
    }
    HelperClient app(socket);
    auto stalled = [&] {
        int n = 0;
        for (const auto& line : helper.log_lines()) n += line.find(": cannot write the file: ") != std::string::npos;
        return n;
    };
    // Each drain has either stalled or come to the end of its output.
    auto settled = [&] {
        int ended = 0;
        for (const auto& [id, entry] : app.list()) ended += entry["eof"] == true;
        return stalled() + ended == kSessions;
    };
    ASSERT_TRUE(wait_until(settled, 60s)) << helper.log();
    int stalls = stalled();
    ASSERT_GT(stalls, 0) << "no drain said that it could not write";
    // What "list" counts is what the files hold, and it stays so.
    auto countsMatchFiles = [&] {
        auto l = app.list();
        for (int i = 0; i < kSessions; ++i) {
            std::string id = "s" + std::to_string(i);
            struct stat st {};
            if (::stat((dir / ("disk/" + id + ".drain")).c_str(), &st) != 0 || l[id]["drained"] != st.st_size)
                return false;
        }
        return true;
    };
    ASSERT_TRUE(wait_until(countsMatchFiles)) << app.list().begin()->second.dump();
    // A stalled drain tries again now and then, but says so once.
    auto before = Clock::now();
    ASSERT_TRUE(wait_until([&] { return Clock::now() - before > 3s; }, 5s));
    EXPECT_EQ(stalled(), stalls) << helper.log();
    EXPECT_TRUE(countsMatchFiles());

    // Room comes back: the drains find it within their pause, and go on
    // until the disk is full again.
    ::unlink(filler.c_str());
    EXPECT_TRUE(helper.wait_log(": writing again\n")) << helper.log();

    // Reclaiming a session frees its file's room for the others to go on.
    for (int i = 0; i < kSessions; ++i) {
        std::string id = "s" + std::to_string(i);
        auto back = app.reclaim(id);
        ASSERT_TRUE(back.fd) << id;
        std::string all = back.bytes + readToEnd(back.fd.get(), 60s);
        EXPECT_EQ(all.size(), expected.size()) << id;
        EXPECT_TRUE(all == expected) << id << ": lines lost, doubled or out of order";
    }
}

}  // namespace
}  // namespace morv::test
