// morv putting the agent on a host that lacks it, through a real sshd on
// loopback whose sessions get a private home and a PATH without morv-agent
// (and with stand-ins for uname or head where a case needs them).
#include <gtest/gtest.h>

#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

#include "agent/base/paths.h"
#include "support/agent_harness.h"
#include "support/pty_fixture.h"
#include "support/ssh_fixture.h"

using namespace morv::test;

namespace {

struct Result {
    std::optional<int> code;
    std::string out, err;
};

// A host reached as "box" through ssh, with nothing of morv on it.
class Host {
public:
    // idle: seconds the host's daemon stays after its last client.
    explicit Host(int idle = 0)
        : server_({"HOME=" + home_.path(), "PATH=" + tools_.path() + ":/usr/bin:/bin",
                   "MORV_AGENT_IDLE=" + std::to_string(idle)}) {
        if (server_.running()) server_.write_client(local_.path());
    }
    ~Host() {
        // The daemons the relays started there leave with their last client;
        // one that does not is told to, so that nothing outlives the test.
        const std::string socket = home_ / ".cache/morv/agent.sock";
        if (wait_until([&] { return !file_exists(socket); }, 10s)) return;
        ADD_FAILURE() << "a daemon on the host was left running";
        Connection c(socket);
        c.hello();
        c.request({{"op", "quit"}});
        wait_until([&] { return !file_exists(socket); }, 10s);
    }

    bool usable(std::string& why) const {
        if (!server_.running()) {
            why = server_.why_not();
            return false;
        }
        for (const char* dir : {"/usr/bin", "/bin"}) {
            if (file_exists(std::string(dir) + "/morv-agent")) {
                why = std::string("morv-agent is installed in ") + dir + ", so no host here lacks it";
                return false;
            }
        }
        return true;
    }

    // A stand-in for a tool on the host's PATH; an empty script removes it.
    void tool(const std::string& name, const std::string& script) {
        if (script.empty())
            ::unlink((tools_ / name).c_str());
        else
            write_file(tools_ / name, "#!/bin/sh\n" + script, 0755);
    }

    std::string installed() const { return home_ / (".cache/morv/bin/morv-agent-" + std::string(morv::kAgentVersion)); }
    std::string bin_dir() const { return home_ / ".cache/morv/bin"; }
    // The local side: this PATH finds the ssh client that reaches the server.
    std::vector<std::string> env() const { return {"PATH=" + local_.path() + ":/usr/bin:/bin", "TERM=xterm"}; }

    Result morv(std::vector<std::string> args) const {
        TempDir io;
        int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        args.insert(args.begin(), client_binary());
        Process p = Process::spawn(args, env(), false, -1, out, err);
        ::close(out);
        ::close(err);
        Result r;
        r.code = p.wait(30s);
        r.out = read_file(io / "out");
        r.err = read_file(io / "err");
        return r;
    }

private:
    TempDir home_, tools_, local_;
    SshServer server_;
};

#define REQUIRE_HOST(h)                     \
    do {                                    \
        std::string why;                    \
        if (!(h).usable(why)) GTEST_SKIP() << why; \
    } while (0)

// What morv offers a host of this machine's platform.
std::string offered_agent(const std::string& platform = morv::platform_text()) {
    std::string dir = std::filesystem::path(client_binary()).parent_path().string();
    return dir + "/../lib/morv/agents/morv-agent-" + platform;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
}

}  // namespace

