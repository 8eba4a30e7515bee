#include "support/agent_harness.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

extern char** environ;

namespace morv::test {

namespace fs = std::filesystem;

const char* agent_binary() {
    static const std::string path = [] {
        const char* chosen = std::getenv("MORV_TEST_AGENT");
        return std::string(chosen && *chosen ? chosen : MORV_AGENT_BIN);
    }();
    return path.c_str();
}

const char* client_binary() { return MORV_CLIENT_BIN; }

bool agent_is_this_builds() { return std::string(agent_binary()) == MORV_AGENT_BIN; }
const char* agent_next_binary() { return MORV_AGENT_NEXT_BIN; }
const char* agent_refusing_binary() { return MORV_AGENT_REFUSING_BIN; }
const char* agent_without_datagrams_binary() { return MORV_AGENT_WITHOUT_DATAGRAMS_BIN; }

std::string install_copy(const TempDir& dir, const std::string& from, const std::string& name, mode_t mode) {
    std::string to = dir / name;
    write_file(to, read_file(from), 0600);
    if (::chmod(to.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + to);
    return to;
}

namespace {

// The processor an ELF file is built for, EM_NONE when it is no ELF file.
unsigned elf_machine(const std::string& path) {
    std::string head = read_file(path).substr(0, sizeof(Elf64_Ehdr));
    if (head.size() < sizeof(Elf64_Ehdr) || head.compare(0, SELFMAG, ELFMAG) != 0) return EM_NONE;
    Elf64_Ehdr eh;
    std::memcpy(&eh, head.data(), sizeof eh);
    return eh.e_machine;
}

std::string emulator_name(unsigned machine) {
    switch (machine) {
        case EM_AARCH64: return "qemu-aarch64-static";
        case EM_RISCV: return "qemu-riscv64-static";
        case EM_X86_64: return "qemu-x86_64-static";
        default: return {};
    }
}

std::string find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

}  // namespace

std::string emulator_for(const std::string& file) {
    std::string name = emulator_name(elf_machine(file));
    return name.empty() ? std::string() : find_on_path(name);
}

const std::string& agent_emulator() {
    static const std::string emulator = []() -> std::string {
        // The kernel tells best whether it can run the file: exec it once.
        pid_t pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            char* const argv[] = {const_cast<char*>(agent_binary()), const_cast<char*>("version"), nullptr};
            ::execv(argv[0], argv);
            ::_exit(errno == ENOEXEC ? 126 : 127);
        }
        int st = 0;
        while (pid > 0 && ::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 126) return {};
        std::string name = emulator_name(elf_machine(agent_binary()));
        std::string found = emulator_for(agent_binary());
        if (found.empty()) {
            ADD_FAILURE() << agent_binary() << " cannot run here and no emulator for it is installed"
                          << (name.empty() ? std::string() : " (" + name + ")");
        }
        return found;
    }();
    return emulator;
}

std::string agent_platform() {
    switch (elf_machine(agent_binary())) {
        case EM_AARCH64: return "linux-arm64";
        case EM_RISCV: return "linux-riscv64";
        case EM_X86_64: return "linux-x86_64";
        default: return "unknown";
    }
}

bool listed(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (list.substr(0, comma) == word) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

std::vector<std::string> agent_features() {
    std::vector<std::string> words = {"tail", "upgrade"};
    if (listed(MORV_DATAGRAM_PLATFORMS, agent_platform())) words.push_back("udp");
    return words;
}

std::string agent_shell_command() {
    auto quote = [](const std::string& w) { return "'" + w + "'"; };
    std::string agent = quote(agent_binary());
    return agent_emulator().empty() ? agent : quote(agent_emulator()) + " " + agent;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (cond()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/morv-test-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
}

TempDir::TempDir(const std::string& path) : path_(path) { fs::create_directories(path_); }

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Outcome run_morv(const AgentDaemon& d, std::vector<std::string> args) {
    args.insert(args.begin(), client_binary());
    return run_to_end(args, d.client_env(), false, 20s);
}

std::vector<nlohmann::json> json_lines(const std::string& text) {
    std::vector<nlohmann::json> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(nlohmann::json::parse(text.substr(at, nl - at), nullptr, false));
        at = nl + 1;
    }
    return out;
}

std::string dynamic_parts(const std::string& path) {
    const std::string elf = read_file(path);
    Elf64_Ehdr eh;
    if (elf.size() < sizeof eh) return "not an ELF file\n";
    std::memcpy(&eh, elf.data(), sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        return "not a 64-bit ELF file\n";
    std::string why;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::size_t at = eh.e_phoff + std::size_t{i} * eh.e_phentsize;
        if (at + sizeof ph > elf.size()) return why + "program headers cut short\n";
        std::memcpy(&ph, elf.data() + at, sizeof ph);
        if (ph.p_type == PT_INTERP) why += "it names a dynamic loader\n";
        if (ph.p_type != PT_DYNAMIC) continue;
        const std::size_t end = std::min<std::size_t>(ph.p_offset + ph.p_filesz, elf.size());
        for (std::size_t off = ph.p_offset; off + sizeof(Elf64_Dyn) <= end; off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            std::memcpy(&d, elf.data() + off, sizeof d);
            if (d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) why += "it needs a shared library\n";
        }
    }
    return why;
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    std::size_t off = 0;
    while (off < content.size()) {
        ssize_t w = ::write(fd, content.data() + off, content.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
    }
    ::close(fd);
}

std::string path_with_client() {
    std::string dir = client_binary();
    dir.erase(dir.rfind('/'));
    const char* path = std::getenv("PATH");
    return "PATH=" + dir + ":" + (path && *path ? path : "/usr/bin:/bin");
}

std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// ---- Process ----

std::vector<std::string> child_environment(const std::vector<std::string>& changes, bool clear) {
    std::vector<std::string> envs;
    if (!clear) {
        for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    }
    for (const std::string& item : changes) {
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::erase_if(envs, [&](const std::string& s) { return s.compare(0, key.size() + 1, key + "=") == 0; });
        if (eq != std::string::npos) envs.push_back(item);
    }
    return envs;
}

std::vector<char*> exec_vector(const std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

Process Process::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool clear_env,
                       int stdin_fd, int stdout_fd, int stderr_fd) {
    std::vector<std::string> envs = child_environment(env, clear_env);
    // The agent may come behind a program that runs it (setpriv, env).
    std::vector<std::string> words = argv;
    if (auto at = std::find(words.begin(), words.end(), agent_binary()); at != words.end() && !agent_emulator().empty())
        words.insert(at, agent_emulator());
    std::vector<char*> cargv = exec_vector(words), cenv = exec_vector(envs);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        auto place = [](int from, int to) {
            if (from >= 0 && from != to) ::dup2(from, to);
            if (from == to) {
                int fl = ::fcntl(to, F_GETFD);
                ::fcntl(to, F_SETFD, fl & ~FD_CLOEXEC);
            }
        };
        if (stdin_fd < 0) stdin_fd = ::open("/dev/null", O_RDONLY);
        place(stdin_fd, 0);
        place(stdout_fd, 1);
        place(stderr_fd, 2);
        // The test runner's own descriptors stay out of the child.
        for (int fd = 3; fd < 1024; ++fd) ::close(fd);
        ::signal(SIGPIPE, SIG_DFL);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    Process p;
    p.pid_ = pid;
    return p;
}

Process::Process(Process&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_), status_(o.status_) { o.pid_ = -1; }

Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        pid_ = o.pid_;
        reaped_ = o.reaped_;
        status_ = o.status_;
        o.pid_ = -1;
    }
    return *this;
}

Process::~Process() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool Process::running() {
    if (pid_ <= 0 || reaped_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = st;
        return false;
    }
    return true;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    if (!reaped_ && !wait_until([&] { return !running(); }, timeout)) return std::nullopt;
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return WEXITSTATUS(status_);
}

void Process::kill(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

Outcome run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool clear_env,
                   std::chrono::milliseconds timeout) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Process p = Process::spawn(argv, env, clear_env, -1, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    Outcome o;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&o.out, &o.err};
    auto deadline = Clock::now() + timeout;
    int open_ends = 2;
    while (open_ends > 0 && Clock::now() < deadline) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_ends;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    o.status = p.wait(timeout);
    return o;
}

