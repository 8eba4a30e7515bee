// A throw-away OpenSSH server on 127.0.0.1 for tests that reach the agent the
// way the terminal application does: through a remote-shell connection.
#pragma once

#include <string>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

// Where a server runs: the words that start a program there (another
// network namespace's, say) and the address it listens on.
struct SshPlace {
    std::vector<std::string> launcher;
    std::string address = "127.0.0.1";
};

class SshServer {
public:
    // Makes a host key, a client key and a configuration in a private
    // directory, and starts sshd on a free port. running() tells whether it
    // came up; why_not() says what failed when it did not.
    // session_env: NAME=value entries every session on the server gets, over
    // what sshd sets itself (a private HOME, a PATH with stand-in tools).
    explicit SshServer(std::vector<std::string> session_env = {}, SshPlace place = {});
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool running() const { return port_ > 0; }
    const std::string& why_not() const { return why_not_; }
    int port() const { return port_; }
    const std::string& address() const { return place_.address; }
    // What sshd has logged (a line per accepted connection, among others).
    std::string log() const { return read_file(dir_ / "sshd.log"); }

    // An ssh client that runs remote_command on the server, with the given
    // descriptors as its standard streams (-1: the test's own); options go
    // before the destination, env changes the client's own environment (an
    // agent to forward with -A, say).
    Process ssh(const std::string& remote_command, int stdin_fd, int stdout_fd, int stderr_fd = -1,
                const std::vector<std::string>& options = {}, const std::vector<std::string>& env = {}) const;
    // The options that reach this server, each one word (for a client that
    // passes ssh options through); the destination is address().
    std::vector<std::string> client_options() const;

    // Writes dir/ssh, a client that reaches this server whatever destination
    // it is given, for programs that run "ssh" from PATH.
    void write_client(const std::string& dir) const;

    // How many ssh connections the server has let in so far.
    int accepted() const;

private:
    bool start_on_free_port();

    TempDir dir_;
    Process sshd_;
    int port_ = 0;
    std::string why_not_;
    std::vector<std::string> session_env_;
    SshPlace place_;
};

}  // namespace morv::test
