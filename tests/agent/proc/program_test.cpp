// Program descriptions of real process trees: scripts, launchers, deleted
// executables, long and odd command lines, and the limits of the chain.
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "agent/proc/program.h"
#include "support/agent_harness.h"

using namespace morv::test;
using morv::ChildLookup;
using nlohmann::json;

namespace {

// Started with MORV_HOLD set, this test binary only waits to be looked at, so
// that a test can give a process any command line it likes.
[[maybe_unused]] const bool kHolder = [] {
    // This runs while globals are initialised, before main, so no test starts and the odd command
    // line is not parsed as test options. pause returns after a handled signal, hence the loop.
    if (std::getenv("MORV_HOLD")) {
        for (;;) ::pause();
    }
    return false;
}();

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }
std::string self_name() { return std::filesystem::path(self_exe()).filename().string(); }

// Gives the raw text, for checks on the exact bytes that parsing would hide.
std::string describe(pid_t pid, ChildLookup lookup = ChildLookup::ChildrenFile) {
    morv::FixedText<morv::kProgramText> out;
    describe_program(pid, out, lookup);
    return std::string(out.view());
}

// Parsing without exceptions gives a discarded value for bad text, which is recorded as a failure.
// As the tests also poll through this function, every state in between has to be a valid array
// too.
json described(pid_t pid, ChildLookup lookup = ChildLookup::ChildrenFile) {
    std::string text = describe(pid, lookup);
    json j = json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    EXPECT_TRUE(j.is_array()) << text;
    return j;
}

// Gives an empty name when the link cannot be read, as for a process that has gone, so that
// callers can poll without catching exceptions. The " (deleted)" that the kernel adds for a
// removed file stays in the name.
std::string exe_name(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : target.filename().string();
}

// A process tree in its own session, killed as a whole when done.
struct Tree {
    Process root;
    explicit Tree(std::vector<std::string> argv, std::vector<std::string> env = {}, int out = -1) {
        // setsid execs in place when it does not lead a process group, so the pid of root is at
        // once the program, its session and its process group.
        argv.insert(argv.begin(), "setsid");
        root = Process::spawn(argv, env, false, -1, out);
    }
    ~Tree() {
        // The minus sends the signal to the whole group. The check matters: 0 would hit the test's
        // own group, and -1 would turn into pid 1.
        if (root.pid() > 0) ::kill(-root.pid(), SIGKILL);
    }
    pid_t pid() const { return root.pid(); }
};

// The holder under the given argv[0] and arguments.
Tree hold(const std::string& argv0, const std::vector<std::string>& args) {
    // bash takes argv0 as $0 and the rest as $@, so exec -a starts this binary under the wanted
    // name. For hold("A=1", {"x"}) the process ends up with the arguments "A=1" and "x".
    std::vector<std::string> argv{"bash", "-c", "exec -a \"$0\" \"$@\"", argv0, self_exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The Tree is built directly in the caller's variable. A temporary destroyed on the way would
    // kill the group at once.
    return Tree(argv, {"MORV_HOLD=1"});
}

// Whether a process of this command name runs in the session sid.
bool in_session(pid_t sid, const std::string& comm) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        const pid_t pid = std::stoi(name);
        // The comm file ends in a newline, so one is added to the name. For a process that has
        // just ended getsid gives -1, which does not match.
        if (::getsid(pid) == sid && read_file("/proc/" + name + "/comm") == comm + "\n") return true;
    }
    return false;
}

// The holder has replaced the forked copy of this binary and bash before it.
bool holding(pid_t pid, const std::string& argv0) {
    // Arguments in cmdline end in a zero byte. Comparing it too makes the whole argv[0] count, so
    // "hold" does not match "holder", and an empty name can be checked as well.
    return exe_name(pid) == self_name() &&
           read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with(argv0 + '\0');
}

// Lines a tree writes to its standard output, until count have come.
std::vector<std::string> read_lines(int fd, std::size_t count) {
    // A read may stop in the middle of a line, so the rest waits in pending: "12 1\n13" followed
    // by " 2\n" gives "12 1" and "13 2". The result is shorter than count if the stream ends or
    // fails, and may be longer if the last read brought extra lines.
    std::vector<std::string> lines;
    std::string pending;
    char buf[4096];
    while (lines.size() < count) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
            lines.push_back(pending.substr(0, nl));
    }
    return lines;
}

// Tests that loop over both ways of finding children expect the same description from each.
const ChildLookup kLookups[] = {ChildLookup::ChildrenFile, ChildLookup::ProcScan};

}  // namespace