// ---- Connection ----

std::string encode_frame(const std::string& json_text) {
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(json_text.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + json_text;
}

Connection::Connection(const std::string& socket_path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ADD_FAILURE() << "cannot connect to " << socket_path << ": " << std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

Connection::Connection(int fd) : fd_(fd) {}

Connection::Connection(Connection&& o) noexcept
    : fd_(o.fd_), eof_(o.eof_), output_(std::move(o.output_)), skipped_(std::move(o.skipped_)) {
    o.fd_ = -1;
}

Connection::~Connection() { close(); }

void Connection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void Connection::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

void Connection::send_raw(const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ADD_FAILURE() << "send failed: " << std::strerror(errno);
            return;
        }
        off += static_cast<std::size_t>(w);
    }
}

void Connection::send_text(const std::string& json_text, const std::string& payload) {
    send_raw(encode_frame(json_text) + payload);
}

bool Connection::read_exact(char* buf, std::size_t n, Clock::time_point deadline) {
    while (n > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::recv(fd_, buf, n, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::optional<Frame> Connection::read(std::chrono::milliseconds timeout) {
    if (fd_ < 0) return std::nullopt;
    auto deadline = Clock::now() + timeout;
    unsigned char len[4];
    if (!read_exact(reinterpret_cast<char*>(len), 4, deadline)) return std::nullopt;
    std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) | (std::uint32_t{len[2]} << 8) | len[3];
    Frame f;
    f.text.resize(n);
    // Once a frame has begun, the rest of it must follow promptly.
    auto body_deadline = std::max(deadline, Clock::now() + 10s);
    if (!read_exact(f.text.data(), n, body_deadline)) {
        ADD_FAILURE() << "frame cut short";
        return std::nullopt;
    }
    f.json = nlohmann::json::parse(f.text, nullptr, false);
    if (f.json.is_discarded()) {
        ADD_FAILURE() << "frame is not JSON: " << f.text;
        return f;
    }
    if (f.op() == "data") {
        std::size_t m = f.json.value("n", std::size_t{0});
        f.payload.resize(m);
        if (!read_exact(f.payload.data(), m, body_deadline)) {
            ADD_FAILURE() << "data payload cut short";
            return std::nullopt;
        }
        output_ += f.payload;
    }
    return f;
}

Frame Connection::expect_op(const std::string& op, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto f = read(left.count() > 0 ? left : 1ms);
        if (!f) {
            ADD_FAILURE() << "no \"" << op << "\" frame before the deadline";
            return Frame{};
        }
        if (f->op() == op) return *f;
        skipped_.push_back(std::move(*f));
    }
}

Frame Connection::request(const nlohmann::json& j, std::chrono::milliseconds timeout) {
    send(j);
    auto f = read(timeout);
    if (!f) {
        ADD_FAILURE() << "no reply to " << j.dump();
        return Frame{};
    }
    return *f;
}

Frame Connection::attach(const nlohmann::json& j, std::chrono::milliseconds timeout) {
    nlohmann::json req = j;
    req["op"] = "attach";
    send(req);
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto f = read(left.count() > 0 ? left : 1ms);
        if (!f) {
            ADD_FAILURE() << "no attach reply to " << req.dump();
            return Frame{};
        }
        if (f->op() == "ok" || f->op() == "error") return *f;
        skipped_.push_back(std::move(*f));
    }
}

