// Where the agent keeps its state: the lookup rules, the short socket name,
// and the directory helper.
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "support/agent_harness.h"

namespace morv {
namespace {

// resolve_paths takes a plain function; the fake environment it reads is the
// one the running case installs here.
const std::map<std::string, std::string>* g_fake_env = nullptr;

const char* fake_getenv(const char* name) {
    auto it = g_fake_env->find(name);
    return it == g_fake_env->end() ? nullptr : it->second.c_str();
}

struct ResolveCase {
    const char* name;
    std::map<std::string, std::string> env;
    bool ok;
    std::string state_dir;
};
void PrintTo(const ResolveCase& c, std::ostream* os) { *os << c.name; }

class ResolvePaths : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolvePaths, FirstUsableRuleNamesTheStateDirectory) {
    const ResolveCase& c = GetParam();
    g_fake_env = &c.env;
    AgentPaths p;
    ASSERT_EQ(resolve_paths(p, fake_getenv, "/fallback/morv-agent"), c.ok);
    g_fake_env = nullptr;
    if (!c.ok) return;
    EXPECT_EQ(p.state_dir.view(), c.state_dir);
    EXPECT_EQ(p.socket_path.view(), c.state_dir + "/agent.sock");
    EXPECT_EQ(p.sessions_dir.view(), c.state_dir + "/sessions");
    EXPECT_EQ(p.agent_exe.view(), std::filesystem::read_symlink("/proc/self/exe").string());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolvePaths,
    ::testing::Values(
        ResolveCase{"agent_dir_first", {{"MORV_AGENT_DIR", "/s/agent"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
                    true, "/s/agent"},
        ResolveCase{"empty_agent_dir_ignored", {{"MORV_AGENT_DIR", ""}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
                    true, "/c/morv"},
        ResolveCase{"xdg_cache_home", {{"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}}, true, "/c/morv"},
        ResolveCase{"empty_xdg_ignored", {{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}, true, "/h/.cache/morv"},
        ResolveCase{"home", {{"HOME", "/home/u"}}, true, "/home/u/.cache/morv"},
        ResolveCase{"relative_agent_dir_kept", {{"MORV_AGENT_DIR", "rel/dir"}}, true, "rel/dir"},
        ResolveCase{"all_empty", {{"MORV_AGENT_DIR", ""}, {"XDG_CACHE_HOME", ""}, {"HOME", ""}}, false, ""},
        ResolveCase{"none", {{"PATH", "/bin"}}, false, ""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(SocketPath, LongStateDirectoryMovesTheSocketToTmp) {
    struct {
        std::string state_dir;
        std::string socket_path;
    } cases[] = {
        // 96 + "/agent.sock" is 107 bytes: still fits an address.
        {std::string(96, 'a'), std::string(96, 'a') + "/agent.sock"},
        {std::string(97, 'a'), "/tmp/morv-agent-" + std::to_string(::getuid()) + "-938b1c66.sock"},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> env = {{"MORV_AGENT_DIR", c.state_dir}};
        g_fake_env = &env;
        AgentPaths p;
        ASSERT_TRUE(resolve_paths(p, fake_getenv, "x"));
        g_fake_env = nullptr;
        EXPECT_EQ(p.socket_path.view(), c.socket_path);
        EXPECT_EQ(p.sessions_dir.view(), c.state_dir + "/sessions") << "the sessions directory is never shortened";
    }
}

TEST(SocketPath, OverlongStateDirectoryIsCutToItsBuffer) {
    std::map<std::string, std::string> env = {{"MORV_AGENT_DIR", std::string(3000, 'd')}};
    g_fake_env = &env;
    AgentPaths p;
    ASSERT_TRUE(resolve_paths(p, fake_getenv, "x"));
    g_fake_env = nullptr;
    EXPECT_EQ(p.state_dir.view(), std::string(1023, 'd'));
    EXPECT_EQ(p.sessions_dir.view(), std::string(1023, 'd') + "/sessions");
    char expected[64];
    std::snprintf(expected, sizeof expected, "/tmp/morv-agent-%u-%08x.sock", ::getuid(),
                  state_dir_hash(std::string(1023, 'd')));
    EXPECT_EQ(p.socket_path.view(), expected) << "the hash is of the state directory as kept";
}

TEST(StateDirHash, UnsignedBytesTimes33) {
    struct {
        std::string dir;
        std::uint32_t hash;
    } cases[] = {
        {"", 5381u},
        {"a", 177670u},  // 5381 * 33 + 97
        {std::string(97, 'a'), 0x938b1c66u},
        {"\x80", 177701u},  // 5381 * 33 + 128, not - 128
        {"\xff", 177828u},
        {"/home/\xc3\xa9t\xc3\xa9", 0x003a72b8u},
    };
    for (const auto& c : cases) EXPECT_EQ(state_dir_hash(c.dir), c.hash) << c.dir.size() << " bytes";
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(MakeDirs, CreatesEveryMissingLevelPrivately) {
    test::TempDir tmp;
    const std::string deep = tmp / "a/b/c";
    make_dirs(deep.c_str());
    for (const std::string& d : {tmp / "a", tmp / "a/b", deep}) {
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
        EXPECT_EQ(mode_of(d), 0700u) << d;
    }
    // Again, with a trailing slash and everything in place: nothing changes.
    make_dirs((deep + "/").c_str());
    EXPECT_EQ(mode_of(deep), 0700u);
}

TEST(MakeDirs, FailuresAreIgnored) {
    test::TempDir tmp;
    test::write_file(tmp / "file", "x");
    const std::string through_file = tmp / "file/sub";
    make_dirs(through_file.c_str());
    EXPECT_FALSE(std::filesystem::exists(through_file));
    make_dirs("");
    std::string overlong = tmp.path() + "/" + std::string(1300, 'z');
    make_dirs(overlong.c_str());  // cut to its buffer; the too-long name is refused by the system
}

}  // namespace
}  // namespace morv
