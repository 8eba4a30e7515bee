// The short commands and every error a user can run into, through the real
// relay (and a stand-in for ssh that runs the remote command on this host).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <sys/stat.h>

#include "agent/base/paths.h"
#include "support/agent_harness.h"
#include "support/pty_fixture.h"
#include "support/ssh_fixture.h"

using namespace morv::test;
using nlohmann::json;

namespace {

struct Result {
    std::optional<int> code;
    std::string out, err;
};

Result run_morv(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& binary = client_binary()) {
    TempDir io;
    int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    int err = ::open((io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = Process::spawn(argv, env, false, -1, out, err);
    ::close(out);
    ::close(err);
    Result r;
    r.code = p.wait(20s);
    r.out = read_file(io / "out");
    r.err = read_file(io / "err");
    return r;
}

// Stands in for ssh: records its arguments and runs the remote command with
// this host's shell, as sshd would on the far side.
class FakeSsh {
public:
    FakeSsh() {
        std::filesystem::create_directories(dir_ / "bin");
        write_file(dir_ / "bin/ssh",
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$@\" > \"$FAKE_SSH_LOG\"\n"
                   "if [ \"$FAKE_SSH_FAIL\" = 1 ]; then echo \"ssh: connect to host $3 port 22: Connection refused\" >&2; exit 255; fi\n"
                   "[ \"$1\" = -T ] && [ \"$2\" = -- ] || exit 99\n"
                   "shift 3\n"
                   "exec /bin/sh -c \"$*\"\n",
                   0755);
    }
    std::vector<std::string> env(bool fail = false) const {
        std::string client_dir = client_binary();
        client_dir.erase(client_dir.rfind('/'));
        return {"PATH=" + dir_.path() + "/bin:" + client_dir + ":/usr/bin:/bin", "FAKE_SSH_LOG=" + log(),
                std::string("FAKE_SSH_FAIL=") + (fail ? "1" : "0")};
    }
    std::string log() const { return dir_ / "args"; }

private:
    TempDir dir_;
};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

json list_of(const AgentDaemon& d) {
    Result r = run_morv({"ls", "--json"}, d.client_env());
    EXPECT_EQ(r.code, 0) << r.err;
    return json::parse(r.out, nullptr, false);
}

}  // namespace

TEST(ClientCommands, LsShowsAnAlignedTableAndTheAgentsOwnJsonLabelNamesKillEnds) {
    AgentDaemon daemon;
    Connection owner = daemon.greeted();
    ASSERT_EQ(owner.attach({{"name", "alpha"}, {"new", true}, {"argv", {"/bin/sh"}}}).op(), "ok");
    owner.send_input("sleep 100\n");
    {
        Connection c = daemon.greeted();
        ASSERT_EQ(c.attach({{"name", "beta"}, {"new", true}, {"argv", {"/bin/sh", "-c", "exit 3"}}}).op(), "ok");
        c.expect_op("state");
    }
    ASSERT_TRUE(wait_until([&] {
        json l = list_of(daemon);
        return l.is_array() && l.size() == 2 && l[0].value("busy", false) && l[1].value("exited", false) &&
               !l[1].value("attached", true);
    }, 10s));

    // A label with a terminal control sequence in it must not act on the screen.
    Result lab = run_morv({"label", "alpha", "my\x1b[2Jlabel"}, daemon.client_env());
    ASSERT_EQ(lab.code, 0) << lab.err;

    json direct = daemon.greeted().request({{"op", "list"}}).json["sessions"];
    EXPECT_EQ(list_of(daemon), direct) << "--json passes the agent's array on";
    ASSERT_EQ(direct[0]["label"], "my\x1b[2Jlabel");

    Result ls = run_morv({"ls"}, daemon.client_env());
    ASSERT_EQ(ls.code, 0) << ls.err;
    EXPECT_EQ(ls.out.find('\x1b'), std::string::npos) << ls.out;
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = ls.out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(ls.out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << ls.out;
    std::vector<std::string> headers{"NAME", "LABEL", "PID", "STATE", "ATTACHED", "BUSY", "CWD"};
    std::vector<std::vector<std::string>> rows{
        {"alpha", "my?[2Jlabel", std::to_string(direct[0]["pid"].get<int>()), "running", "yes", "sleep 100",
         direct[0]["cwd"].get<std::string>()},
        {"beta", "-", std::to_string(direct[1]["pid"].get<int>()), "exited 3", "no", "-", "-"}};
    for (std::size_t col = 0; col < headers.size(); ++col) {
        auto x = lines[0].find(headers[col]);
        ASSERT_NE(x, std::string::npos) << lines[0];
        for (std::size_t r = 0; r < rows.size(); ++r)
            EXPECT_EQ(lines[r + 1].compare(x, rows[r][col].size(), rows[r][col]), 0)
                << headers[col] << " of row " << r << ":\n" << ls.out;
    }

    Result k = run_morv({"kill", "beta"}, daemon.client_env());
    EXPECT_EQ(k.code, 0) << k.err;
    json after = list_of(daemon);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["name"], "alpha");
}

TEST(ClientCommands, ErrorsAreOneClearLineAndANonZeroStatus) {
    AgentDaemon daemon;
    Connection owner = daemon.greeted();
    ASSERT_EQ(owner.attach({{"name", "alive"}, {"new", true}, {"argv", {"/bin/sh"}}}).op(), "ok");
    TempDir scratch;
    write_file(scratch / "file", "");
    FakeSsh ssh;
    // A copy of morv with no agent beside it and none on PATH.
    std::string lonely = scratch / "morv";
    std::filesystem::copy_file(client_binary(), lonely);
    ::chmod(lonely.c_str(), 0755);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
        int code;
        std::string binary = client_binary();
    };
    std::vector<Case> cases{
        {"bad name", {"attach", "a b"}, daemon.client_env(), "morv: bad session name: a b", 1},
        {"bad name to kill", {"kill", "../x"}, daemon.client_env(), "morv: bad session name: ../x", 1},
        {"kill of nothing", {"kill", "nope"}, daemon.client_env(), "morv: no such session: nope", 1},
        {"label of nothing", {"label", "nope", "x"}, daemon.client_env(), "morv: no such session: nope", 1},
        {"watch of nothing", {"attach", "--watch", "nope"}, daemon.client_env(), "morv: no such session: nope", 1},
        {"agent path that is not one", {"attach", "--agent", scratch / "missing", "x"}, daemon.client_env(),
         "morv: no agent found: " + scratch / "missing" + " is not an executable file", 1},
        {"no agent anywhere", {"ls"}, with(daemon.client_env(), {"PATH=" + scratch.path()}),
         "morv: no agent found: morv-agent is neither beside morv nor on PATH", 1, lonely},
        {"state directory that cannot be made", {"new", "-d", "x"}, {"MORV_AGENT_DIR=" + scratch / "file/state"},
         "morv: the agent's state directory cannot be used: " + scratch / "file" +
             " is not a directory (set MORV_AGENT_DIR to a directory you may write)",
         1},
        {"no HOME", {"ls"}, {"MORV_AGENT_DIR", "XDG_CACHE_HOME", "HOME"},
         "morv: the agent cannot tell where to keep its state: HOME is not set (set MORV_AGENT_DIR, or HOME", 1},
        {"new of a running session", {"new", "-d", "alive"}, with(daemon.client_env(), {path_with_client()}),
         "morv: session alive already exists: morv attach alive", 1},
        {"new of a running session, morv not on PATH", {"new", "-d", "alive"}, daemon.client_env(),
         "morv: session alive already exists: " + std::string(client_binary()) + " attach alive", 1},
        {"MORV_SSH that cannot be split", {"ls", "--ssh", "far"}, with(ssh.env(), {"MORV_SSH=ssh -o 'Port 22"}),
         "morv: MORV_SSH cannot be read as a command: a ' is not closed: ssh -o 'Port 22", 1},
        {"MORV_SSH that holds nothing", {"ls", "--ssh", "far"}, with(ssh.env(), {"MORV_SSH=  "}),
         "morv: MORV_SSH cannot be read as a command: it holds no command", 1},
        {"MORV_SSH that cannot start", {"ls", "--ssh", "far"},
         with(ssh.env(), {"MORV_SSH=" + scratch / "no-ssh" + " -F /dev/null"}),
         "morv: cannot start ssh: " + scratch / "no-ssh" + ": No such file or directory (the command MORV_SSH names)", 1},
        {"an agent that cannot start", {"ls", "--agent", "/bin"}, daemon.client_env(),
         "morv: no agent found: /bin is not an executable file", 1},
        {"empty detach key", {"attach", "--detach-key=", "x"}, daemon.client_env(), "morv: --detach-key needs a value",
         2},
        {"detach key of two characters", {"hold", "--detach-key", "ab", "x"}, {}, "morv: bad detach key ab", 2},
        {"kill of a name and --ended", {"kill", "--ended", "x"}, daemon.client_env(),
         "morv: kill takes one NAME, or --ended", 2},
        {"kill of nothing named", {"kill"}, daemon.client_env(), "morv: kill takes one NAME, or --ended", 2},
        {"ssh fails", {"ls", "--ssh", "far"}, ssh.env(true),
         "morv: ssh to far failed: ssh: connect to host far port 22: Connection refused", 1},
        {"no agent over ssh", {"ls", "--ssh", "far"}, with(ssh.env(), daemon.client_env()),
         "morv: no agent found on far: ", 1},
        {"destination read as an option", {"ls", "--ssh", "-oProxyCommand=touch " + scratch / "owned"}, ssh.env(),
         "morv: bad ssh destination", 2},
        {"bad detach key", {"attach", "--detach-key", "^^^", "x"}, daemon.client_env(), "morv: bad detach key ^^^", 2},
        {"bad detach key from the environment", {"attach", "x"}, with(daemon.client_env(), {"MORV_DETACH_KEY=^^^"}),
         "morv: bad MORV_DETACH_KEY ^^^", 2},
        {"ssh option that is not one", {"ls", "--ssh", "far", "--ssh-option", "far"}, ssh.env(),
         "morv: an ssh option starts with -", 2},
        {"program without --", {"attach", "x", "/bin/sh"}, daemon.client_env(), "morv: attach takes one NAME", 2},
        {"unknown command", {"frob"}, daemon.client_env(), "morv: unknown command frob", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run_morv(c.args, c.env, c.binary);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        if (c.code == 1) {
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_FALSE(file_exists(scratch / "owned"));
    EXPECT_FALSE(file_exists(scratch / "file/state")) << "no daemon was left behind";
}

// What the commands that only read say where no daemon runs.
struct ReadingCase {
    std::vector<std::string> args;
    std::string out, err;
    int code;
};
const ReadingCase kReadingCases[] = {
    {{"ls"}, "no sessions\n", "", 0},
    {{"ls", "--json"}, "[]\n", "", 0},
    {{"kill", "--ended"}, "", "", 0},
    {{"kill", "x"}, "", "morv: no such session: x\n", 1},
    {{"label", "x", "y"}, "", "morv: no such session: x\n", 1},
    {{"log", "x"}, "", "morv: no such session: x\n", 1},
    {{"capture", "x"}, "", "morv: no such session: x\n", 1},
    {{"events", "x"}, "", "morv: no such session: x\n", 1},
    {{"send", "x", "hi"}, "", "morv: no such session: x\n", 1},
    {{"run", "x", "true"}, "", "morv: no such session: x\n", 1},
    {{"wait", "x", "--idle"}, "", "morv: no such session: x\n", 1},
};

// Only the commands that create sessions start a daemon: the others find
// nothing where none runs, and leave no state directory behind.
TEST(ClientCommands, ReadingCommandsStartNoDaemonWhereNoneRuns) {
    TempDir scratch;
    const std::string dir = scratch / "state";
    const std::vector<std::string> env{"MORV_AGENT_DIR=" + dir};
    for (const ReadingCase& c : kReadingCases) {
        SCOPED_TRACE(c.args[0]);
        Result r = run_morv(c.args, env);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(file_exists(dir)) << "a state directory was made";
    }
}

// The same over ssh: the relay there is asked to start no daemon, and
// makes no state directory (found by morv's finder, or named with --agent).
TEST(ClientCommands, ReadingCommandsOverSshStartNoDaemonThere) {
    TempDir scratch, bin;
    const std::string dir = scratch / "state";
    std::filesystem::create_symlink(agent_binary(), bin / "morv-agent");
    SshServer server({"MORV_AGENT_DIR=" + dir, "PATH=" + bin.path() + ":/usr/bin:/bin"});
    if (!server.running()) GTEST_SKIP() << "sshd cannot be started here: " << server.why_not();
    for (bool finder : {true, false}) {
        std::vector<std::string> where{"--ssh", server.address()};
        if (!finder) where.insert(where.end(), {"--agent", bin / "morv-agent"});
        for (const auto& o : server.client_options()) where.push_back("--ssh-option=" + o);
        for (const ReadingCase& c : kReadingCases) {
            SCOPED_TRACE(c.args[0] + (finder ? " through the finder" : " with --agent"));
            std::vector<std::string> args = c.args;
            args.insert(args.begin() + 1, where.begin(), where.end());
            Result r = run_morv(args, {});
            EXPECT_EQ(r.code, c.code) << r.err;
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(file_exists(dir)) << "a state directory was made there";
        }
    }
}

// A daemon that takes connections and never answers (stopped): every
// command says so within its time and ends, none claims a closed connection.
TEST(ClientCommands, AStoppedDaemonIsSaidNotToAnswer) {
    AgentDaemon daemon;
    Connection owner = daemon.greeted();
    ASSERT_EQ(owner.attach({{"name", "s"}, {"new", true}, {"argv", {"/bin/sh"}}}).op(), "ok");
    ASSERT_EQ(::kill(daemon.pid(), SIGSTOP), 0);
    const std::vector<std::vector<std::string>> commands{
        {"ls"}, {"kill", "s"}, {"label", "s", "x"}, {"log", "s"}, {"capture", "s"}, {"events", "s"},
        {"send", "s", "x"}, {"run", "s", "true"}, {"wait", "s", "--idle"}, {"new", "-d", "t"},
    };
    // All at once: each takes the whole time to find that nothing answers.
    struct Running {
        TempDir io;
        Process p;
    };
    std::vector<std::unique_ptr<Running>> running;
    for (const auto& args : commands) {
        auto r = std::make_unique<Running>();
        int err = ::open((r->io / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<std::string> argv{client_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        r->p = Process::spawn(argv, daemon.client_env(), false, -1, -1, err);
        ::close(err);
        running.push_back(std::move(r));
    }
    PtyProcess attached = PtyProcess::spawn({client_binary(), "attach", "s"}, daemon.client_env());
    for (std::size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i][0]);
        EXPECT_EQ(running[i]->p.wait(30s), 1);
        EXPECT_EQ(read_file(running[i]->io / "err"), "morv: the agent did not answer within 10 s\n");
    }
    EXPECT_EQ(attached.wait(30s), 1);
    EXPECT_NE(attached.screen().find("morv: the agent did not answer within 10 s"), std::string::npos)
        << attached.screen();
    ::kill(daemon.pid(), SIGCONT);
}

TEST(ClientCommands, SshFormRunsTheRemoteAgentAndSaysHowToComeBack) {
    AgentDaemon daemon;
    FakeSsh ssh;
    std::vector<std::string> env = with(ssh.env(), daemon.client_env());

    Result ls = run_morv({"ls", "--ssh", "far", "--agent", agent_binary()}, env);
    ASSERT_EQ(ls.code, 0) << ls.err;
    EXPECT_EQ(ls.out, "no sessions\n");
    std::string quoted = "'" + std::string(agent_binary()) + "' relay";
    // A command that only reads asks the relay to start no daemon there.
    EXPECT_EQ(read_file(ssh.log()), "-T\n--\nfar\n" + quoted + " --no-start\n");

    PtyProcess p = PtyProcess::spawn(
        {client_binary(), "attach", "--ssh", "far", "--agent", agent_binary(), "remote", "--", "/bin/sh"},
        with(env, {"PS1=$ "}));
    ASSERT_TRUE(wait_until([&] {
        p.pump();
        return p.raw() || !p.running();
    })) << p.screen();
    EXPECT_EQ(read_file(ssh.log()), "-T\n--\nfar\n" + quoted + "\n");
    p.type("echo over-$((40+2))\r");
    ASSERT_TRUE(p.wait_for("over-42")) << p.screen();
    p.type("\x1c");
    std::string back = "[detached from remote: morv attach --ssh far --agent " + std::string(agent_binary()) + " remote]";
    ASSERT_TRUE(p.wait_for(back)) << p.screen();
    EXPECT_EQ(p.wait(), 0);
}

// A newer agent installed over the one the local daemon runs: the next morv
// on this host has the daemon become it in place, as a newer relay over ssh
// would, and the command itself goes on as usual.
TEST(ClientCommands, ALocalDaemonWhoseAgentWasReplacedBecomesTheNewerOne) {
    SKIP_UNLESS_AGENT_IS_THIS_BUILDS("it upgrades to this build's test agents");
    TempDir files;
    const std::string agent = install_copy(files, agent_binary(), "morv-agent");
    AgentDaemon daemon({}, true, agent);
    EXPECT_EQ(daemon.greeted().hello().json.value("agent", ""), morv::kAgentVersion);

    // As an installer does it: a new file renamed over the old name.
    const std::string next = install_copy(files, agent_next_binary(), "morv-agent.new");
    ASSERT_EQ(::rename(next.c_str(), agent.c_str()), 0);
    Result r = run_morv({"ls", "--agent", agent}, daemon.client_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "no sessions\n");
    Frame hello = daemon.greeted().hello();
    EXPECT_EQ(hello.json.value("agent", ""), std::string(morv::kAgentVersion) + ".1") << hello.text;
    EXPECT_EQ(hello.json.value("pid", -1), daemon.pid());
}

// Like the agent: an attached morv then keeps little beyond the code it
// runs resident.
TEST(ClientCommands, MorvIsFullyStatic) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer builds link morv dynamically";
#endif
    EXPECT_EQ(dynamic_parts(client_binary()), "");
}

TEST(ClientCommands, VersionAndHelpForEveryCommand) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shows;
    };
    const std::vector<Case> cases{
        {{"--version"}, {"morv 0.5 protocol 2\n"}},
        {{"help"}, {"morv attach", "morv new", "morv ls", "morv kill", "morv label", "--ssh-option", "Ctrl-V Ctrl-\\"}},
        {{"--help"}, {"morv attach"}},
        {{"attach", "--help"}, {"usage: morv attach", "--watch", "--detach-key", "MORV_DETACH_KEY", "Ctrl-V Ctrl-\\"}},
        {{"help", "new"}, {"usage: morv new", "-d, --detached"}},
        {{"ls", "--help"}, {"usage: morv ls", "--json", "--ssh DESTINATION"}},
        {{"kill", "-h"}, {"usage: morv kill"}},
        {{"label", "--help"}, {"usage: morv label"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Result r = run_morv(c.args, {});
        EXPECT_EQ(r.code, 0);
        EXPECT_TRUE(r.err.empty()) << r.err;
        for (const auto& s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
    }
}

TEST(ClientCommands, NewDetachedStartsInMorvsDirectoryAndStaysDetached) {
    AgentDaemon daemon;
    TempDir here;
    Result r = run_morv({"-C", here.path(), client_binary(), "new", "-d", "made", "--", "/bin/sh"}, daemon.client_env(),
                        "env");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    json sessions = list_of(daemon);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]["name"], "made");
    EXPECT_EQ(sessions[0]["cwd"], std::filesystem::canonical(here.path()).string());
    EXPECT_FALSE(sessions[0]["attached"].get<bool>());
}

TEST(ClientCommands, BashCompletesCommandsOptionsAndSessionNames) {
    AgentDaemon daemon;
    Connection owner = daemon.greeted();
    for (const char* name : {"alpha", "beta"})
        ASSERT_EQ(owner.attach({{"name", name}, {"new", true}, {"argv", {"/bin/sh"}}}).op(), "ok");
    struct Case {
        std::string line;  // the words typed so far; the last one is being completed
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a", "attach\n"},
        {"kill ", "alpha\nbeta\n"},
        {"attach b", "beta\n"},
        {"attach --w", "--watch\n"},
        {"kill --e", "--ended\n"},
        {"new -", "--ssh\n--ssh-option\n--agent\n--install-agent\n--help\n-d\n--detached\n--detach-key\n--predict\n"},
        {"attach --predict a", "adaptive\nalways\n"},
        {"help l", "ls\nlabel\nlog\n"},
        {"r", "run\n"},
        {"send a", "alpha\n"},
        {"send --keys alpha Page", "PageUp\nPageDown\n"},
        {"send --keys --ssh-option=-p1 --ag", "--agent\n"},
        {"wait alpha --m", "--match\n"},
        {"run --timeout ", "\n"},  // seconds: nothing to offer
        {"capture --e", "--escapes\n"},
        {"log --s", "--ssh\n--ssh-option\n--since\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::string script = "source '" + std::string(MORV_TEST_SOURCE_DIR) + "/../morv/completion/morv.bash'\n" +
                             "COMP_WORDS=('" + client_binary() + "' " + c.line + (c.line.back() == ' ' ? "''" : "") +
                             ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n_morv\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        Result r = run_morv({"-c", script}, daemon.client_env(), "bash");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

// bash hands the completion the line split at "@", "=" and ":" as well; the
// completion works from the line as typed, asks `ls` of the destination
// given, and offers only what bash is about to replace.
TEST(ClientCommands, BashCompletionSurvivesWordBreaks) {
    TempDir dir;
    // Stands in for morv: `ls` lists its arguments as session names.
    write_file(dir / "morv", "#!/bin/sh\necho NAME\nfor a in \"$@\"; do echo \"$a\"; done\n", 0755);
    write_file(dir / "hosts", "127.0.0.1 lobby.example far.example\n");
    struct Case {
        std::string line;  // typed so far, the cursor at its end
        std::string expected;
    };
    const std::vector<Case> cases{
        {"attach --ssh me@far.example ", "ls\n--ssh\nme@far.example\n"},
        {"kill --ssh=me@far.example --agent=/opt/a ", "ls\n--ssh=me@far.example\n--agent=/opt/a\n"},
        // bash replaces "@f" of "me@f", "f" of "--ssh=f".
        {"attach --ssh me@lo", "@lobby.example\n"},
        {"attach --ssh lo", "lobby.example\n"},
        {"attach --ssh=me@f", "@far.example\n"},
        {"attach --ssh=f", "far.example\n"},
        {"attach --ssh-option=-p2 --ssh h@far.example --ss", "--ssh\n--ssh-option\n"},
        {"ls --ssh=me@far.example --j", "--json\n"},
        {"attach --ssh=me@far.example -", "--ssh\n--ssh-option\n--agent\n--install-agent\n--help\n--watch\n--detach-key\n--history\n--predict\n"},
        {"attach --predict=al", "always\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string line = dir / "morv " + c.line;
        std::string script = "source '" + std::string(MORV_TEST_SOURCE_DIR) + "/../morv/completion/morv.bash'\n" +
                             "COMP_WORDBREAKS=$' \\t\\n\"\\'@><=;|&(:'\nHOSTFILE='" + dir / "hosts" + "'\n" +
                             "COMP_LINE='" + line + "'\nCOMP_POINT=" + std::to_string(line.size()) +
                             "\nread -ra COMP_WORDS <<< \"$COMP_LINE\"\nCOMP_CWORD=${#COMP_WORDS[@]}\n" +
                             "_morv\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
        Result r = run_morv({"-c", script}, {}, "bash");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.expected);
    }
}

// Ended sessions do not pile up: `ls` shows each with its status, and
// `kill --ended` clears them all away, leaving the running ones.
TEST(ClientCommands, KillEndedRemovesEveryEndedSessionAndNothingElse) {
    AgentDaemon daemon;
    Connection owner = daemon.greeted();
    ASSERT_EQ(owner.attach({{"name", "runs"}, {"new", true}, {"argv", {"cat"}}}).op(), "ok");
    for (const char* ended : {"done", "failed"}) {
        Connection c = daemon.greeted();
        std::string script = std::string("exit ") + (ended == std::string("done") ? "0" : "3");
        ASSERT_EQ(c.attach({{"name", ended}, {"new", true}, {"argv", {"/bin/sh", "-c", script}}}).op(), "ok");
        ASSERT_TRUE(wait_until([&] {
            auto f = c.read(100ms);
            return f && f->op() == "state" && f->json.value("exited", false);
        }));
    }
    Result table = run_morv({"ls"}, daemon.client_env());
    EXPECT_NE(table.out.find("exited 3"), std::string::npos) << table.out;
    EXPECT_NE(table.out.find("exited 0"), std::string::npos) << table.out;

    Result r = run_morv({"kill", "--ended"}, daemon.client_env());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    json left = list_of(daemon);
    ASSERT_EQ(left.size(), 1u) << left.dump();
    EXPECT_EQ(left[0]["name"], "runs");
    // Nothing ended: nothing to do.
    EXPECT_EQ(run_morv({"kill", "--ended"}, daemon.client_env()).code, 0);
    EXPECT_EQ(list_of(daemon).size(), 1u);

    // The agent ends a session asked for as ended only if it has.
    Connection c = daemon.greeted();
    EXPECT_EQ(c.request({{"op", "kill"}, {"name", "runs"}, {"ended", true}}).json.value("message", ""),
              "session is still running");
    EXPECT_EQ(list_of(daemon).size(), 1u);
}
