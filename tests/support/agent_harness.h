// Test harness: real morv-agent processes with private state directories, and
// real socket connections that speak frames with deadlines. Everything started
// here is killed and removed by its destructor.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace morv::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Deadline-bounded wait on a condition, polling every few milliseconds.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s);

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::string& path);  // adopts an existing path (created if missing)
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
// One JSON value a line, as morv's --json output and the record's files have
// them; a line that does not parse is a discarded value.
std::vector<nlohmann::json> json_lines(const std::string& text);
// What keeps the executable at path from being fully static (it names a
// dynamic loader, or needs a shared library), one reason a line; empty when
// it is fully static.
std::string dynamic_parts(const std::string& path);
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
bool file_exists(const std::string& path);
// What a symbolic link points at, or empty.
std::string link_target(const std::string& path);

// The environment a spawned program gets: this process's own (unless clear),
// with each change applied: NAME=value sets, a bare NAME removes.
std::vector<std::string> child_environment(const std::vector<std::string>& changes, bool clear = false);
// NULL-terminated pointers into strings, for exec.
std::vector<char*> exec_vector(const std::vector<std::string>& strings);

// A child process with its pid, killed (SIGKILL) and reaped on destruction
// unless it has been waited for.
class Process {
public:
    Process() = default;
    // argv[0] is searched on PATH; env entries are NAME=value or a bare NAME to
    // remove; clear_env starts from an empty environment.
    static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                         bool clear_env = false, int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1);
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    bool running();
    // Exit status as the shell reports it (128 + signal), or nullopt at the deadline.
    std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
    void kill(int sig = 9);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// A program run to its end: its exit status (nullopt at the deadline) and what
// it wrote to standard output and standard error.
struct Outcome {
    std::optional<int> status;
    std::string out, err;
};
// Runs argv with the given environment changes (or only them, with clear_env).
Outcome run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool clear_env,
                   std::chrono::milliseconds timeout = 10s);

// One received frame: its JSON text parsed, and the raw payload behind data frames.
struct Frame {
    nlohmann::json json;
    std::string text;
    std::string payload;
    std::string op() const { return json.value("op", ""); }
};

class Connection {
public:
    explicit Connection(const std::string& socket_path);  // fails the test when it cannot connect
    explicit Connection(int fd);
    ~Connection();
    Connection(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int fd() const { return fd_; }
    void close();
    void shutdown_write();

    void send_raw(const std::string& bytes);
    void send_text(const std::string& json_text, const std::string& payload = {});
    void send(const nlohmann::json& j, const std::string& payload = {}) { send_text(j.dump(), payload); }
    void send_input(const std::string& bytes) { send({{"op", "input"}, {"n", bytes.size()}}, bytes); }

    // Next frame, or nullopt at the deadline or when the peer closed. A data
    // frame's payload is read with it.
    std::optional<Frame> read(std::chrono::milliseconds timeout = 5s);
    // Reads until a frame with this op arrives; frames before it are kept in skipped().
    Frame expect_op(const std::string& op, std::chrono::milliseconds timeout = 5s);
    // A request's direct reply: hello, attach and the like.
    Frame request(const nlohmann::json& j, std::chrono::milliseconds timeout = 5s);
    Frame hello() { return request({{"op", "hello"}, {"version", 1}}); }
    // Attaches; returns the reply and keeps the state frames before it in skipped().
    Frame attach(const nlohmann::json& j, std::chrono::milliseconds timeout = 5s);
    // True when the daemon closes the connection before the deadline (frames are discarded).
    bool wait_closed(std::chrono::milliseconds timeout = 5s);

    // Output gathered from data frames, by every read of this connection.
    const std::string& output() const { return output_; }
    void clear_output() { output_.clear(); }
    // Reads until the gathered output contains needle.
    bool wait_output(const std::string& needle, std::chrono::milliseconds timeout = 10s);
    std::vector<Frame>& skipped() { return skipped_; }

private:
    bool read_exact(char* buf, std::size_t n, Clock::time_point deadline);
    int fd_ = -1;
    bool eof_ = false;
    std::string output_;
    std::vector<Frame> skipped_;
};

// A morv-agent daemon in the foreground of a private state directory.
class AgentDaemon {
public:
    // Extra environment entries, for example MORV_AGENT_LOG_CAP=1000; the
    // agent executable to run, when not the one built; the words that start
    // it elsewhere (in another network namespace, say).
    explicit AgentDaemon(std::vector<std::string> env = {}, bool start_now = true, std::string binary = {},
                         std::vector<std::string> launcher = {});
    ~AgentDaemon();