bool Connection::wait_closed(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
    }
    return false;
}

bool Connection::wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (output_.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        auto f = read(left);
        if (!f) return output_.find(needle) != std::string::npos;
        if (f->op() != "data") skipped_.push_back(std::move(*f));
    }
    return true;
}

// ---- AgentDaemon ----

AgentDaemon::AgentDaemon(std::vector<std::string> env, bool start_now, std::string binary,
                         std::vector<std::string> launcher)
    : env_(std::move(env)), binary_(binary.empty() ? agent_binary() : std::move(binary)), launcher_(std::move(launcher)) {
    env_.push_back("MORV_AGENT_DIR=" + dir_.path());
    if (start_now) start();
}

AgentDaemon::~AgentDaemon() { stop(); }

// A morv run with it keeps its history cache here too, not in the user's.
std::vector<std::string> AgentDaemon::client_env() const {
    return {"MORV_AGENT_DIR=" + dir_.path(), "XDG_CACHE_HOME=" + dir_.path() + "/cache"};
}

void AgentDaemon::start() {
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {binary_, "daemon"});
    proc_ = Process::spawn(argv, env_);
    bool up = wait_until(
        [&] {
            if (!proc_.running()) return true;
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
            bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            return ok;
        },
        10s);
    ASSERT_TRUE(up) << "daemon did not listen on " << socket_path();
}

void AgentDaemon::stop() {
    proc_.kill(SIGKILL);
    proc_.wait(10s);
}

std::optional<int> AgentDaemon::wait_exit(std::chrono::milliseconds timeout) { return proc_.wait(timeout); }

Connection AgentDaemon::greeted() const {
    Connection c = connect();
    Frame f = c.hello();
    EXPECT_EQ(f.op(), "ok") << f.text;
    return c;
}

}  // namespace morv::test