TEST(DescribeProgram, ScriptAndTheProgramItRunsInChainOrder) {
    TempDir dir;
    const std::string script = dir / "build.sh";
    // The ":" leaves bash something to do after sleep, so it stays in the chain as the parent.
    write_file(script, "sleep 1000\n:\n", 0755);
    Tree tree({"bash", script});
    const json want = json::parse(R"([{"exe":"bash","argv":["bash",")" + script +
                                  R"("]},{"exe":"sleep","argv":["sleep","1000"]}])");
    for (ChildLookup lookup : kLookups) {
        SCOPED_TRACE(static_cast<int>(lookup));
        // Polled because the tree passes through other states first, such as bash alone or a
        // forked bash that has not become sleep yet.
        ASSERT_TRUE(wait_until([&] { return described(tree.pid(), lookup) == want; })) << describe(tree.pid(), lookup);
        EXPECT_EQ(describe(tree.pid(), lookup).find(' '), std::string::npos) << "no white space outside strings";
    }
}

TEST(DescribeProgram, SixDeepChainIsDescribedByItsFirstFive) {
    TempDir dir;
    const std::string script = dir / "level.sh";
    // Each level starts the next with a number one lower, and level 1 starts sleep. From "5" that
    // makes five bash processes and sleep as the sixth.
    write_file(script, "if [ \"$1\" -gt 1 ]; then bash \"$0\" $(($1 - 1)); else sleep 1000; fi\n:\n", 0755);
    Tree tree({"bash", script, "5"});
    json want = json::array();
    for (int level = 5; level >= 1; --level)
        want.push_back({{"exe", "bash"}, {"argv", {"bash", script, std::to_string(level)}}});
    for (ChildLookup lookup : kLookups) {
        SCOPED_TRACE(static_cast<int>(lookup));
        // The sixth, sleep, must be there before the missing element means anything.
        ASSERT_TRUE(wait_until([&] { return in_session(tree.pid(), "sleep"); }));
        EXPECT_EQ(described(tree.pid(), lookup), want) << describe(tree.pid(), lookup);
    }
}

TEST(DescribeProgram, FollowsTheChildWithTheHighestPid) {
    struct Case {
        const char* what;
        int children;
    };
    // Two children, and enough that their list no longer fits one read.
    for (Case c : {Case{"two", 2}, Case{"two hundred", 200}}) {
        SCOPED_TRACE(c.what);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        // Each child reports its pid and its own sleep time, such as "4711 100002". The times
        // differ, so the argument shows which child was followed.
        Tree tree({"bash", "-c",
                   "for i in $(seq " + std::to_string(c.children) +
                       "); do sleep $((100000 + i)) & echo \"$! $((100000 + i))\"; done; wait"},
                  {}, out[1]);
        ::close(out[1]);
        // The test's own write end is closed by now, so if the whole tree dies early the read
        // meets the end of the stream instead of blocking.
        auto lines = read_lines(out[0], static_cast<std::size_t>(c.children));
        ::close(out[0]);
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.children));
        // The highest pid is searched for rather than taken from the last line, since pids can
        // wrap around and a later child may have a lower one.
        long best = 0;
        std::string best_arg;
        for (const std::string& line : lines) {
            // std::stol stops at the blank, so "4711 100002" gives 4711; the part behind the blank
            // is the argument.
            long pid = std::stol(line);
            if (pid > best) {
                best = pid;
                best_arg = line.substr(line.find(' ') + 1);
            }
        }
        for (ChildLookup lookup : kLookups) {
            SCOPED_TRACE(static_cast<int>(lookup));
            // A fresh child is still a copy of bash until it execs sleep, so the expected pair may
            // take a moment to appear.
            ASSERT_TRUE(wait_until([&] {
                json j = described(tree.pid(), lookup);
                return j.size() == 2 && j[1]["argv"] == json{"sleep", best_arg};
            })) << describe(tree.pid(), lookup);
        }
    }
}

TEST(DescribeProgram, ExecutableNamedByTheBaseNameOfItsPath) {
    struct Case {
        const char* file;
        bool deleted;
    };
    // The names hold quotes, backslashes and blanks, which must survive the JSON, and two of the
    // files are removed while they run.
    for (Case c : {Case{"napper", true}, Case{"na\"p\\er z", false}, Case{"gone \"nap\\", true}}) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const std::string exe = dir / c.file;
        std::filesystem::copy_file("/bin/sleep", exe);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        Tree tree({exe, "1000"});
        // The executable link changes a moment before the new command line is there.
        ASSERT_TRUE(wait_until([&] {
            return exe_name(tree.pid()).starts_with(c.file) &&
                   read_file("/proc/" + std::to_string(tree.pid()) + "/cmdline").starts_with(exe);
        }));
        if (c.deleted) {
            std::filesystem::remove(exe);
            ASSERT_TRUE(wait_until([&] { return exe_name(tree.pid()).ends_with(" (deleted)"); }));
        }
        // The deletion mark must be gone from exe, while argv keeps the full path it was started
        // with. The extra parentheses keep the macro from splitting the braces at their commas.
        EXPECT_EQ(described(tree.pid()), (json{{{"exe", c.file}, {"argv", {exe, "1000"}}}}));
    }
}

