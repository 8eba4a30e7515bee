// The Debian package, made by CPack from this build and unpacked into a
// scratch root: it holds working programs, the agents morv offers other hosts,
// and dependencies worked out from the programs.
#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "common/wire/protocol.h"
#include "support/agent_harness.h"

namespace morv::test {
namespace {

namespace fs = std::filesystem;

struct Ran {
    std::optional<int> status;
    std::string out;
};

// Runs a program to its end, standard error merged into its output.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    Process p = Process::spawn(argv, env, false, -1, out[1], out[1]);
    ::close(out[1]);
    Ran r;
    auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        pollfd pfd{out[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(out[0]);
    r.status = p.wait(10s);
    return r;
}

std::string version_line(const std::string& platform) {
    return std::string("morv-agent ") + kAgentVersion + " " + platform + " protocol " +
           std::to_string(kProtocolVersion) + "\n";
}

// The platforms of the agents this build made for other hosts, sorted.
std::vector<std::string> built_platforms() {
    std::vector<std::string> out;
    std::string_view list = MORV_STAGED_PLATFORMS;
    while (!list.empty()) {
        auto comma = list.find(',');
        out.emplace_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Package, UnpackedIntoAScratchRootItsProgramsRun) {
    TempDir work;
    Ran made = run({MORV_CPACK_BIN, "--config", MORV_BUILD_DIR "/CPackConfig.cmake", "-B", work / "out"});
    ASSERT_EQ(made.status, 0) << made.out;
    std::string deb;
    for (const auto& e : fs::directory_iterator(work / "out"))
        if (e.path().extension() == ".deb") deb = e.path();
    ASSERT_FALSE(deb.empty()) << made.out;

    // Worked out by dpkg-shlibdeps: the helper is linked dynamically (morv
    // and the agent are static), so the C library must be named, with a
    // version.
    Ran depends = run({"dpkg-deb", "--field", deb, "Depends"});
    ASSERT_EQ(depends.status, 0) << depends.out;
    EXPECT_NE(depends.out.find("libc6 (>="), std::string::npos) << depends.out;

    ASSERT_EQ(run({"dpkg", "-x", deb, work / "root"}).status, 0);
    const std::string usr = work / "root/usr";

    Ran agent = run({usr + "/bin/morv-agent", "version"});
    EXPECT_EQ(agent.status, 0);
    EXPECT_EQ(agent.out, version_line(platform_text()));

    if (MORV_PACKAGES_HELPER) {
        EXPECT_EQ(::access((usr + "/bin/morv-helper").c_str(), X_OK), 0);
    }

    Ran morv = run({usr + "/bin/morv", "--version"});
    EXPECT_EQ(morv.status, 0) << morv.out;
    EXPECT_NE(morv.out.find(kAgentVersion), std::string::npos) << morv.out;

    // Each agent offered to other hosts reports the platform its name says.
    std::vector<std::string> platforms;
    for (const auto& e : fs::directory_iterator(usr + "/lib/morv/agents")) {
        std::string name = e.path().filename();
        ASSERT_TRUE(name.starts_with("morv-agent-")) << name;
        std::string platform = name.substr(std::string("morv-agent-").size());
        platforms.push_back(platform);
        std::vector<std::string> argv = {e.path(), "version"};
        if (std::string(platform_text()) != platform) {
            std::string emulator = emulator_for(e.path());
            if (emulator.empty()) continue;
            argv.insert(argv.begin(), emulator);
        }
        Ran v = run(argv);
        EXPECT_EQ(v.status, 0) << name;
        EXPECT_EQ(v.out, version_line(platform)) << name;
    }
    std::sort(platforms.begin(), platforms.end());
    EXPECT_EQ(platforms, built_platforms());

    // The packaged morv reaches a daemon through the packaged agent beside it.
    AgentDaemon daemon;
    Ran ls = run({usr + "/bin/morv", "ls"}, daemon.client_env());
    EXPECT_EQ(ls.status, 0) << ls.out;
    EXPECT_EQ(ls.out, "no sessions\n");
}

}  // namespace
}  // namespace morv::test
