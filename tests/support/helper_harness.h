// Test harness for the helper: real morv-helper processes in private
// directories with their log in a file, client connections that pass
// descriptors with frames, and programs on real pseudo-terminals started the
// way a terminal application starts them. Everything started here is killed
// and removed by its destructor.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/fd.h"
#include "support/agent_harness.h"

namespace morv::test {

const char* helper_binary();

// A morv-helper whose standard error goes to log_path.
class HelperProcess {
public:
    // Runs morv-helper with exactly these arguments; a launcher such as
    // {"prlimit", "--nofile=16:16"} runs it (and becomes it, by exec).
    HelperProcess(const std::vector<std::string>& args, std::string log_path,
                  const std::vector<std::string>& launcher = {});
    // "--socket socket_path" followed by extra; waits for "listening on" unless told otherwise.
    static HelperProcess serve(const std::string& socket_path, const std::string& log_path,
                               const std::vector<std::string>& extra = {}, bool wait_listening = true);

    pid_t pid() const { return proc_.pid(); }
    bool running() { return proc_.running(); }
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s) { return proc_.wait(timeout); }
    void kill(int sig = 9) { proc_.kill(sig); }

    std::string log() const;
    std::vector<std::string> log_lines() const;
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 10s) const;
    // Open descriptors of the helper process.
    int fd_count() const;

private:
    Process proc_;
    std::string log_path_;
};

// A private directory holding one socket path, its lock and drain files,
// with a helper serving it.
struct HelperFixture {
    TempDir dir;
    std::string socket = dir / "helper.sock";
    std::string log = dir / "helper.log";
    std::optional<HelperProcess> helper;

    HelperFixture() { helper.emplace(HelperProcess::serve(socket, log)); }
    std::string drain(const std::string& id) const { return dir / (id + ".drain"); }
};

struct HelperFrame {
    nlohmann::json json;
    UniqueFd fd;  // the descriptor that came with the frame, if any
};

struct Reclaimed {
    nlohmann::json reply;
    std::string bytes;  // the raw bytes behind the reply
    UniqueFd fd;        // from the descriptor frame
};

class HelperClient {
public:
    explicit HelperClient(const std::string& socket_path);  // fails the test when it cannot connect
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }

    // One frame, with the descriptor on its first byte when fd is not -1.
    void send(const nlohmann::json& j, int fd = -1);
    void send_raw(const std::string& bytes, int fd = -1);
    // As send, for a helper that may already have refused the connection
    // and closed it (its answer can still be read); false when it had.
    bool try_send(const nlohmann::json& j, int fd = -1);
    std::optional<HelperFrame> read(std::chrono::milliseconds timeout = 5s);
    std::string read_bytes(std::size_t n, std::chrono::milliseconds timeout = 10s);
    nlohmann::json request(const nlohmann::json& j, int fd = -1, std::chrono::milliseconds timeout = 5s);
    nlohmann::json hold(const std::string& id, pid_t pid, int fd) {
        return request({{"op", "hold"}, {"id", id}, {"pid", pid}}, fd);
    }
    Reclaimed reclaim(const std::string& id);
    // The "list" entries by id.
    std::map<std::string, nlohmann::json> list();
    // True when the helper closes the connection before the deadline.
    bool wait_closed(std::chrono::milliseconds timeout = 5s);

private:
    bool read_exact(char* buf, std::size_t n, Clock::time_point deadline, UniqueFd* fd);
    bool send_bytes(const std::string& bytes, int fd);
    UniqueFd fd_;
};

// A program on a new pseudo-terminal, in a new session with that terminal as
// its controlling terminal: what a terminal application starts for a pane.
class PtyProgram {
public:
    // raw: no line discipline, so the master yields exactly what the program writes.
    static PtyProgram start(const std::vector<std::string>& argv, bool raw = false);
    PtyProgram(PtyProgram&&) noexcept;
    PtyProgram& operator=(PtyProgram&&) = delete;
    ~PtyProgram();

    pid_t pid() const { return pid_; }
    int master() const { return master_.get(); }
    void close_master() { master_.reset(); }
    // Waits for the program to end and reaps it; the raw wait status.
    std::optional<int> reap(std::chrono::milliseconds timeout = 10s);
    // True while the program has not ended (a zombie has ended).
    bool alive() const;

private:
    PtyProgram() = default;
    UniqueFd master_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Reads a terminal master until its output holds needle; everything read.
std::string read_until(int master, const std::string& needle, std::chrono::milliseconds timeout = 10s);
void write_all(int fd, const std::string& bytes);
// The process is gone or a zombie.
bool process_ended(pid_t pid);
// Open descriptors of this test process.
int own_fd_count();

}  // namespace morv::test