TEST(InstallAgent, WithConsentTheAgentIsCopiedAndUsedFromThenOnWithoutItNothingIsTouched) {
    Host host;
    REQUIRE_HOST(host);

    Result refused = host.morv({"ls", "--ssh", "box"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err.rfind("morv: no agent found on box: ", 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("--install-agent"), std::string::npos) << refused.err;
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    EXPECT_FALSE(file_exists(host.bin_dir()));

    Result installed = host.morv({"ls", "--ssh", "box", "--install-agent"});
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_EQ(installed.out, "no sessions\n");
    EXPECT_NE(installed.err.find("installed morv-agent " + std::string(morv::kAgentVersion) + " for " +
                                 morv::platform_text() + " on box"),
              std::string::npos)
        << installed.err;
    ASSERT_TRUE(file_exists(host.installed()));
    EXPECT_EQ(mode_of(host.installed()), 0700u);
    EXPECT_EQ(read_file(host.installed()), read_file(offered_agent())) << "the copy is whole";
    EXPECT_EQ(files_in(host.bin_dir()).size(), 1u) << "no temporary file is left";

    // From then on the installed agent serves, with no flag and no message.
    struct stat before {};
    ::stat(host.installed().c_str(), &before);
    Result again = host.morv({"ls", "--ssh", "box"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "no sessions\n");
    EXPECT_EQ(again.err, "");
    struct stat after {};
    ::stat(host.installed().c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino) << "the agent was not copied again";
}

TEST(InstallAgent, AnInteractiveTerminalIsAsked) {
    Host host;
    REQUIRE_HOST(host);
    struct Case {
        const char* answer;
        bool installs;
    } cases[] = {{"n\r", false}, {"\r", false}, {"y\r", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        PtyProcess p = PtyProcess::spawn({client_binary(), "attach", "--ssh", "box", "asked", "--", "/bin/sh"},
                                         host.env());
        ASSERT_TRUE(p.wait_for("box has no morv-agent. Copy morv-agent")) << p.screen();
        ASSERT_TRUE(p.wait_for("[y/N] ")) << p.screen();
        p.type(c.answer);
        if (!c.installs) {
            ASSERT_TRUE(p.wait_for("morv: no agent found on box: ")) << p.screen();
            EXPECT_EQ(p.wait(), 1);
            EXPECT_FALSE(file_exists(host.installed()));
            continue;
        }
        ASSERT_TRUE(p.wait_for("morv: installed morv-agent")) << p.screen();
        ASSERT_TRUE(wait_until([&] {
            p.pump();
            return p.raw() || !p.running();
        }, 10s)) << p.screen();
        std::size_t mark = p.screen().size();
        p.type("echo remote-$((3*4))\r");
        ASSERT_TRUE(p.wait_for("remote-12", 10s, mark)) << p.screen();
        p.type("exit\r");
        EXPECT_EQ(p.wait(), 0) << p.screen();
        EXPECT_EQ(mode_of(host.installed()), 0700u);
        EXPECT_EQ(host.morv({"kill", "--ssh", "box", "asked"}).code, 0);
    }
}

namespace {

// A host morv cannot serve, as a stand-in uname tells it.
struct Refusal {
    const char* what;
    std::string uname;  // what the stand-in prints for -s and -m
    std::string file;   // put at the install path beforehand
    std::string message;
};

void expect_refused(Host& host, const Refusal& c) {
    SCOPED_TRACE(c.what);
    if (!c.uname.empty()) {
        std::string sys = c.uname.substr(0, c.uname.find(' ')), mach = c.uname.substr(c.uname.find(' ') + 1);
        host.tool("uname", "case \"$1\" in -s) echo " + sys + ";; -m) echo " + mach +
                               ";; *) exec /bin/uname \"$@\";; esac\n");
    }
    if (!c.file.empty()) {
        std::filesystem::create_directories(host.bin_dir());
        write_file(host.installed(), c.file, 0644);
    }
    Result r = host.morv({"ls", "--ssh", "box", "--install-agent"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("morv: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (c.file.empty()) {
        EXPECT_TRUE(files_in(host.bin_dir()).empty()) << "nothing is kept";
    } else {
        EXPECT_EQ(read_file(host.installed()), c.file) << "the user's file is left alone";
        std::filesystem::remove_all(host.bin_dir());
    }
    host.tool("uname", "");
}

bool offered(std::string_view platform) { return listed(MORV_STAGED_PLATFORMS, platform); }

}  // namespace

TEST(InstallAgent, HostsMorvCannotServeAreRefusedClearlyAndKeepNothing) {
    Host host;
    REQUIRE_HOST(host);
    for (const Refusal& c : std::vector<Refusal>{
             {"a processor with no build", "Linux s390x", "",
              "box has no morv-agent, and this morv has no agent for linux-s390x to install (missing build: "},
             {"another system", "FreeBSD amd64", "", "box runs FreeBSD, and morv-agent is built for Linux only"},
             {"a file morv did not put there", "", "mine\n", "box has a file ~/.cache/morv/bin/morv-agent-"},
         })
        expect_refused(host, c);
}

TEST(InstallAgent, AnAgentForAnotherProcessorIsOfferedToItsHostsAndRefusedWhereItDoesNotRun) {
    struct Case {
        std::string platform;
        const char* machine;  // what uname -m says on such a host
    } cases[] = {{"linux-arm64", "aarch64"}, {"linux-riscv64", "riscv64"}};
    std::string skipped;
    int tried = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.platform);
        if (!offered(c.platform)) {
            skipped += " this build has no " + c.platform + " agent to offer;";
            continue;
        }
        // Whether this machine runs such an agent itself (a registered binary
        // format); without, the copy fails its own version check.
        Process probe = Process::spawn({offered_agent(c.platform), "version"});
        if (probe.wait() == 0) {
            skipped += " this machine runs " + c.platform + " programs, so the copy would pass its check;";
            continue;
        }
        Host host;
        REQUIRE_HOST(host);
        ++tried;
        // What reaches the host is kept aside, to be compared with what was offered.
        TempDir seen;
        host.tool("head", "[ \"$1\" = -c ] || exec /usr/bin/head \"$@\"\n/usr/bin/head \"$@\" | /usr/bin/tee '" +
                              (seen / "sent") + "'\n");
        expect_refused(host, {"an agent that does not run there", std::string("Linux ") + c.machine, "",
                              "the agent copied to box does not run there as " + c.platform});
        EXPECT_TRUE(read_file(seen / "sent") == read_file(offered_agent(c.platform))) << "the host's agent, whole";
    }
    if (tried == 0) GTEST_SKIP() << skipped;
    if (!skipped.empty()) RecordProperty("skipped", skipped);
}

TEST(InstallAgent, AnInterruptedCopyLeavesNothingInUse) {
    Host host;
    REQUIRE_HOST(host);
    // The connection dies in the middle of the copy: everything the finder
    // runs is killed at once, so no clean-up of its own can run either.
    host.tool("head", "/usr/bin/head -c 100000\nkill -9 0\n");
    Result cut = host.morv({"ls", "--ssh", "box", "--install-agent"});
    EXPECT_EQ(cut.code, 1);
    EXPECT_EQ(cut.err.rfind("morv: the copy of the agent to box was cut off", 0), 0u) << cut.err;
    EXPECT_FALSE(file_exists(host.installed()));

    host.tool("head", "");
    Result whole = host.morv({"ls", "--ssh", "box", "--install-agent"});
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(whole.out, "no sessions\n");
    EXPECT_EQ(read_file(host.installed()), read_file(offered_agent()));
}

TEST(InstallAgent, TwoClientsInstallingAtOnceBothGetOneWholeCopy) {
    // The daemon one of them starts waits a moment for the other.
    Host host(2);
    REQUIRE_HOST(host);
    Result results[2];
    {
        std::thread other([&] { results[1] = host.morv({"ls", "--ssh", "box", "--install-agent"}); });
        results[0] = host.morv({"ls", "--ssh", "box", "--install-agent"});
        other.join();
    }
    for (const Result& r : results) {
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "no sessions\n");
    }
    EXPECT_EQ(read_file(host.installed()), read_file(offered_agent()));
    EXPECT_EQ(files_in(host.bin_dir()).size(), 1u) << "no temporary file is left";
}
