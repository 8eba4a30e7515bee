// Live upgrade: the daemon replaces its program image with a newer agent in
// the same process. The sessions' programs stay its children and are never
// signalled; the listening socket, every terminal, log and client socket cross
// the exec open, and the rest of the state crosses in a sealed record
// (state_record.h). If the new image refuses the record, it execs the old
// image again, which takes its state back and goes on as before.
//
//   old image: "upgrade" -> check the file -> probe "version" -> write record
//              -> exec new image: daemon --take-over RECORD WAY-BACK
//   new image: read record -> serve, answering the request "ok"
//              or refuse -> exec way back: daemon --take-back RECORD WHY
//   old image: read its own record -> serve, answering the request "error"
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "agent/daemon/state_record.h"
#include "common/base/clock.h"
#include "common/base/spawn.h"
#include "common/wire/frame.h"

extern char** environ;

namespace morv {

namespace {

// How long a candidate executable has to print its version line.
constexpr int kProbeMs = 3000;

constexpr std::string_view kTakeOver = "--take-over";
constexpr std::string_view kTakeBack = "--take-back";

// A file that another user could have written is never run: it would run as
// us, with every session of ours in its hands.
bool open_candidate(const char* path, UniqueFd& exe, FixedText<512>& why) {
    exe.reset(open_cloexec(path, O_PATH));
    struct stat st {};
    if (!exe || ::fstat(exe.get(), &st) != 0) {
        why.format("cannot open %s: %s", path, std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why.format("%s is not a regular file", path);
        return false;
    }
    if (st.st_uid != ::getuid() && st.st_uid != 0) {
        why.format("%s belongs to another user", path);
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why.format("%s can be written by other users", path);
        return false;
    }
    return true;
}

// "morv-agent VERSION PLATFORM protocol N\n": an agent for this machine that
// speaks our protocol, or the reason it is not.
bool read_version_line(std::string_view line, const char* path, FixedText<32>& version, FixedText<512>& why) {
    auto word = [&line]() {
        std::size_t end = line.find_first_of(" \n");
        std::string_view w = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
        if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        return w;
    };
    std::string_view name = word(), ver = word(), platform = word(), keyword = word(), protocol = word();
    bool well_formed = name == "morv-agent" && !ver.empty() && ver.size() < 32 && keyword == "protocol" &&
                       !protocol.empty() && line == "\n";
    for (char ch : ver) {
        if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
              ch == '-' || ch == '_' || ch == '+')) {
            well_formed = false;
        }
    }
    if (!well_formed) {
        why.format("%s is not a morv-agent", path);
        return false;
    }
    if (platform != platform_text()) {
        why.format("%s is built for %.*s, not %s", path, static_cast<int>(platform.size()), platform.data(),
                   platform_text());
        return false;
    }
    FixedText<16> ours;
    ours.format("%d", kProtocolVersion);
    if (protocol != ours.view()) {
        why.format("%s speaks protocol %.*s, not %d", path, static_cast<int>(protocol.size()), protocol.data(),
                   kProtocolVersion);
        return false;
    }
    version.assign(ver);
    return true;
}

// Runs the candidate with "version" and reads its line. The loop stands still
// meanwhile, for at most kProbeMs: clients and terminals wait in the kernel's
// buffers and lose nothing.
bool probe_version(int exe, const char* path, FixedText<32>& version, FixedText<512>& why) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        why.format("cannot run %s: %s", path, std::strerror(errno));
        return false;
    }
    UniqueFd out_r(out[0]), out_w(out[1]);
    UniqueFd null(open_cloexec("/dev/null", O_RDWR));
    char* const argv[] = {const_cast<char*>(path), const_cast<char*>("version"), nullptr};
    SpawnPlan plan;
    plan.argv = argv;
    plan.exe_fd = exe;
    plan.stdio[0] = null.get();
    plan.stdio[1] = out_w.get();
    plan.stdio[2] = null.get();
    Spawned started = spawn(plan);
    out_w.reset();
    if (!started.ok()) {
        why.format("cannot run %s: %s", path, std::strerror(started.error));
        return false;
    }
    pid_t pid = started.pid;

    char line[256];
    std::size_t len = 0;
    const std::uint64_t deadline = now_ms() + kProbeMs;
    while (len < sizeof line) {
        std::uint64_t now = now_ms();
        if (now >= deadline) break;
        pollfd p{out_r.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = retry_eintr([&] { return ::read(out_r.get(), line + len, sizeof line - len); });
        if (n <= 0) break;
        len += static_cast<std::size_t>(n);
    }
    // Whatever it is doing now, it has said all it will be asked to.
    ::kill(pid, SIGKILL);
    retry_eintr([&] { return ::waitpid(pid, nullptr, 0); });
    return read_version_line(std::string_view(line, len), path, version, why);
}

bool set_inherited(const std::vector<int>& fds, bool inherited) {
    bool ok = true;
    for (int fd : fds) {
        int fl = ::fcntl(fd, F_GETFD);
        if (fl < 0 || ::fcntl(fd, F_SETFD, inherited ? (fl & ~FD_CLOEXEC) : (fl | FD_CLOEXEC)) != 0) ok = false;
    }
    return ok;
}

int descriptor_argument(const char* text) {
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (errno || end == text || *end || n < 3 || n > INT32_MAX) fatal("morv-agent: bad descriptor argument %s", text);
    return static_cast<int>(n);
}

}  // namespace

