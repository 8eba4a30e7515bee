// The morv-agent executable as a user or the relay meets it: its version line,
// dispatch and errors, its static linking, and where its daemon listens.
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "support/agent_harness.h"

namespace morv::test {
namespace {

namespace fs = std::filesystem;

// Named from the executable's own header, so an agent built for another
// processor must report that processor.
const std::string kVersionLine = "morv-agent 0.5 " + agent_platform() + " protocol 2\n";
// The words on one line, one space between two of them.
const std::string kFeatureLine = [] {
    std::string line;
    for (const std::string& w : agent_features()) line += (line.empty() ? "" : " ") + w;
    return line + "\n";
}();

// Runs the agent to its end with the given environment only.
Outcome run_agent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> argv = {agent_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Without clearing, the HOME of whoever runs the tests would leak in and spoil the cases that
    // have none.
    return run_to_end(argv, env, /*clear_env=*/true);
}

// One run of the agent: with_home decides whether HOME is set, and out and err must match exactly.
struct CliCase {
    const char* name;
    std::vector<std::string> args;
    bool with_home;
    int status;
    std::string out, err;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in place of its raw
// bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, PrintsAndExits) {
    const CliCase& c = GetParam();
    TempDir home;
    std::vector<std::string> env;
    if (c.with_home) env.push_back("HOME=" + home.path());
    Outcome o = run_agent(c.args, env);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // Says something only for cases with a HOME; in the others the agent is never told of this
    // directory.
    EXPECT_TRUE(fs::is_empty(home.path())) << "no mode here creates a directory";
}

const std::string kUsage =
    "usage: morv-agent version [--features] | relay | daemon | api [--field KEY] METHOD [JSON] | upgrade [PATH]\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(CliCase{"no_argument_no_home", {}, false, 0, kVersionLine, ""},
                      CliCase{"version_no_home", {"version"}, false, 0, kVersionLine, ""},
                      CliCase{"version_extra_no_home", {"version", "extra"}, false, 0, kVersionLine, ""},
                      CliCase{"version_with_home", {"version"}, true, 0, kVersionLine, ""},
                      CliCase{"features_no_home", {"version", "--features"}, false, 0, kFeatureLine, ""},
                      CliCase{"features_after_another_word", {"version", "extra", "--features"}, false, 0, kVersionLine, ""},
                      CliCase{"features_is_no_mode", {"--features"}, true, 1, "", kUsage},
                      CliCase{"unknown_mode", {"nosuch"}, true, 1, "", kUsage},
                      CliCase{"mode_is_case_sensitive", {"Version"}, true, 1, "", kUsage},
                      CliCase{"empty_mode", {""}, true, 1, "", kUsage},
                      CliCase{"unknown_mode_no_home", {"nosuch"}, false, 1, "", "no HOME\n"},
                      CliCase{"daemon_no_home", {"daemon"}, false, 1, "", "no HOME\n"},
                      CliCase{"relay_no_home", {"relay"}, false, 1, "", "no HOME\n"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(CommandLine, EmptyVariablesCountAsUnset) {
    // The unknown mode makes the difference visible: if one of the empty values counted as set,
    // the usage text would appear instead.
    Outcome o = run_agent({"nosuch"}, {"MORV_AGENT_DIR=", "XDG_CACHE_HOME=", "HOME="});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "no HOME\n");
}

TEST(Executable, IsFullyStatic) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "sanitizer builds link the runtime dynamically";
#endif
    EXPECT_EQ(dynamic_parts(agent_binary()), "");
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link would show its own mode and not its
    // target's. After a failure the result is 0.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool can_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address was zeroed and one byte is held back, so the name stays terminated. The path has
    // to fit in sun_path, 107 characters on Linux.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // A socket file that nobody listens on refuses the connection, so success means more than that
    // the file exists.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Starts a daemon with only the given environment, greets it on socket and
// makes it quit; the daemon must leave with its socket removed.
void serve_once(const std::vector<std::string>& env, const std::string& socket) {
    Process daemon = Process::spawn({agent_binary(), "daemon"}, env, /*clear_env=*/true);
    // The wait also ends when the daemon dies, so a failed start shows at once and the next check
    // names it.
    ASSERT_TRUE(wait_until([&] { return can_connect(socket) || !daemon.running(); }, 10s));
    ASSERT_TRUE(daemon.running()) << "the daemon ended at start-up";
    EXPECT_EQ(mode_of(socket), 0600u);
    Connection c(socket);
    Frame hello = c.hello();
    EXPECT_EQ(hello.op(), "ok") << hello.text;
    EXPECT_EQ(hello.json.value("pid", 0), daemon.pid());
    EXPECT_EQ(c.request({{"op", "quit"}}).op(), "ok");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(daemon.wait(10s), 0);
    // Checked only after the daemon has exited, when its clean-up must be finished.
    EXPECT_FALSE(file_exists(socket));
}

TEST(Executable, RunsWithNothingButHome) {
    TempDir home;
    const std::string state = home / ".cache/morv";
    serve_once({"HOME=" + home.path()}, state + "/agent.sock");
    // The home starts out empty, so the daemon had to create .cache as well, and each level has to
    // be closed to others.
    for (const std::string& d : {home / ".cache", state, state + "/sessions"}) EXPECT_EQ(mode_of(d), 0700u) << d;
}

TEST(Executable, DaemonOfALongStateDirectoryListensInTmp) {
    TempDir tmp;
    // The 100 letters and "/agent.sock" alone make 111 characters, more than the 107 a socket
    // address can hold, whatever the temporary directory is called.
    const std::string state = tmp / std::string(100, 'd');
    char socket[128];
    std::snprintf(socket, sizeof socket, "/tmp/morv-agent-%u-%08x.sock", ::getuid(), state_dir_hash(state));
    // Removes the socket from the shared /tmp even if a check fails half-way. After a normal run
    // it is already gone and unlink merely fails.
    struct Unlink {
        const char* path;
        ~Unlink() { ::unlink(path); }
    } cleanup{socket};
    serve_once({"MORV_AGENT_DIR=" + state}, socket);
    EXPECT_TRUE(fs::is_directory(state + "/sessions")) << "the sessions stay in the state directory";
}

}  // namespace
}  // namespace morv::test
