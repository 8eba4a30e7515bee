// Drain files of a real helper: every byte in order, the cap and its trim,
// end of output, and a file that already exists or cannot be made.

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
    // Ten bytes short of the cap, as an older helper may have left it.
    std::string old(kCap - 10, 'x');
    write_file(f.drain("old"), old, 0600);
    auto prog = PtyProgram::start({"printf", "0123456789\\n"}, true);
    holdAndLeave(f, "old", prog);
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

}  // namespace
}  // namespace morv::test