void Daemon::op_upgrade(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    // Only a daemon that serves its socket has a state to hand over; an
    // object driven by a test or a fuzzer has none and must run no program.
    if (!listen_fd_) {
        send_error(c.out_buf, daemon_error::kNotServing);
        return;
    }
    auto path = field_text(f, "path");
    if (!path || path->empty()) {
        send_error(c.out_buf, daemon_error::kPathRequired);
        return;
    }
    if (path->front() != '/') {
        send_error(c.out_buf, daemon_error::kPathNotAbsolute);
        return;
    }
    FixedText<2048> exe_path(*path);
    FixedText<512> why;
    UniqueFd exe;
    FixedText<32> version;
    if (exe_path.size() != path->size()) {
        why.assign(daemon_error::kPathTooLong);
    } else if (open_candidate(exe_path.c_str(), exe, why) && probe_version(exe.get(), exe_path.c_str(), version, why)) {
        exec_new_image(ci, exe.get(), exe_path.c_str(), why);
    }
    send_error(c.out_buf, why.view());
}

void Daemon::exec_new_image(int ci, int exe, const char* path, FixedText<512>& why) {
    StateHeader header;
    header.writer_version.assign(kAgentVersion);
    header.writer_exe.assign(g_paths.agent_exe.view());
    header.requester = ci;
    header.requester_serial = client(ci).serial;
    std::vector<int> fds;
    FixedText<256> record_why;
    UniqueFd record = save_state(header, fds, record_why);
    if (!record) {
        why.assign(record_why.view());
        return;
    }
    // The way back, should the new image refuse: this very executable, even
    // if its file has been replaced or removed meanwhile.
    UniqueFd self(open_cloexec("/proc/self/exe", O_PATH));
    if (!self) {
        why.format("cannot keep a way back to this agent: %s", std::strerror(errno));
        return;
    }
    fds.push_back(record.get());
    fds.push_back(self.get());
    FixedText<16> record_arg, self_arg;
    record_arg.format("%d", record.get());
    self_arg.format("%d", self.get());
    char* const argv[] = {const_cast<char*>(path),           const_cast<char*>("daemon"),
                          const_cast<char*>(kTakeOver.data()), record_arg.raw(),
                          self_arg.raw(),                    nullptr};
    if (set_inherited(fds, true)) ::fexecve(exe, argv, environ);
    int e = errno;
    set_inherited(fds, false);
    why.format("cannot run %s: %s", path, std::strerror(e));
}

void Daemon::resume_process() {
    set_up_process();
    spare_fd_.reset(open_cloexec("/dev/null", O_RDONLY));
    // Programs that ended while the images changed hands were signalled to a
    // handler that no longer existed; their exit is still waiting.
    reap_children();
}

void Daemon::answer_requester(const StateHeader& header, bool taken_over, std::string_view why) {
    if (header.requester < 0) return;
    ClientRecord& c = client(header.requester);
    if (!c.in_use || c.serial != header.requester_serial) return;
    if (taken_over) {
        FixedText<64> previous;
        json_escape(previous, header.writer_version.view());
        send_frame(c.out_buf, "{\"op\":\"ok\",\"agent\":\"%s\",\"previous\":\"%s\",\"pid\":%d}", kAgentVersion,
                   previous.c_str(), static_cast<int>(::getpid()));
    } else {
        FixedText<512> message;
        message.format("the new agent refused the state: %.*s", static_cast<int>(why.size()), why.data());
        send_error(c.out_buf, message.view());
    }
    // Requests that came behind "upgrade" are carried out now, in order.
    if (!c.closing) process_input(header.requester);
}

void Daemon::take_over(int record, int way_back) {
    StateHeader header;
    FixedText<256> why;
    bool refused = false;
#ifdef MORV_REFUSE_STATE
    // A test build: it shows what a refusing agent leaves behind.
    why.assign("this build refuses every state, on purpose");
    refused = true;
#endif
    if (refused || !load_state(record, header, why)) {
        // Back to the image that wrote the record, with the descriptors as
        // they came. The way back itself closes in that exec.
        set_cloexec(way_back);
        FixedText<16> record_arg;
        record_arg.format("%d", record);
        char* const argv[] = {const_cast<char*>("morv-agent"), const_cast<char*>("daemon"),
                              const_cast<char*>(kTakeBack.data()), record_arg.raw(), why.raw(), nullptr};
        ::fexecve(way_back, argv, environ);
        fatal("morv-agent: cannot return to the previous agent: %s", std::strerror(errno));
    }
    ::close(record);
    ::close(way_back);
    resume_process();
    answer_requester(header, true, {});
}

void Daemon::take_back(int record, std::string_view refusal) {
    StateHeader header;
    FixedText<256> why;
    if (!load_state(record, header, why)) {
        fatal("morv-agent: the daemon's own state came back unreadable: %s", why.c_str());
    }
    ::close(record);
    g_paths.agent_exe.assign(header.writer_exe.view());
    resume_process();
    answer_requester(header, false, refusal);
}

int run_daemon(int argc, char** argv) {
    if (argc >= 5 && (argv[2] == kTakeOver || argv[2] == kTakeBack)) {
        int record = descriptor_argument(argv[3]);
        // The options cross with the state, as the daemon was started with them.
        auto daemon = std::make_unique<Daemon>(DaemonOptions{});
        if (argv[2] == kTakeOver) {
            daemon->take_over(record, descriptor_argument(argv[4]));
        } else {
            daemon->take_back(record, argv[4]);
        }
        while (daemon->step()) {
        }
        return 0;
    }
    auto daemon = std::make_unique<Daemon>(options_from_environment());
    daemon->run();
    return 0;
}

}  // namespace morv
