/*
 * Runs a private sshd for a test and builds the ssh commands that log in to it. The constructor
 * makes the keys, then tries up to three ports, each with a fresh configuration and log, until one
 * server is confirmed to listen. The port is stored only then, and a stored port is what counts as
 * running, so callers check that before they use a client. The log file is shared state: start-up
 * looks in it for the listening line, and the count of accepted logins is taken from it later.
 */
#include "support/ssh_fixture.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace morv::test {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// Binds to port 0, which makes the kernel pick an unused port, and reads the choice back with
// getsockname. The socket is closed before returning, so the port is only a candidate and not
// reserved. Returns -1 on failure.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool accepts_on(const std::string& address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Scans the numeric entries of /proc for a process whose parent is the given one. From a line like
// "PPid:\t1234", substr(5) leaves "\t1234", and stol skips the tab. A process that ends during the
// scan yields no lines and is passed over.
bool has_children(pid_t parent) {
    DIR* d = ::opendir("/proc");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream status(std::string("/proc/") + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                if (std::stol(line.substr(5)) == parent) found = true;
                break;
            }
        }
        if (found) break;
    }
    ::closedir(d);
    return found;
}

bool keygen(const std::string& path, std::string& why) {
    Process p = Process::spawn({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "morv-test", "-f", path});
    auto st = p.wait(30s);
    if (st != 0) {
        why = "ssh-keygen failed for " + path;
        return false;
    }
    return true;
}

}  // namespace

SshServer::SshServer(std::vector<std::string> session_env, SshPlace place)
    : session_env_(std::move(session_env)), place_(std::move(place)) {
    if (::access(kSshd, X_OK) != 0) {
        why_not_ = std::string(kSshd) + " is not installed";
        return;
    }
    // Run as root, sshd insists on its privilege separation directory.
    if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
        why_not_ = std::string("cannot create /run/sshd: ") + std::strerror(errno);
        return;
    }
    if (!keygen(dir_ / "host_key", why_not_) || !keygen(dir_ / "client_key", why_not_)) return;
    // ssh-keygen put the public half in client_key.pub; listing it here is what lets client_key
    // log in.
    write_file(dir_ / "authorized_keys", read_file(dir_ / "client_key.pub"), 0600);
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) {
        if (start_on_free_port()) return;
    }
}

bool SshServer::start_on_free_port() {
    int port = free_loopback_port();
    if (port <= 0) {
        why_not_ = "no free loopback port";
        return false;
    }
    std::ostringstream conf;
    // StrictModes no stops sshd from refusing authorized_keys because of the ownership or modes of
    // the directories above it.
    conf << "Port " << port << "\n"
         << "ListenAddress " << place_.address << "\n"
         << "HostKey " << (dir_ / "host_key") << "\n"
         << "AuthorizedKeysFile " << (dir_ / "authorized_keys") << "\n"
         << "StrictModes no\n"
         << "UsePAM no\n"
         << "PidFile none\n"
         << "PermitRootLogin yes\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "X11Forwarding no\n";
    // Only the first SetEnv line counts: every entry goes on it.
    if (!session_env_.empty()) {
        conf << "SetEnv";
        // The quotes keep a value with spaces in one piece: A=1 and B=x y become SetEnv "A=1" "B=x
        // y".
        for (const std::string& e : session_env_) conf << " \"" << e << "\"";
        conf << "\n";
    }
    write_file(dir_ / "sshd_config", conf.str(), 0600);
    int log = ::open((dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = place_.launcher;
    // -D keeps sshd in the foreground, so it does not detach from the process started here, and -e
    // sends its messages to stderr, which is the log file.
    argv.insert(argv.end(), {kSshd, "-f", dir_ / "sshd_config", "-D", "-e"});
    sshd_ = Process::spawn(argv, {}, false, -1, -1, log);
    if (log >= 0) ::close(log);
    // The port was free a moment ago, but a parallel test may take it first:
    // then this sshd fails to bind and leaves, while a probe of the port
    // reaches the other test's server. Only sshd's own word that it listens
    // tells that the server on the port is this one.
    const std::string listening = "Server listening on " + place_.address + " port " + std::to_string(port) + ".";
    // Also stops when sshd exits, so a lost port does not cost the full 30 seconds. That is why
    // running() is asked again below.
    bool up = wait_until([&] {
        return !sshd_.running() || read_file(dir_ / "sshd.log").find(listening) != std::string::npos;
    }, 30s);
    if (up && sshd_.running() && accepts_on(place_.address, port)) {
        port_ = port;
        return true;
    }
    why_not_ = "sshd did not come up: " + read_file(dir_ / "sshd.log");
    sshd_.kill();
    sshd_.wait();
    return false;
}

SshServer::~SshServer() {
    // The per-connection servers end once their clients have gone; ending the
    // listener only after them leaves nothing behind.
    if (running()) wait_until([&] { return !has_children(sshd_.pid()); }, 10s);
}

Process SshServer::ssh(const std::string& remote_command, int stdin_fd, int stdout_fd, int stderr_fd,
                       const std::vector<std::string>& options, const std::vector<std::string>& env) const {
    // With -F /dev/null the user's own ssh configuration has no effect, and BatchMode makes a
    // failed login an error instead of a prompt.
    std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-T", "-i", dir_ / "client_key", "-o", "IdentitiesOnly=yes",
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                     "BatchMode=yes", "-o", "LogLevel=ERROR", "-p", std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(place_.address);
    argv.push_back(remote_command);
    return Process::spawn(argv, env, false, stdin_fd, stdout_fd, stderr_fd);
}

void SshServer::write_client(const std::string& dir) const {
    // The absolute path keeps the script from finding itself when its directory is on PATH. ssh
    // uses the first Hostname it is given, so this one beats whatever destination follows in "$@".
    std::string script = "#!/bin/sh\nexec /usr/bin/ssh -oHostname=" + place_.address;
    for (const std::string& o : client_options()) script += " '" + o + "'";
    write_file(dir + "/ssh", script + " \"$@\"\n", 0755);
}

int SshServer::accepted() const {
    const std::string log = read_file(dir_ / "sshd.log");
    int n = 0;
    // Counts successful logins, including those already closed. The start-up probe only connects
    // and never authenticates, so it adds nothing.
    for (std::size_t at = log.find("Accepted "); at != std::string::npos; at = log.find("Accepted ", at + 1)) ++n;
    return n;
}

std::vector<std::string> SshServer::client_options() const {
    return {"-F/dev/null",
            "-i" + dir_ / "client_key",
            "-oIdentitiesOnly=yes",
            "-oStrictHostKeyChecking=no",
            "-oUserKnownHostsFile=/dev/null",
            "-oBatchMode=yes",
            "-oLogLevel=ERROR",
            "-p" + std::to_string(port_)};
}

}  // namespace morv::test