TEST(DescribeProgram, ArgumentRules) {
    const std::string x300(300, 'x'), quotes96(96, '"'), ctl96(96, '\x01');
    struct Case {
        const char* what;
        std::string argv0;
        std::vector<std::string> args;
        std::vector<std::string> want;
    };
    // A control byte escapes to six characters, so the 34 that remain take 204 and a 35th would
    // make 210. The 96 quotes take 192 and fit whole. In the case with X=1 and Y=2 the five kept
    // are hold, a, b, c and d, so e is the one left out.
    const Case cases[] = {
        {"launcher assignments are dropped", "env", {"FOO=bar", "make"}, {"env", "make"}},
        {"a first argument with = stays", "A=1", {"FOO=bar", "x"}, {"A=1", "x"}},
        {"an empty first argument stays", "", {"a"}, {"", "a"}},
        {"eight arguments keep five", "hold", {"a", "b", "c", "d", "e", "f", "g"}, {"hold", "a", "b", "c", "d"}},
        {"skipped ones do not count", "hold", {"X=1", "a", "Y=2", "b", "c", "d", "e"}, {"hold", "a", "b", "c", "d"}},
        {"300 bytes are cut to 96", "hold", {x300}, {"hold", x300.substr(0, 96)}},
        {"96 quotes escape within the limit", "hold", {quotes96}, {"hold", quotes96}},
        {"escapes are never split at the limit", "hold", {ctl96}, {"hold", std::string(34, '\x01')}},
        {"quotes, backslashes and control bytes",
         "hold",
         {"a\"b", "c\\d", "e\nf\tg", "\x07\x1f\x7f"},
         {"hold", "a\"b", "c\\d", "e\nf\tg", "\x07\x1f\x7f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree = hold(c.argv0, c.args);
        ASSERT_TRUE(wait_until([&] { return holding(tree.pid(), c.argv0); }));
        json j = described(tree.pid());
        // The holder has no children, so its chain is a single element.
        ASSERT_EQ(j.size(), 1u) << describe(tree.pid());
        EXPECT_EQ(j[0]["exe"], self_name());
        EXPECT_EQ(j[0]["argv"], json(c.want));
    }
}

TEST(DescribeProgram, ControlBytesAreWrittenAsEscapes) {
    Tree tree = hold("hold", {"\x01\"\\"});
    ASSERT_TRUE(wait_until([&] { return holding(tree.pid(), "hold"); }));
    // Checked on the raw text, since parsing would turn the escapes back into bytes.
    EXPECT_NE(describe(tree.pid()).find(R"("\u0001\"\\")"), std::string::npos) << describe(tree.pid());
}

TEST(DescribeProgram, ElementTooLongToFit) {
    // Five arguments of control bytes escape to more than one element may hold.
    const std::string ctl = std::string(96, '\x01');
    // The name given to exec -a is the fifth argument. At 34 control bytes of six characters each,
    // the five come to 1020 characters before quotes and commas.
    const std::string run = "\"$HOLDER\" '" + ctl + "' '" + ctl + "' '" + ctl + "' '" + ctl + "'";
    TempDir dir;
    struct Case {
        const char* what;
        std::string script;
        bool first;
    };
    // In the first script exec turns the described process itself into the holder, so nothing is
    // left to describe. In the second the parentheses put it into a child, and the chain ends
    // after bash, whose own element still fits.
    const Case cases[] = {
        {"as the first element", "exec -a '" + ctl + "' " + run + "\n", true},
        {"later in the chain", "(exec -a '" + ctl + "' " + run + ")\n:\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = dir / "long.sh";
        write_file(script, c.script, 0755);
        Tree tree({"bash", script}, {"MORV_HOLD=1", "HOLDER=" + self_exe()});
        if (c.first) {
            ASSERT_TRUE(wait_until([&] { return holding(tree.pid(), ctl); }));
            EXPECT_EQ(describe(tree.pid()), "[]");
        } else {
            const std::string children =
                "/proc/" + std::to_string(tree.pid()) + "/task/" + std::to_string(tree.pid()) + "/children";
            ASSERT_TRUE(wait_until([&] {
                std::string list = read_file(children);
                // The list is empty until bash has forked, and std::stoi would throw on it, so the
                // emptiness check comes first.
                return !list.empty() && holding(std::stoi(list), ctl);
            }));
            EXPECT_EQ(described(tree.pid()), (json{{{"exe", "bash"}, {"argv", {"bash", script}}}}));
        }
    }
}

TEST(DescribeProgram, ProcessesWithoutAnExecutableOrAnEntry) {
    // A zombie keeps its command name but has lost its executable and arguments.
    Process zombie = Process::spawn({"true"});
    const std::string stat = "/proc/" + std::to_string(zombie.pid()) + "/stat";
    ASSERT_TRUE(wait_until([&] { return read_file(stat).find(") Z ") != std::string::npos; }));
    for (ChildLookup lookup : kLookups)
        EXPECT_EQ(describe(zombie.pid(), lookup), R"([{"exe":"true","argv":[]}])");

    // Waiting reaps the zombie and removes its /proc entry, so the same pid now gives an empty
    // array.
    ASSERT_EQ(zombie.wait(), 0);
    EXPECT_EQ(describe(zombie.pid()), "[]");
}
