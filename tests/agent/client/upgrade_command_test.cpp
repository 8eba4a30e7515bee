// "morv-agent upgrade [PATH]" and the relay's own upgrade of an older daemon:
// what each prints, and that the relay carries on whatever the daemon says.
#include <array>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "agent/base/paths.h"
#include "support/agent_harness.h"

namespace morv::test {
namespace {

using nlohmann::json;

// Expected messages are built from these two, so the next agent binary must report exactly this
// build's version with ".1" appended: 1.2 would become 1.2.1.
const std::string kOldVersion = kAgentVersion;
const std::string kNextVersion = std::string(kAgentVersion) + ".1";

// A daemon from before live upgrades, at a socket of its own: it greets as
// agent 0.4 and answers every other request "unknown op".
class OldDaemon {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns; until serve() accepts it, it waits in the backlog. The stop pipe
    // must exist by then too, since serve() polls it from its first round.
    OldDaemon() {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // The byte makes the stop pipe readable, which ends serve()'s loop. Descriptors are closed
    // only after the join, so the thread never polls a number that has been closed or reused.
    ~OldDaemon() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {listener_, stop_[0], stop_[1]}) ::close(fd);
    }
    std::string socket_path() const { return dir_ / "agent.sock"; }
    std::vector<std::string> client_env() const { return {"MORV_AGENT_DIR=" + dir_.path()}; }

private:
    // conns and pending run in parallel: slot i of both belongs to p[i + 2], after the stop pipe
    // and the listener. Slots are never removed, only marked -1, so the indexes stay matched.
    void serve() {
        std::vector<int> conns;
        std::vector<std::string> pending;
        while (true) {
            std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            // poll() skips a negative descriptor and reports no events for it, so a closed
            // connection can keep its slot.
            for (int fd : conns) p.push_back({fd, fd >= 0 ? short(POLLIN) : short(0), 0});
            // Ten seconds without any event also end the loop, so the thread cannot outlive a
            // stuck test for long.
            if (::poll(p.data(), p.size(), 10000) <= 0 || p[0].revents) break;
            if (p[1].revents) {
                conns.push_back(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
                pending.emplace_back();
            }
            // The bound is p.size(), not conns.size(): a connection accepted in this round has no
            // pollfd yet. With one old and one new connection p holds three entries, so only slot
            // 0 is looked at and the new one waits for the next poll.
            for (std::size_t i = 0; i + 2 < p.size(); ++i) {
                if (!p[i + 2].revents) continue;
                char buf[4096];
                ssize_t n = ::read(conns[i], buf, sizeof buf);
                if (n <= 0) {
                    // Gone: closed here too, so a relay waiting for the end sees it.
                    ::close(conns[i]);
                    conns[i] = -1;
                    continue;
                }
                // A read may end inside a frame or bring several, so bytes are collected per
                // connection and only whole frames are taken off the front.
                pending[i].append(buf, static_cast<std::size_t>(n));
                while (pending[i].size() >= 4) {
                    auto* b = reinterpret_cast<const unsigned char*>(pending[i].data());
                    // The length is four bytes, most significant first: 0, 0, 1, 2 gives 258. The
                    // bytes are read as unsigned, or one above 127 would be sign-extended and
                    // spoil the sum.
                    std::size_t len =
                        (std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
                    if (pending[i].size() < 4 + len) break;
                    // With exceptions turned off, malformed text gives a discarded value that is
                    // no object, so it gets the "unknown op" reply.
                    json req = json::parse(pending[i].substr(4, len), nullptr, false);
                    pending[i].erase(0, 4 + len);
                    std::string reply = req.is_object() && req.value("op", "") == "hello"
                                            ? R"({"op":"ok","version":2,"agent":"0.4","platform":"linux-x","pid":1})"
                                            : R"({"op":"error","message":"unknown op"})";
                    std::string frame = encode_frame(reply);
                    (void)!::write(conns[i], frame.data(), frame.size());
                }
            }
        }
        for (int fd : conns) {
            if (fd >= 0) ::close(fd);
        }
    }

    TempDir dir_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

struct CommandRun {
    // An empty status equals no number, so a run that yields none fails the comparison instead of
    // passing for 0.
    std::optional<int> status;
    std::string out, err;
};

// Output goes to files rather than pipes, so the command cannot block on a full pipe while this
// function only waits for it. The files are read after the wait and before the temporary directory
// goes.
CommandRun run_agent(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    TempDir d;
    int out = ::open((d / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err = ::open((d / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Process p = Process::spawn(argv, env, false, -1, out, err);
    ::close(out);
    ::close(err);
    CommandRun r;
    r.status = p.wait(60s);
    r.out = read_file(d / "out");
    r.err = read_file(d / "err");
    return r;
}

// The cases share one daemon and depend on their order: the refusal leaves it at the old version,
// the second case moves it to the next one, and the third brings it back.
TEST(UpgradeCommand, PrintsWhatHappenedInOneLine) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    TempDir files;
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent-next");
    struct Case {
        std::string what;
        std::function<std::vector<std::string>()> argv;
        int status;
        // Functions, because the expected text holds the daemon's pid and the daemon starts only
        // after the table is built.
        std::function<std::string(pid_t)> out, err;
    };
    auto none = [](pid_t) { return std::string(); };
    const std::vector<Case> cases = {
        {"refused: the reason, and the old version stays",
         [&] { return std::vector<std::string>{agent_binary(), "upgrade", files / "absent"}; }, 1, none,
         [&](pid_t pid) {
             return "morv-agent: daemon " + std::to_string(pid) + " stays at " + kOldVersion + ": cannot open " +
                    (files / "absent") + ": No such file or directory\n";
         }},
        {"a relative path names a file where the command runs",
         [&] { return std::vector<std::string>{"sh", "-c", "cd " + files.path() + " && exec " + agent_binary() +
                                                                  " upgrade morv-agent-next"}; },
         0,
         [&](pid_t pid) {
             // The shell changes directory and then becomes the command, so the bare file name
             // must be resolved against the command's directory, not the daemon's.
             return "morv-agent: daemon " + std::to_string(pid) + " upgraded from " + kOldVersion + " to " +
                    kNextVersion + "\n";
         },
         none},
        {"without a path, the agent running the command",
         [&] { return std::vector<std::string>{agent_binary(), "upgrade"}; }, 0,
         [&](pid_t pid) {
             // This goes from the newer version to the older: the explicit command, unlike a
             // relay, may downgrade.
             return "morv-agent: daemon " + std::to_string(pid) + " upgraded from " + kNextVersion + " to " +
                    kOldVersion + "\n";
         },
         none},
    };
    AgentDaemon daemon;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CommandRun r = run_agent(c.argv(), daemon.client_env());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out(daemon.pid()));
        EXPECT_EQ(r.err, c.err(daemon.pid()));
    }
}

TEST(UpgradeCommand, NoDaemonOrOneFromBeforeLiveUpgrades) {
    TempDir empty;
    CommandRun r = run_agent({agent_binary(), "upgrade"}, {"MORV_AGENT_DIR=" + empty.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morv-agent: no daemon is running\n");
    // Asking for an upgrade must not start a daemon, as a relay would.
    EXPECT_FALSE(file_exists(empty / "agent.sock"));

    OldDaemon old;
    r = run_agent({agent_binary(), "upgrade"}, old.client_env());
    EXPECT_EQ(r.status, 1);
    // The pid 1 and the version 0.4 are those in OldDaemon's hello reply.
    EXPECT_EQ(r.err, "morv-agent: daemon 1 runs agent 0.4, which cannot upgrade in place\n");
    EXPECT_EQ(r.out, "");
}

// A relay on a socket pair, its standard error in a file.
struct LocalRelay {
    TempDir dir;
    std::array<int, 2> ends{-1, -1};
    // Empty until the constructor has made the socket pair that it reads from.
    std::optional<Connection> link;
    Process relay;

    // One end serves as both standard input and output of the relay. The test's own copy of that
    // end is closed after the spawn, or link would never see the end of the stream once the relay
    // exits.
    LocalRelay(const std::string& agent, const std::vector<std::string>& env) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()), 0);
        int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        relay = Process::spawn({agent, "relay"}, env, false, ends[1], ends[1], err);
        ::close(err);
        ::close(ends[1]);
        link.emplace(ends[0]);
    }
    std::string err() { return read_file(dir / "err"); }
    // Closing only the write side gives the relay its end of input while replies can still arrive.
    // Call this before err(), so that the relay has ended and its error file is complete.
    void finish() {
        link->shutdown_write();
        EXPECT_TRUE(link->wait_closed(30s));
        EXPECT_EQ(relay.wait(30s), 0);
    }
};

TEST(RelayUpgrade, OnlyANewerRelayUpgradesAndEveryRelayCarriesOn) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    TempDir files;
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent-next");
    // Mode 0775 lets the group write to the file, which is the reason the daemon gives for
    // refusing it in the last case.
    const std::string writable = install_copy(files, agent_next_binary(), "writable", 0775);
    struct Case {
        std::string what;
        std::string relay;
        bool daemon_runs_next;  // the daemon has been upgraded before the relay comes
        std::string serving;    // the version the application's hello then reports
        std::string err;
    };
    const std::vector<Case> cases = {
        {"same version: nothing to do", agent_binary(), false, kOldVersion, ""},
        {"older relay: no downgrade", agent_binary(), true, kNextVersion, ""},
        {"newer relay: the daemon becomes it", next, false, kNextVersion, ""},
        {"newer relay the daemon will not run: one line, and on", writable, false, kOldVersion,
         "morv-agent: the daemon stays at " + kOldVersion + ": " + writable + " can be written by other users\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh daemon, since an upgrade would otherwise carry over into the next
        // one.
        AgentDaemon daemon;
        if (c.daemon_runs_next) {
            // The daemon is moved to the next version first, which makes the ordinary agent binary
            // the older relay.
            Connection asker = daemon.greeted();
            ASSERT_EQ(asker.request({{"op", "upgrade"}, {"path", next}}, 30s).op(), "ok");
        }
        LocalRelay r(c.relay, daemon.client_env());
        Frame hello = r.link->request({{"op", "hello"}, {"version", 2}}, 30s);
        EXPECT_EQ(hello.json.value("agent", ""), c.serving) << hello.text;
        // The same pid before and after shows that the upgrade happened in place and no second
        // daemon took over.
        EXPECT_EQ(hello.json.value("pid", -1), daemon.pid());
        Frame listed = r.link->request({{"op", "list"}});
        EXPECT_TRUE(listed.json.contains("sessions")) << listed.text;
        r.finish();
        EXPECT_EQ(r.err(), c.err);
    }
}

// The upgrade command reports such a daemon as an error, but a relay must stay silent and pass the
// application's requests on.
TEST(RelayUpgrade, ADaemonFromBeforeLiveUpgradesIsLeftAsItIs) {
    OldDaemon old;
    LocalRelay r(agent_binary(), old.client_env());
    Frame hello = r.link->request({{"op", "hello"}, {"version", 2}}, 30s);
    EXPECT_EQ(hello.json.value("agent", ""), "0.4") << hello.text;
    r.finish();
    EXPECT_EQ(r.err(), "");
}

}  // namespace
}  // namespace morv::test