    void start();                         // starts and waits for the socket
    void stop();                          // SIGKILL and reap
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    pid_t pid() const { return proc_.pid(); }
    const std::string& state_dir() const { return dir_.path(); }
    std::string socket_path() const { return dir_.path() + "/agent.sock"; }
    std::string sessions_dir() const { return dir_.path() + "/sessions"; }
    const std::vector<std::string>& env() const { return env_; }
    // Environment for other agent modes (relay, api) that should reach this daemon.
    std::vector<std::string> client_env() const;

    Connection connect() const { return Connection(socket_path()); }
    // Connected and greeted.
    Connection greeted() const;

private:
    TempDir dir_;
    std::vector<std::string> env_;
    std::string binary_;
    std::vector<std::string> launcher_;
    Process proc_;
};

// The agent under test: MORV_TEST_AGENT when set (an agent built for another
// processor, say), else the one of this build.
const char* agent_binary();
const char* client_binary();
// morv with args, in daemon d's environment, run to its end (20 s at most).
Outcome run_morv(const AgentDaemon& d, std::vector<std::string> args);
// "PATH=..." with the directory of client_binary() first, so that morv finds
// itself there and names itself "morv" in the commands it prints.
std::string path_with_client();
// The installed user-mode emulator for an executable built for another
// processor (the file's header names it); empty when none is known or
// installed.
std::string emulator_for(const std::string& file);
// The user-mode emulator that runs the agent under test here, or empty when
// the kernel runs it itself (this processor, or a registered binary format).
// Process::spawn puts it in front of agent_binary() on its own, wherever that
// stands in the argument vector.
const std::string& agent_emulator();
// The platform the agent under test is built for, as its version line names
// it ("linux-x86_64", "linux-arm64", "linux-riscv64"), read from its executable's header.
std::string agent_platform();
// Whether word is one of the comma-separated list's.
bool listed(std::string_view list, std::string_view word);
// What the agent under test says it can do (`version --features`, the hello
// reply's "features"): what every agent of this version can, and the
// datagram link ("udp") where its build had libsodium for its processor.
std::vector<std::string> agent_features();
// agent_binary(), with the emulator in front when one is needed, as words
// for a shell command line.
std::string agent_shell_command();
// Skips the test when the agent under test needs the emulator: programs in
// its sessions (which run natively) could not run it, for example.
#define SKIP_UNLESS_AGENT_RUNS_NATIVELY(why)                                                    \
    do {                                                                                        \
        if (!::morv::test::agent_emulator().empty())                                           \
            GTEST_SKIP() << "the agent under test runs under " << ::morv::test::agent_emulator() \
                         << " only: " << (why);                                                 \
    } while (0)
// Test builds of the agent: one reporting a newer version, one that refuses
// every state an upgrade hands it, one that does not name the datagram link.
const char* agent_next_binary();
const char* agent_refusing_binary();
const char* agent_without_datagrams_binary();
// Copies an executable to dir/name with exactly this mode; returns the path.
std::string install_copy(const TempDir& dir, const std::string& from, const std::string& name, mode_t mode = 0755);
// Skips the test when the agent under test is not the one this build made:
// the upgrade tests' other builds (next, refusing) are this build's, and an
// agent for another processor rightly refuses to become one of them.
bool agent_is_this_builds();
#define SKIP_UNLESS_AGENT_IS_THIS_BUILDS(why)                                                           \
    do {                                                                                                \
        if (!::morv::test::agent_is_this_builds())                                                     \
            GTEST_SKIP() << "the agent under test, " << ::morv::test::agent_binary() << ", is not this " \
                         << "build's: " << (why);                                                       \
    } while (0)

// Encodes a frame the way the wire carries it.
std::string encode_frame(const std::string& json_text);

}  // namespace morv::test
