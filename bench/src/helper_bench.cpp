// `morv-bench helper`: the helper at rest and under load, against dtach with
// no client and a bare pseudo-terminal read into nothing, in one run.
//
//   idle       32 unheld sessions whose shells print nothing: the helper's
//              wake-ups a second (context switches of all its threads) and
//              CPU time over a window.
//   drain      a program writes N MiB (256) into a session nobody holds:
//              time from its start until it has written the last byte, for
//              the helper (the session drained to its file), dtach -n with no
//              client, and the driver reading the master itself.
//   reclaim    a 16 MiB drain reclaimed: time to its first and last byte.
//   rss        the helper's resident memory afterwards, with 64 sessions.
//
// Every process is ended by pid; the state lives in a private directory.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "common/helper_wire/wire.h"
#include "programs.h"
#include "support.h"

namespace bench {

namespace {

namespace wire = morv::helper::SessionHelperWire;
using wire::Object;

struct HelperConfig {
    std::string helper;
    std::string label = "this build";
    int sessions = 32;
    int idle_seconds = 20;
    int mib = 256;
    int reclaim_mib = 16;
    int trials = 3;
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// CPU time and context switches of every thread of a process.
struct ThreadsUsage {
    std::uint64_t cpu_ns = 0, switches = 0;
};

ThreadsUsage threads_usage(pid_t pid) {
    ThreadsUsage u;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return u;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = dir + "/" + e->d_name;
        if (FILE* f = std::fopen((task + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) u.cpu_ns += ns;
            std::fclose(f);
        }
        if (FILE* f = std::fopen((task + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f)) {
                unsigned long long n = 0;
                if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                    std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                    u.switches += n;
            }
            std::fclose(f);
        }
    }
    ::closedir(d);
    return u;
}

// A client connection to the helper, with deadlines on every exchange.
class HelperLink {
public:
    explicit HelperLink(const std::string& socket) {
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        auto addr = wire::unixAddress(socket);
        if (!addr || ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
            fail("cannot connect to the helper: %s", std::strerror(errno));
        timeval tv{30, 0};
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    Object request(const Object& req, int fd = -1) {
        wire::writeFrame(req, fd, fd_.get());
        auto reply = wire::readFrame(fd_.get());
        if (!reply) fail("the helper closed the connection");
        return std::move(reply->object);
    }
    void hold(const std::string& id, pid_t pid, int master) {
        if (request({{"op", "hold"}, {"id", id}, {"pid", pid}}, master).value("ok", false) != true)
            fail("the helper did not hold %s", id.c_str());
    }
    Object list_entry(const std::string& id) {
        auto reply = request({{"op", "list"}});
        for (const auto& e : reply["sessions"]) {
            if (e.value("id", "") == id) return e;
        }
        std::fprintf(stderr, "%s\n", reply.dump().substr(0, 300).c_str());
        fail("no session %s in the helper's list", id.c_str());
    }
    int fd() const { return fd_.get(); }

private:
    Fd fd_;
};

// A morv-helper serving a private socket.
class HelperServer {
public:
    HelperServer(const std::string& exe, const TempDir& dir, const std::string& name)
        : socket_(dir / (name + ".sock")) {
        Fd log(::open((dir / (name + ".log")).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        child_ = Child::spawn({exe, "--socket", socket_}, {{}, -1, -1, log.get()});
        auto d = Deadline::in(10s);
        struct stat st {};
        while (::stat(socket_.c_str(), &st) != 0) {
            if (d.passed()) fail("the helper did not listen");
            sleep_for(5ms);
        }
    }
    ~HelperServer() {
        try {
            HelperLink(socket_).request({{"op", "endAll"}});
        } catch (const std::exception&) {
        }
        child_.end();
    }
    pid_t pid() const { return child_.pid(); }
    const std::string& socket() const { return socket_; }

private:
    std::string socket_;
    Child child_;
};

// Idle shells held by the helper and then let go, so that each drains.
std::vector<Child> idle_sessions(HelperServer& helper, int n, const std::string& prefix) {
    std::vector<Child> progs;
    HelperLink app(helper.socket());
    for (int i = 0; i < n; ++i) {
        Fd master;
        // A shell that waits for a line, printing nothing (and ends on SIGTERM).
        progs.push_back(Child::spawn_on_pty({"/bin/sh", "-c", "read line"}, {}, 80, 24, master));
        app.hold(prefix + std::to_string(i), progs.back().pid(), master.get());
    }
    return progs;  // the connection ends here: every session drains
}

// Writes a file of 80-column text lines.
void write_text_file(const std::string& path, std::uint64_t bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::string line(79, 'x');
    line += '\n';
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    for (std::uint64_t done = 0; done < bytes;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
        if (::write(fd.get(), block.data(), n) != static_cast<ssize_t>(n)) fail("cannot write %s", path.c_str());
        done += n;
    }
}

// The program of a drain trial: says its pid, waits for the go file, then
// becomes cat of the data file; it ends once the terminal has taken all.
std::vector<std::string> writer(const std::string& pidfile, const std::string& go, const std::string& data) {
    return {"/bin/sh", "-c",
            "echo $$ > " + pidfile + "; while [ ! -e " + go + " ]; do sleep 0.005; done; exec cat " + data};
}

pid_t read_pid(const std::string& pidfile, Deadline d) {
    for (;;) {
        if (FILE* f = std::fopen(pidfile.c_str(), "r")) {
            int pid = 0;
            bool got = std::fscanf(f, "%d", &pid) == 1;
            std::fclose(f);
            if (got && pid > 0) return pid;
        }
        if (d.passed()) fail("the writer did not start");
        sleep_for(2ms);
    }
}

// From the go file until the writer has ended; the reader runs meanwhile.
double time_writer(const std::string& go, pid_t pid, int master_to_read) {
    Fd exit_fd = process_exit_fd(pid);
    if (!exit_fd) fail("no exit descriptor for %d", static_cast<int>(pid));
    std::vector<char> sink(65536);
    auto t0 = Clock::now();
    Fd(::open(go.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    auto d = Deadline::in(300s);
    for (;;) {
        pollfd p[2] = {{exit_fd.get(), POLLIN, 0}, {master_to_read, POLLIN, 0}};
        int ready = ::poll(p, master_to_read >= 0 ? 2 : 1, d.poll_ms());
        // A wait lasts at most a second; the deadline is what counts.
        if ((ready == 0 && !d.passed()) || (ready < 0 && errno == EINTR && !interrupted())) continue;
        if (ready <= 0) fail("the writer did not finish (%s)", ready < 0 ? std::strerror(errno) : "time");
        if (p[0].revents) return seconds_since(t0);
        if (master_to_read >= 0 && p[1].revents) (void)!::read(master_to_read, sink.data(), sink.size());
    }
}

class HelperBench {
public:
    explicit HelperBench(HelperConfig c) : config_(std::move(c)), dir_("morv-bench-helper") {}

    int run() {
        std::printf("helper benchmark: %s (%s)\n", config_.label.c_str(), config_.helper.c_str());
        idle();
        load();
        std::printf("\n| %s | helper | dtach | pty | dtach / helper | pty / helper |\n|---|---|---|---|---|---|\n",
                    config_.label.c_str());
        for (const auto& r : rows_) std::printf("%s\n", r.c_str());
        return 0;
    }

private:
    void row(const std::string& what, double helper, double dtach = -1, double pty = -1, int digits = 2) {
        auto cell = [&](double v) { return v < 0 ? std::string("-") : format(v, digits); };
        auto ratio = [&](double v) { return v < 0 || helper <= 0 ? std::string("-") : format(v / helper, 2); };
        rows_.push_back("| " + what + " | " + cell(helper) + " | " + cell(dtach) + " | " + cell(pty) + " | " +
                        ratio(dtach) + " | " + ratio(pty) + " |");
    }
    static std::string format(double v, int digits) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*f", digits, v);
        return buf;
    }

    void idle() {
        HelperServer helper(config_.helper, dir_, "idle");
        auto progs = idle_sessions(helper, config_.sessions, "idle");
        sleep_for(2s);  // the drains have started and read the prompts
        auto before = threads_usage(helper.pid());
        sleep_for(std::chrono::seconds(config_.idle_seconds));
        auto after = threads_usage(helper.pid());
        double wakeups = static_cast<double>(after.switches - before.switches) / config_.idle_seconds;
        double cpu = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e6 / config_.idle_seconds * 60;
        std::printf("  idle: %.2f wake-ups/s, %.2f ms CPU/min\n", wakeups, cpu);
        row("wake-ups/s, " + std::to_string(config_.sessions) + " idle unheld sessions", wakeups);
        row("CPU ms/min, " + std::to_string(config_.sessions) + " idle unheld sessions", cpu);
    }

    void load() {
        HelperServer helper(config_.helper, dir_, "load");
        // 64 sessions in all by the end: idle ones, the drain trials and the reclaims.
        int idle_n = 64 - config_.trials - config_.trials;
        auto progs = idle_sessions(helper, idle_n, "idle");
        std::string data = dir_ / "data";
        write_text_file(data, std::uint64_t(config_.mib) << 20);

        std::map<std::string, std::vector<double>> drain;
        for (int t = 0; t < config_.trials; ++t) {
            drain["helper"].push_back(drain_helper(helper, data, t));
            drain["dtach"].push_back(drain_dtach(data, t));
            drain["pty"].push_back(drain_pty(data, t));
            std::printf("  drain %d MiB, trial %d: helper %.2f s, dtach %.2f s, pty %.2f s\n", config_.mib, t + 1,
                        drain["helper"].back(), drain["dtach"].back(), drain["pty"].back());
        }
        row("drain " + std::to_string(config_.mib) + " MiB with no client, s", median(drain["helper"]),
            median(drain["dtach"]), median(drain["pty"]));

        std::string small = dir_ / "small";
        write_text_file(small, std::uint64_t(config_.reclaim_mib) << 20);
        std::vector<double> first, last;
        for (int t = 0; t < config_.trials; ++t) {
            auto [f, l] = reclaim_once(helper, small, t);
            first.push_back(f);
            last.push_back(l);
            std::printf("  reclaim %d MiB, trial %d: first byte %.2f ms, last byte %.2f ms\n", config_.reclaim_mib,
                        t + 1, f, l);
        }
        row("reclaim of a " + std::to_string(config_.reclaim_mib) + " MiB drain, first byte, ms", median(first));
        row("reclaim of a " + std::to_string(config_.reclaim_mib) + " MiB drain, last byte, ms", median(last));

        sleep_for(1s);
        HelperLink app(helper.socket());
        auto n = app.request({{"op", "list"}})["sessions"].size();
        double rss = static_cast<double>(usage_of(helper.pid()).rss_kib) / 1024.0;
        std::printf("  RSS after draining, %zu sessions: %.1f MiB\n", n, rss);
        row("RSS after " + std::to_string(config_.trials) + " drains of " + std::to_string(config_.mib) +
                " MiB and " + std::to_string(config_.trials) + " reclaims, " + std::to_string(n) + " sessions, MiB",
            rss, -1, -1, 1);
    }

    // The session stays in the helper (drained, at end of output) for the
    // memory figure at the end.
    double drain_helper(HelperServer& helper, const std::string& data, int t) {
        std::string id = "drain" + std::to_string(t), go = dir_ / (id + ".go");
        pid_t pid = unheld_writer(helper, id, go, data);
        return time_writer(go, pid, -1);
    }

    // A writer held by the helper and let go, so that it drains once it
    // writes; its pid.
    pid_t unheld_writer(HelperServer& helper, const std::string& id, const std::string& go,
                        const std::string& data) {
        std::string pidfile = dir_ / (id + ".pid");
        Fd master;
        progs_.push_back(Child::spawn_on_pty(writer(pidfile, go, data), {}, 80, 24, master));
        pid_t pid = read_pid(pidfile, Deadline::in(10s));
        {
            HelperLink app(helper.socket());
            app.hold(id, progs_.back().pid(), master.get());
        }
        master.reset();
        HelperLink app(helper.socket());
        auto d = Deadline::in(10s);
        while (app.list_entry(id).value("held", true)) {
            if (d.passed()) fail("the session was not let go");
            sleep_for(1ms);
        }
        return pid;
    }

    double drain_dtach(const std::string& data, int t) {
        std::string id = "dtach" + std::to_string(t), pidfile = dir_ / (id + ".pid"), go = dir_ / (id + ".go");
        auto args = writer(pidfile, go, data);
        std::vector<std::string> cmd = {"dtach", "-n", dir_ / (id + ".sock"), "-E"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        bench::run(cmd, {}, 10s);
        pid_t pid = read_pid(pidfile, Deadline::in(10s));
        double s = time_writer(go, pid, -1);
        reap_orphans();
        return s;
    }

    double drain_pty(const std::string& data, int t) {
        std::string id = "pty" + std::to_string(t), pidfile = dir_ / (id + ".pid"), go = dir_ / (id + ".go");
        Fd master;
        Child prog = Child::spawn_on_pty(writer(pidfile, go, data), {}, 80, 24, master);
        pid_t pid = read_pid(pidfile, Deadline::in(10s));
        return time_writer(go, pid, master.get());
    }

    // A session drains the whole small file; its reclaim is timed from the
    // request to the first and the last raw byte.
    std::pair<double, double> reclaim_once(HelperServer& helper, const std::string& data, int t) {
        std::string id = "reclaim" + std::to_string(t), go = dir_ / (id + ".go");
        time_writer(go, unheld_writer(helper, id, go, data), -1);
        // The program has ended; the last of its output reaches the file.
        HelperLink app(helper.socket());
        auto d = Deadline::in(30s);
        while (!app.list_entry(id).value("eof", false)) {
            if (d.passed()) fail("the drain did not reach the end of output");
            sleep_for(5ms);
        }
        auto t0 = Clock::now();
        wire::writeFrame({{"op", "reclaim"}, {"id", id}}, -1, app.fd());
        auto reply = wire::readFrame(app.fd());
        if (!reply || reply->object.value("ok", false) != true) fail("the reclaim failed");
        auto n = reply->object.value("drained", std::int64_t{0});
        std::vector<char> buf(65536);
        double first = -1;
        for (std::int64_t got = 0; got < n;) {
            ssize_t r = ::recv(app.fd(), buf.data(), std::min<std::int64_t>(n - got, buf.size()), 0);
            if (r <= 0) fail("the reclaim's bytes stopped");
            if (first < 0) first = seconds_since(t0) * 1e3;
            got += r;
        }
        double last = seconds_since(t0) * 1e3;
        if (n == 0) first = last;
        (void)wire::readFrame(app.fd());  // the descriptor frame; its descriptor closes with it
        // Nobody holds it once this connection ends: it is let go again, at its end of output.
        return {first, last};
    }

    HelperConfig config_;
    TempDir dir_;
    std::vector<Child> progs_;
    std::vector<std::string> rows_;
};

}  // namespace

int run_helper_bench(int argc, char** argv) {
    HelperConfig c;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) fail("%s needs a value", argv[i]);
            return argv[++i];
        };
        if (a == "--helper") c.helper = value();
        else if (a == "--label") c.label = value();
        else if (a == "--sessions") c.sessions = std::stoi(value());
        else if (a == "--idle-seconds") c.idle_seconds = std::stoi(value());
        else if (a == "--mib") c.mib = std::stoi(value());
        else if (a == "--reclaim-mib") c.reclaim_mib = std::stoi(value());
        else if (a == "--trials") c.trials = std::stoi(value());
        else fail("unknown option %s", argv[i]);
    }
    if (c.helper.empty()) fail("--helper PATH is needed");
    install_interrupt_handlers();
    // dtach masters daemonise: they become this driver's children to end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int status = 1;
    try {
        status = HelperBench(std::move(c)).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "morv-bench helper: %s\n", e.what());
        if (const char* keep = std::getenv("MORV_BENCH_SHOW_LOG")) (void)!std::system(keep);
    }
    end_all_adopted();
    return status;
}

}  // namespace bench
