// morv-bench: measures morv-agent against the session keepers installed here,
// all in the same run, and prints absolute figures and ratios.
//
//   morv-bench --agent PATH [--client PATH] [--quick] [--trials N] [--mib N] [--replay-mib N]
//              [--iterations N] [--sessions N] [--idle-seconds N] [--interrupt-trials N]
//              [--commands N] [--ssh-commands N] [--ssh-delay-ms N] [--detach-trials N]
//              [--measures footprint,live,replay,echo,interrupt,wide,fresh,commands,ssh,detach,history]
//              [--peers morv,relay,client,pty,dtach,tmux]
//   morv-bench gen ... | echo ...      (the programs run inside sessions)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "commands.h"
#include "far_link.h"
#include "peers.h"
#include "programs.h"
#include "history.h"
#include "report.h"
#include "support.h"

namespace bench {

namespace {

struct Config {
    std::string agent;
    int trials = 3;
    unsigned live_mib = 64;
    unsigned replay_mib = 8;
    int iterations = 2000;
    int warmup = 100;
    int sessions = 32;
    int idle_seconds = 20;
    int interrupt_trials = 15;
    int commands = 200;  // commands run one after another through morv run and tmux
    int ssh_commands = 30;  // the same over ssh through a delayed link (root only)
    int ssh_delay_ms = 30;  // that link's delay, each way
    std::string measures = "footprint,live,replay,echo,interrupt,wide,fresh,commands,ssh,detach,history";
    int detach_trials = 15;
    bool quick = false;
    std::string peers = "morv,relay,client,pty,dtach,tmux";
    std::string client;  // morv
};

// The pace at which the wide-line measure's terminal takes output, bytes/s.
constexpr std::size_t kWidePace = 8 << 20;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank ? rank - 1 : 0)];
}

// Types until the program in the session answers: peers without history
// cannot show a marker printed before the client came.
void until_ready(Viewer& v, std::string_view ping, std::string_view answer) {
    auto d = Deadline::in(10s);
    while (!d.passed()) {
        v.type(ping);
        if (v.wait_for(answer, Deadline::in(300ms))) return;
    }
    fail("the session program did not answer");
}

class Bench {
public:
    Bench(Config config, std::string self) : config_(std::move(config)), self_(std::move(self)), dir_("morv-bench") {}

    void add_peer(std::unique_ptr<Peer> peer) {
        try {
            peer->start();
            peers_.push_back(std::move(peer));
        } catch (const Failure& e) {
            std::fprintf(stderr, "  %s: not measured: %s\n", peer->name().c_str(), e.what());
            skipped_.push_back(peer->name() + ": " + e.what());
            peer->stop();
        }
    }

    void run_all() {
        std::vector<std::string> names, compared;
        for (const auto& p : peers_) {
            names.push_back(p->name());
            // The relay is morv by another way in, and the bare terminal is the floor.
            if (p->name() != "morv" && p->name() != "morv relay" && p->has_server()) compared.push_back(p->name());
        }
        report_ = std::make_unique<Report>(names, compared, "morv");
        auto wanted = [&](std::string_view m) { return config_.measures.find(m) != std::string::npos; };
        // The footprint first, while every server is fresh: what a server keeps
        // after heavy output is its own story.
        if (wanted("footprint")) idle_footprint();
        if (wanted("live")) live_output();
        if (wanted("replay")) replay();
        if (wanted("echo")) echo_latency();
        if (wanted("interrupt")) interrupt();
        if (wanted("wide")) interrupt_wide();
        if (wanted("fresh")) fresh_attach();
        if (wanted("commands")) commands();
        if (wanted("ssh")) ssh_commands();
        if (wanted("detach")) detach();
        if (wanted("history")) history();
    }

    void print() {
        for (const auto& s : skipped_) report_->footnote("not measured: " + s);
        std::printf("\n");
        report_->print();
    }

    void stop_all() {
        for (auto& p : peers_) {
            try {
                p->stop();
            } catch (const Failure& e) {
                std::fprintf(stderr, "  %s: stop: %s\n", p->name().c_str(), e.what());
            }
        }
        end_all_adopted();
    }

    const TempDir& dir() const { return dir_; }

private:
    // Runs one measurement of a peer; a failure becomes the cell's text.
    bool attempt(Peer& peer, const std::string& what, const std::function<void()>& body,
                 const std::vector<std::string>& rows) {
        try {
            body();
            return true;
        } catch (const Failure& e) {
            std::fprintf(stderr, "  %s: %s failed: %s\n", peer.name().c_str(), what.c_str(), e.what());
            for (const auto& r : rows) report_->row(r, 2).cells[peer.name()] = Cell{std::nullopt, "error", true};
            if (interrupted()) throw;
            return false;
        }
    }

    std::string tag() { return "t" + std::to_string(++serial_); }

    // A session whose program writes bytes of text lines once its client has
    // gone; returns when it has written them all.
    void produce_while_detached(Peer& peer, const std::string& session, unsigned long long bytes, const std::string& t,
                                const std::string& done) {
        peer.new_session(session, generator(bytes, t, 300, done));
        {
            auto v = peer.attach(session);
            until_ready(*v, "r", marker("ready", t));
            v->type("g");
            if (!v->wait_for(marker("go", t), Deadline::in(10s))) fail("the program did not start");
        }  // detached: the client is gone before the output starts
        wait_until_done(done);
    }

    // Until the generator has touched its done file, and its last output
    // has had time to reach the server.
    static void wait_until_done(const std::string& done) {
        auto d = Deadline::in(120s);
        struct stat st {};
        while (::stat(done.c_str(), &st) != 0) {
            if (d.passed()) fail("the program did not finish");
            sleep_for(5ms);
        }
        sleep_for(500ms);  // the last pseudo-terminal buffer reaches the server
    }

    std::vector<std::string> generator(unsigned long long bytes, const std::string& t, int delay_ms = 0,
                                       const std::string& done = {}) const {
        std::vector<std::string> argv = {self_, "gen", "--bytes", std::to_string(bytes), "--tag", t};
        if (delay_ms) argv.insert(argv.end(), {"--delay-ms", std::to_string(delay_ms)});
        if (!done.empty()) argv.insert(argv.end(), {"--done", done});
        return argv;
    }

    void live_output() {
        const unsigned long long bytes = static_cast<unsigned long long>(config_.live_mib) << 20;
        const std::string time_row = "live output " + std::to_string(config_.live_mib) + " MiB, s";
        const std::string delivered_row = "  bytes to the client, MiB";
        const std::string pictured_row = "  bytes into morv's picture, MiB";
        std::printf("live output: %u MiB while attached, %d trials\n", config_.live_mib, config_.trials);
        // Every line feed reaches the client as CR LF.
        const std::uint64_t expected = bytes + bytes / 80;
        std::map<std::string, std::vector<double>> times, delivered, pictured;
        std::map<std::string, std::uint64_t> losses;
        for (int trial = 0; trial < config_.trials; ++trial) {
            // Peers take turns trial by trial, so drift in the machine hits all alike.
            for (auto& peer : peers_) {
                attempt(*peer, "live output", [&] {
                    std::string t = tag(), session = "live" + t;
                    peer->new_session(session, generator(bytes, t));
                    {
                        auto v = peer->attach(session);
                        until_ready(*v, "r", marker("ready", t));
                        std::uint64_t before = v->received();
                        auto t0 = Clock::now();
                        v->type("g");
                        if (!v->wait_for(marker("end", t), Deadline::in(180s))) fail("output did not arrive");
                        times[peer->name()].push_back(seconds_since(t0));
                        std::uint64_t got = v->received() - before;
                        delivered[peer->name()].push_back(static_cast<double>(got) / (1 << 20));
                        // What the client shows plus what it says it took in without showing.
                        if (peer->name().starts_with("morv"))
                            pictured[peer->name()].push_back(static_cast<double>(got + v->not_shown()) / (1 << 20));
                        if (peer->history() == History::Full && got < expected) {
                            std::printf("  %-10s trial %d: the client missed %llu bytes\n", peer->name().c_str(),
                                        trial + 1, static_cast<unsigned long long>(expected - got));
                            losses[peer->name()] += expected - got;
                        }
                    }
                    peer->end_session(session);
                }, {time_row});
            }
        }
        for (auto& [name, v] : times) {
            report_->row(time_row, 3).cells[name] = Cell{median(v), losses.count(name) ? " *" : "", true};
            report_->row(delivered_row, 1).cells[name] = Cell{median(delivered[name]), "", false};
            if (pictured.count(name))
                report_->row(pictured_row, 1).cells[name] = Cell{median(pictured[name]), "", false};
            double s = median(v);
            std::printf("  %-10s %.3f s  %.0f MiB/s of program output\n", name.c_str(), s, config_.live_mib / s);
        }
        report_->footnote("live output: time from the keystroke that starts " + std::to_string(config_.live_mib) +
                          " MiB of text lines until the client has shown the end marker; median of " +
                          std::to_string(config_.trials) + ".");
        for (auto& [name, lost] : losses) {
            report_->footnote("  * " + name + ": the client missed " + std::to_string(lost) + " bytes over " +
                              std::to_string(config_.trials) +
                              " trials: the log was trimmed past its position while it kept up.");
        }
        report_->footnote("  bytes to the client: what crossed to the terminal side; tmux sends a rendering of "
                          "its screen, not the output (informational, no ratio).");
        report_->footnote("  bytes into morv's picture: for `morv attach`, what it showed plus what it says it "
                          "took into its screen picture without showing (its jump lines); the whole stream is " +
                          std::to_string((bytes + bytes / 80) >> 20) + "." +
                          std::to_string(((bytes + bytes / 80) % (1 << 20)) * 10 / (1 << 20)) + " MiB.");
    }

    void replay() {
        const unsigned long long bytes = static_cast<unsigned long long>(config_.replay_mib) << 20;
        const std::string row = "reattach replay " + std::to_string(config_.replay_mib) + " MiB, s";
        std::printf("reattach replay: %u MiB produced while detached, %d trials\n", config_.replay_mib, config_.trials);
        std::map<std::string, std::vector<double>> times;
        for (int trial = 0; trial < config_.trials; ++trial) {
            for (auto& peer : peers_) {
                if (peer->history() == History::None || !peer->has_server()) continue;
                attempt(*peer, "replay", [&] {
                    std::string t = tag(), session = "replay" + t, done = dir_ / (t + ".done");
                    produce_while_detached(*peer, session, bytes, t, done);
                    auto t0 = Clock::now();
                    auto v = peer->attach(session);
                    if (!v->wait_for(marker("end", t), Deadline::in(120s))) fail("the end marker did not arrive");
                    times[peer->name()].push_back(seconds_since(t0));
                    if (peer->history() == History::Full && v->received() < bytes) {
                        fail("only %llu of %llu bytes replayed", static_cast<unsigned long long>(v->received()), bytes);
                    }
                    v.reset();
                    peer->end_session(session);
                }, {row});
            }
        }
        for (auto& peer : peers_) {
            if (!peer->has_server()) continue;
            auto& cell = report_->row(row, 3).cells[peer->name()];
            if (peer->history() == History::None) {
                cell = Cell{std::nullopt, "n/a (no history)", false};
            } else if (auto it = times.find(peer->name()); it != times.end()) {
                bool full = peer->history() == History::Full;
                cell = Cell{median(it->second), full ? "" : " (screen)", full};
            }
        }
        report_->footnote("reattach replay: time from connecting until the client has everything it missed. "
                          "morv sends all of it from its log; tmux redraws its current screen only (not "
                          "comparable: n/c); dtach keeps no output.");
    }

    void echo_latency() {
        std::printf("echo latency: %d keystrokes through a raw-mode echo program\n", config_.iterations);
        const std::string med = "echo latency median, us", p99 = "echo latency p99, us";
        struct Run {
            Peer* peer;
            std::string session;
            std::unique_ptr<Viewer> viewer;
            std::vector<double> samples;
            int typed = 0;
            bool ok = true;
        };
        // Letters that no terminal control sequence ends with, cycled so that a
        // late redraw of an earlier keystroke cannot pass for the current one.
        static constexpr std::string_view keys = "yzwvx";
        auto type_keys = [&](Run& r, int count, bool record) {
            for (int i = 0; i < count; ++i, ++r.typed) {
                std::string_view key = keys.substr(static_cast<std::size_t>(r.typed % 5), 1);
                auto t0 = Clock::now();
                r.viewer->type(key);
                if (!r.viewer->wait_for(key, Deadline::in(2s))) fail("keystroke %d did not come back", r.typed);
                if (record) r.samples.push_back(seconds_since(t0) * 1e6);
            }
        };
        std::vector<Run> runs;
        for (auto& peer : peers_) {
            Run r{peer.get(), "echo" + tag(), nullptr, {}, 0, true};
            r.ok = attempt(*peer, "echo latency", [&] {
                peer->new_session(r.session, {self_, "echo", "--tag", r.session});
                r.viewer = peer->attach(r.session);
                until_ready(*r.viewer, "x", "x");
                type_keys(r, config_.warmup, false);
            }, {med, p99});
            runs.push_back(std::move(r));
        }
        // Peers take turns in blocks, so that load from elsewhere on the machine
        // falls on all of them alike.
        constexpr int kBlocks = 20;
        for (int b = 0; b < kBlocks; ++b) {
            int count = config_.iterations / kBlocks + (b < config_.iterations % kBlocks ? 1 : 0);
            for (Run& r : runs) {
                if (r.ok) r.ok = attempt(*r.peer, "echo latency", [&] { type_keys(r, count, true); }, {med, p99});
            }
        }
        for (Run& r : runs) {
            r.viewer.reset();
            try {
                r.peer->end_session(r.session);
            } catch (const Failure&) {
            }
            if (!r.ok) continue;
            report_->row(med, 1).cells[r.peer->name()] = Cell{median(r.samples), "", true};
            report_->row(p99, 1).cells[r.peer->name()] = Cell{percentile(r.samples, 99), "", true};
            std::printf("  %-10s median %.1f us  p99 %.1f us\n", r.peer->name().c_str(), median(r.samples),
                        percentile(r.samples, 99));
        }
        report_->footnote("echo latency: one keystroke typed by the client until the client shows it, " +
                          std::to_string(config_.iterations) + " in a row after " + std::to_string(config_.warmup) +
                          " unmeasured, peers taking turns in " + std::to_string(kBlocks) + " blocks.");
    }

    void idle_footprint() {
        const std::string n = std::to_string(config_.sessions);
        const std::string rss = "RSS, " + n + " idle sessions, MiB", pss = "PSS, " + n + " idle sessions, MiB";
        const std::string client_rss = "RSS of one attached client, MiB";
        // Attached clients per window; a window never asks for more clients than sessions.
        std::vector<int> attached_counts = {0, 1, std::min(16, config_.sessions)};
        std::printf("footprint: %d idle shells; idle windows of %d s with 0, 1 and %d clients attached\n",
                    config_.sessions, config_.idle_seconds, attached_counts.back());
        struct Kept {
            Peer* peer;
            std::vector<std::string> sessions;
            std::vector<std::unique_ptr<Viewer>> viewers;
            bool ok = true;
        };
        std::vector<Kept> kept;
        for (auto& peer : peers_) {
            if (!peer->has_server()) continue;
            Kept k{peer.get(), {}, {}, true};
            k.ok = attempt(*peer, "footprint", [&] {
                for (int i = 0; i < config_.sessions; ++i) {
                    k.sessions.push_back("idle" + std::to_string(i));
                    peer->new_session(k.sessions.back(), {"/bin/sh"});
                }
            }, {rss, pss});
            kept.push_back(std::move(k));
        }
        sleep_for(1000ms);
        auto total = [](Peer& peer) {
            Usage u;
            for (pid_t pid : peer.server_pids()) u += usage_of(pid);
            return u;
        };
        // The server and every process of the attached clients (the client,
        // and a relay where there is one).
        auto with_clients = [&](Kept& k) {
            Usage u = total(*k.peer);
            for (const auto& v : k.viewers)
                for (pid_t pid : v->pids()) u += usage_of(pid);
            return u;
        };
        for (Kept& k : kept) {
            if (!k.ok) continue;
            Usage mem = total(*k.peer);
            report_->row(rss, 2).cells[k.peer->name()] = Cell{static_cast<double>(mem.rss_kib) / 1024, "", true};
            report_->row(pss, 2).cells[k.peer->name()] = Cell{static_cast<double>(mem.pss_kib) / 1024, "", true};
            std::printf("  %-10s RSS %.2f MiB  PSS %.2f MiB\n", k.peer->name().c_str(),
                        static_cast<double>(mem.rss_kib) / 1024, static_cast<double>(mem.pss_kib) / 1024);
        }
        // Every peer idles through the same windows side by side, so load from
        // elsewhere on the machine falls on all of them alike.
        const double ticks_per_ms = static_cast<double>(::sysconf(_SC_CLK_TCK)) / 1000.0;
        for (int count : attached_counts) {
            const std::string what = count == 0 ? "detached" : std::to_string(count) + " attached";
            const std::string cpu = "idle CPU, " + what + ", ms/min", ticks = "  " + what + ", from stat ticks, ms/min",
                              wake = "idle wakeups, " + what + ", /s";
            const std::string all_cpu = "  " + what + ", all processes, ms/min",
                              all_wake = "  " + what + ", all processes, wakeups/s";
            for (Kept& k : kept) {
                if (!k.ok) continue;
                k.ok = attempt(*k.peer, "footprint", [&] {
                    while (static_cast<int>(k.viewers.size()) < count) {
                        k.viewers.push_back(k.peer->attach(k.sessions[k.viewers.size()]));
                    }
                }, {cpu, wake});
            }
            sleep_for(1000ms);  // attaching settles: replies, first state, the clients' own start
            std::map<std::string, Usage> before, before_all;
            for (Kept& k : kept) {
                if (!k.ok) continue;
                before[k.peer->name()] = total(*k.peer);
                before_all[k.peer->name()] = with_clients(k);
            }
            auto t0 = Clock::now();
            sleep_for(std::chrono::seconds(config_.idle_seconds));
            double per_min = 60.0 / seconds_since(t0);
            for (Kept& k : kept) {
                if (!k.ok) continue;
                Usage u1 = total(*k.peer), u0 = before[k.peer->name()];
                const std::string& name = k.peer->name();
                report_->row(cpu, 2).cells[name] =
                    Cell{static_cast<double>(u1.cpu_ns - u0.cpu_ns) / 1e6 * per_min, "", true};
                report_->row(ticks, 0).cells[name] =
                    Cell{static_cast<double>(u1.cpu_ticks - u0.cpu_ticks) / ticks_per_ms * per_min, "", true};
                report_->row(wake, 1).cells[name] =
                    Cell{static_cast<double>(u1.switches - u0.switches) * per_min / 60.0, "", true};
                if (count == 0) continue;
                Usage a1 = with_clients(k), a0 = before_all[name];
                report_->row(all_cpu, 2).cells[name] =
                    Cell{static_cast<double>(a1.cpu_ns - a0.cpu_ns) / 1e6 * per_min, "", true};
                report_->row(all_wake, 1).cells[name] =
                    Cell{static_cast<double>(a1.switches - a0.switches) * per_min / 60.0, "", true};
                if (count == 1 && !k.viewers.empty()) {
                    Usage mem;
                    for (pid_t pid : k.viewers.front()->pids()) mem += usage_of(pid);
                    if (mem.rss_kib > 0)
                        report_->row(client_rss, 2).cells[name] = Cell{static_cast<double>(mem.rss_kib) / 1024, "", true};
                }
            }
        }
        for (Kept& k : kept) {
            k.viewers.clear();
            for (const auto& s : k.sessions) {
                try {
                    k.peer->end_session(s);
                } catch (const Failure&) {
                }
            }
        }
        report_->footnote("footprint: summed over the processes that keep the sessions (morv-agent daemon, tmux "
                          "server, one dtach master per session), not the shells; PSS shares common pages fairly "
                          "between processes; wakeups are context switches.");
        report_->footnote("  all processes: the same with every process of the attached clients added (the "
                          "client and its relay; the driver itself is morv's client in the morv and relay "
                          "columns and is not counted); RSS of one attached client likewise.");
        report_->footnote("idle CPU: on-CPU time from /proc/PID/task/*/schedstat over one " +
                          std::to_string(config_.idle_seconds) +
                          " s window, all peers idling side by side; the stat-ticks rows count utime + stime "
                          "from /proc/PID/stat, whole clock ticks of " +
                          std::to_string(1000 / ::sysconf(_SC_CLK_TCK)) + " ms, so small figures read as 0.");
    }

    // Ctrl-C typed while the program in the session floods its terminal: the
    // time from writing the byte until the program has ended.
    void interrupt() {
        const std::string med = "Ctrl-C under flood median, ms", worst = "Ctrl-C under flood worst, ms";
        std::printf("Ctrl-C under flood: %d trials of `yes` interrupted after %d ms of output\n",
                    config_.interrupt_trials, 300);
        std::map<std::string, std::vector<double>> times;
        for (int trial = 0; trial < config_.interrupt_trials; ++trial) {
            for (auto& peer : peers_) {
                attempt(*peer, "Ctrl-C", [&] {
                    std::string t = tag(), session = "flood" + t, pidfile = dir_ / (t + ".pid");
                    peer->new_session(session, {"/bin/sh", "-c", "echo $$ >" + pidfile + ".new && mv " + pidfile +
                                                                     ".new " + pidfile + " && exec yes"});
                    try {
                        times[peer->name()].push_back(interrupt_once(*peer, session, pidfile));
                    } catch (const Failure&) {
                        try {
                            peer->end_session(session);
                        } catch (const Failure&) {
                        }
                        throw;
                    }
                    try {
                        peer->end_session(session);  // ended with its program for most peers already
                    } catch (const Failure&) {
                    }
                }, {med, worst});
            }
        }
        median_and_worst(times, med, worst);
        report_->footnote("Ctrl-C under flood: `yes` floods the session while the client reads everything; time "
                          "from writing ^C (the client's input) until the program has ended (a pidfd of it "
                          "becomes readable); " + std::to_string(config_.interrupt_trials) + " trials.");
    }

    // Ctrl-C typed while the program floods the terminal with lines wider than
    // it: the time until the shell's prompt that follows is on the client's
    // screen, which is what the user waits for.
    void interrupt_wide() {
        const std::string med = "Ctrl-C under 200-column lines, to the prompt, median, ms",
                          worst = "Ctrl-C under 200-column lines, to the prompt, worst, ms";
        std::printf("Ctrl-C under 200-column lines: %d trials, to the prompt on the client's screen\n",
                    config_.interrupt_trials);
        std::map<std::string, std::vector<double>> times;
        for (int trial = 0; trial < config_.interrupt_trials; ++trial) {
            for (auto& peer : peers_) {
                attempt(*peer, "Ctrl-C under wide lines", [&] {
                    std::string t = tag(), session = "wide" + t;
                    // The prompt stands for the shell's: printed once the flood has ended.
                    // (No double quote or backslash: the command travels in JSON unescaped.)
                    peer->new_session(session, {"/bin/sh", "-c",
                                                "trap : INT; yes $(printf %0200d 0); echo; echo '" +
                                                    marker("prompt", t) + "'; exec sleep 1000000"});
                    auto v = peer->attach(session);
                    // Read at the pace of a terminal that draws wide lines at
                    // kWidePace: each piece read takes its time to draw.
                    std::string seen;
                    bool prompted = false;
                    const std::string prompt = marker("prompt", t);
                    auto draw = [&](Deadline d) {
                        std::string_view got = v->next_output(d);
                        if (got.empty()) return false;
                        seen.append(got);
                        prompted = prompted || seen.find(prompt) != std::string::npos;
                        if (seen.size() > prompt.size()) seen.erase(0, seen.size() - prompt.size());
                        sleep_for(std::chrono::milliseconds(got.size() * 1000 / kWidePace));
                        return true;
                    };
                    auto flood = Clock::now();
                    while (seconds_since(flood) < 0.3) {
                        if (!draw(Deadline::in(1s))) fail("no flood of output");
                    }
                    auto t0 = Clock::now();
                    v->type("\x03");
                    auto d = Deadline::in(30s);
                    while (!prompted) {
                        if (!draw(d)) fail("no prompt after ^C");
                    }
                    times[peer->name()].push_back(seconds_since(t0) * 1e3);
                    v.reset();
                    peer->end_session(session);
                }, {med, worst});
            }
        }
        median_and_worst(times, med, worst);
        report_->footnote("Ctrl-C under 200-column lines: `yes` of 200-character lines floods an 80-column "
                          "session; the client's output is read at " + std::to_string(kWidePace >> 20) +
                          " MiB/s, as a terminal drawing such lines would take it; time from writing ^C until "
                          "the line the shell prints after it is in the client's output; " +
                          std::to_string(config_.interrupt_trials) + " trials.");
    }

    // A client attaching afresh to a session whose log is full: the time until
    // the session's current screen is drawn. Only clients that draw the screen
    // take part; the others replay the whole log. The first row draws the
    // screen alone, as tmux does; the second lets morv write its default
    // history above it first, which tmux does not have.
    void fresh_attach() {
        // Text lines reach the terminal as CR LF: this much fills the 16 MiB log
        // without a trim.
        const unsigned long long bytes = ((16ull << 20) - (256ull << 10)) * 80 / 81;
        const std::string row = "fresh attach to a full 16 MiB log, to the screen, ms";
        const std::string history_row = "  with the default history above it, ms";
        std::printf("fresh attach: a session with a full 16 MiB log, %d trials\n", config_.trials);
        std::map<std::string, std::vector<double>> times, history_times;
        for (int trial = 0; trial < config_.trials; ++trial) {
            for (auto& peer : peers_) {
                if (peer->history() != History::Screen) continue;
                attempt(*peer, "fresh attach", [&] {
                    // Each client attaches to a session of its own, which
                    // nobody has attached to since it filled its log: the
                    // one writing history finds that all of it is new to
                    // this user, and neither finds work left by the other.
                    for (std::optional<int> lines : {std::optional<int>(0), std::optional<int>()}) {
                        if (!lines && peer->name() == "tmux") continue;
                        std::string t = tag(), session = "fresh" + t, done = dir_ / (t + ".done");
                        produce_while_detached(*peer, session, bytes, t, done);
                        auto t0 = Clock::now();
                        auto v = peer->attach_with_history(session, lines);
                        if (!v->wait_for(marker("end", t), Deadline::in(60s))) fail("the screen was not drawn");
                        (lines ? times : history_times)[peer->name()].push_back(seconds_since(t0) * 1e3);
                        v.reset();
                        peer->end_session(session);
                    }
                }, {row, history_row});
            }
        }
        for (auto& [name, v] : times) {
            report_->row(row, 1).cells[name] = Cell{median(v), "", true};
            std::printf("  %-10s %.1f ms\n", name.c_str(), median(v));
        }
        for (auto& [name, v] : history_times) {
            report_->row(history_row, 1).cells[name] = Cell{median(v), "", true};
            std::printf("  %-10s %.1f ms with history\n", name.c_str(), median(v));
        }
        if (!history_times.empty())
            report_->row(history_row, 1).cells["tmux"] = Cell{std::nullopt, "n/a (no history)", false};
        report_->footnote("fresh attach: a client starts and attaches to a session whose 16 MiB log is full; "
                          "time until the end marker on its last screen is in the client's output; median of " +
                          std::to_string(config_.trials) + ". The first row draws the screen only (`morv attach "
                          "--history 0`, like tmux); the second is `morv attach` writing its default history "
                          "(up to 10,000 lines) above the screen first, which tmux does not do.");
    }

    // Commands run one after another, each one's output and status read
    // back: `morv run` (in the morv column) against the best tmux script.
    void commands() {
        const long lines = 100000;
        std::printf("commands: %d \"echo N\" one after another, then one printing %ld lines\n", config_.commands,
                    lines);
        auto present = [&](const std::string& name) {
            return std::any_of(peers_.begin(), peers_.end(), [&](const auto& p) { return p->name() == name; });
        };
        std::vector<std::unique_ptr<CommandRunner>> runners;
        auto start = [&](const std::string& name, const std::function<std::unique_ptr<CommandRunner>()>& make) {
            try {
                runners.push_back(make());
            } catch (const Failure& e) {
                std::printf("  %-10s not measured: %s\n", name.c_str(), e.what());
            }
        };
        if (present("morv") && !config_.client.empty())
            start("morv", [&] { return morv_runner(config_.client, config_.agent, dir_); });
        if (present("tmux")) start("tmux", [&] { return tmux_runner(dir_); });
        std::map<std::string, CommandFigures> figures;
        std::map<std::string, std::string> failed;
        // Command by command, the runners taking turns.
        auto each = [&](const std::function<void(CommandRunner&, CommandFigures&)>& step) {
            for (auto& r : runners) {
                if (failed.count(r->name())) continue;
                try {
                    step(*r, figures[r->name()]);
                } catch (const Failure& e) {
                    failed[r->name()] = e.what();
                    figures.erase(r->name());
                    std::printf("  %-10s failed: %s\n", r->name().c_str(), e.what());
                }
            }
        };
        for (int i = 1; i <= config_.commands; ++i) {
            each([&](CommandRunner& r, CommandFigures& f) {
                auto t0 = Clock::now();
                bool exact = r.echo(i);
                f.ms.push_back(seconds_since(t0) * 1e3);
                f.exact += exact;
            });
        }
        each([&](CommandRunner& r, CommandFigures& f) {
            auto t0 = Clock::now();
            f.big_missing = r.seq(lines);
            f.big_s = seconds_since(t0);
        });
        // More than the log keeps, to a reader asleep at first: every byte
        // must wait somewhere other than the trimmed log.
        constexpr long kSlowLines = 3000000;
        constexpr int kSleepS = 5;
        each([&](CommandRunner& r, CommandFigures& f) {
            auto t0 = Clock::now();
            long missing = r.slow_seq(kSlowLines, kSleepS);
            if (missing < 0) return;
            f.slow_missing = missing;
            f.slow_s = seconds_since(t0);
        });
        runners.clear();
        const std::string n = std::to_string(config_.commands);
        for (auto& [name, f] : figures) {
            report_->row(n + " commands: median per command, ms", 2).cells[name] = Cell{median(f.ms), "", true};
            report_->row(n + " commands: p99 per command, ms", 2).cells[name] = Cell{percentile(f.ms, 99), "", true};
            report_->row(n + " commands: results not exact", 0).cells[name] =
                Cell{static_cast<double>(config_.commands - f.exact), "", true};
            report_->row("one command of 100,000 lines: lines not read back", 0).cells[name] =
                Cell{static_cast<double>(f.big_missing), "", true};
            report_->row("one command of 100,000 lines, s", 2).cells[name] = Cell{f.big_s, "", true};
            if (f.slow_s >= 0) {
                report_->row("3,000,000 lines to a reader asleep 5 s: lines not read back", 0).cells[name] =
                    Cell{static_cast<double>(f.slow_missing), "", true};
                report_->row("3,000,000 lines to a reader asleep 5 s, s", 2).cells[name] = Cell{f.slow_s, "", true};
                std::printf("  %-10s 3,000,000 lines to a slow reader: %.2f s, %ld missing\n", name.c_str(), f.slow_s,
                            f.slow_missing);
            }
            std::printf("  %-10s median %.2f ms, p99 %.2f ms, %d of %d exact; %ld lines: %.2f s, %ld missing\n",
                        name.c_str(), median(f.ms), percentile(f.ms, 99), f.exact, config_.commands, lines, f.big_s,
                        f.big_missing);
        }
        report_->footnote("commands: " + n + " commands \"echo N\" run one after another in one bash session, each "
                          "one's output and exit status read back and checked, then one \"seq 1 100000\"; morv: "
                          "`morv run` (the morv column); tmux: send-keys of \"clear; CMD; echo rc=$?; tmux wait-for "
                          "-S CHANNEL\", wait-for CHANNEL, capture-pane (-S - for the long one); every process "
                          "started counted in the time; the two take turns command by command.");
    }

    // The same commands from this host to a bash session on a host behind a
    // link slow as a continent's width: each a new process here, as a script
    // runs them: morv over its shared ssh connection, over a new ssh each
    // time and through the user's own ssh master; tmux's script through one
    // ssh ControlMaster (three ssh sessions a command, or its three steps in
    // one).
    void ssh_commands() {
        auto present = [&](const std::string& name) {
            return std::any_of(peers_.begin(), peers_.end(), [&](const auto& p) { return p->name() == name; });
        };
        if (!present("morv") || config_.client.empty()) return;
        const std::string title = std::to_string(config_.ssh_commands) + " commands over ssh, " +
                                  std::to_string(config_.ssh_delay_ms) + " ms each way";
        std::printf("%s\n", title.c_str());
        std::string why;
        if (::geteuid() != 0) why = "needs root (network namespaces)";
        for (const char* tool : {"ip", "vde_switch", "wirefilter", "sshd", "ssh", "ssh-keygen"})
            if (why.empty() && !on_path(tool)) why = std::string(tool) + " is not installed";
        if (!why.empty()) {
            std::printf("  not measured: %s\n", why.c_str());
            report_->footnote("not measured: " + title + ": " + why);
            return;
        }
        std::map<std::string, CommandFigures> figures;
        std::map<std::string, std::string> failed;
        std::vector<std::string> order;
        try {
            TempDir dir("morv-bench-ssh");
            make_dir(dir / "farhome");
            SlowLink link(dir);
            link.set_delay(config_.ssh_delay_ms);
            // Both are run from elsewhere: the far side's shell, ip netns exec.
            const std::string agent = std::filesystem::absolute(config_.agent);
            const std::string client = std::filesystem::absolute(config_.client);
            // The far side's sessions with nothing of root's own in them.
            FarSsh ssh(dir, link, agent, {"HOME=" + dir / "farhome", "HISTFILE=/dev/null", "MORV_AGENT_IDLE=1"});
            FarHost far{link, ssh, dir};
            std::vector<std::unique_ptr<CommandRunner>> runners;
            auto start = [&](const std::function<std::unique_ptr<CommandRunner>()>& make) {
                try {
                    runners.push_back(make());
                    order.push_back(runners.back()->name());
                } catch (const Failure& e) {
                    std::printf("  not measured: %s\n", e.what());
                }
            };
            for (MorvSsh how : {MorvSsh::shared, MorvSsh::each, MorvSsh::user_master})
                start([&] { return morv_ssh_runner(client, far, how); });
            if (present("tmux")) {
                start([&] { return tmux_ssh_runner(far, false); });
                start([&] { return tmux_ssh_runner(far, true); });
            }
            for (int i = 1; i <= config_.ssh_commands && !interrupted(); ++i)
                for (auto& r : runners) {
                    if (failed.count(r->name())) continue;
                    try {
                        auto t0 = Clock::now();
                        bool exact = r->echo(i);
                        figures[r->name()].ms.push_back(seconds_since(t0) * 1e3);
                        figures[r->name()].exact += exact;
                    } catch (const Failure& e) {
                        failed[r->name()] = e.what();
                        std::printf("  %-18s failed: %s\n", r->name().c_str(), e.what());
                    }
                }
            runners.clear();
        } catch (const Failure& e) {
            std::printf("  not measured: %s\n", e.what());
            report_->footnote("not measured: " + title + ": " + e.what());
            return;
        }
        for (const std::string& name : order) {
            auto it = figures.find(name);
            if (it == figures.end() || failed.count(name)) continue;
            const CommandFigures& f = it->second;
            std::printf("  %-18s median %.1f ms, p99 %.1f ms, %d of %d exact\n", name.c_str(), median(f.ms),
                        percentile(f.ms, 99), f.exact, config_.ssh_commands);
        }
        // Each row puts one way of morv's beside one of tmux's; a cell is
        // the same runner's figure wherever it stands.
        struct Pair {
            std::string label, morv, tmux;
        };
        const std::vector<Pair> pairs = {
            {title + ", shared connection / ssh master: median per command, ms", "morv, shared ssh", "tmux, ssh master"},
            {title + ", morv with a new ssh each time: median per command, ms", "morv, new ssh each", "tmux, ssh master"},
            {title + ", morv through the user's ssh master: median per command, ms", "morv, user's master",
             "tmux, ssh master"},
            {title + ", tmux's three steps in one ssh: median per command, ms", "morv, shared ssh", "tmux, one ssh"},
        };
        auto cell = [&](const std::string& runner, double (*figure)(const CommandFigures&)) {
            auto it = figures.find(runner);
            if (it == figures.end() || failed.count(runner)) return Cell{std::nullopt, "-", false};
            return Cell{figure(it->second), "", true};
        };
        auto median_of = [](const CommandFigures& f) { return median(f.ms); };
        auto p99_of = [](const CommandFigures& f) { return percentile(f.ms, 99); };
        for (const Pair& p : pairs) {
            Row& row = report_->row(p.label, 1);
            row.cells["morv"] = cell(p.morv, median_of);
            row.cells["tmux"] = cell(p.tmux, median_of);
        }
        Row& p99 = report_->row(title + ", shared connection / ssh master: p99 per command, ms", 1);
        p99.cells["morv"] = cell("morv, shared ssh", p99_of);
        p99.cells["tmux"] = cell("tmux, ssh master", p99_of);
        auto not_exact = [](const CommandFigures& f) { return static_cast<double>(f.ms.size()) - f.exact; };
        Row& wrong = report_->row(title + ", shared connection / ssh master: results not exact", 0);
        wrong.cells["morv"] = cell("morv, shared ssh", not_exact);
        wrong.cells["tmux"] = cell("tmux, ssh master", not_exact);
        report_->footnote("commands over ssh: the far host of two network namespaces joined through vde_switch and a "
                          "wirefilter holding each packet " + std::to_string(config_.ssh_delay_ms) + " ms each way, "
                          "a private sshd there; \"echo N\" in a bash session there, output and status checked; "
                          "every process of each command started here (ip netns exec, morv or ssh) counted. morv: "
                          "`morv run --ssh`, through its own shared ssh connection (the default), with "
                          "MORV_SSH_PERSIST=0, or with that and an ssh ControlMaster in its --ssh-options; tmux: the "
                          "script above, each step an ssh through one ssh ControlMaster, or all three steps in one "
                          "ssh; the five take turns command by command.");
    }

    // A full log read back as text: the whole of it, and the screen with all
    // of it above, against tmux's capture of a pane that kept the same lines.
    void history() {
        // 80 bytes a line, just inside the agent's 16 MiB log.
        const long lines = config_.quick ? 20000 : (16l << 20) / 80 - 100;
        std::printf("history: %ld lines (%.1f MiB) read back as text, %d trials\n", lines,
                    static_cast<double>(lines * 80) / (1 << 20), config_.trials);
        std::vector<std::unique_ptr<HistoryReader>> readers;
        auto present = [&](const std::string& name) {
            return std::any_of(peers_.begin(), peers_.end(), [&](const auto& p) { return p->name() == name; });
        };
        auto start = [&](const std::string& name, const std::function<std::unique_ptr<HistoryReader>()>& make) {
            try {
                readers.push_back(make());
            } catch (const Failure& e) {
                std::printf("  %-10s not measured: %s\n", name.c_str(), e.what());
            }
        };
        if (present("morv") && !config_.client.empty())
            start("morv", [&] { return morv_history(config_.client, config_.agent, dir_, lines); });
        if (present("tmux")) start("tmux", [&] { return tmux_history(dir_, lines); });
        const std::string all_row = "history " + std::to_string(lines) + " lines as text (morv log), s";
        const std::string both_row = "  screen and history (morv capture --history), s";
        const std::string lost_row = "  of those lines: missing or twice";
        std::map<std::string, std::vector<double>> all_s, both_s;
        std::map<std::string, long> wrong;
        for (int trial = 0; trial < config_.trials; ++trial) {
            for (auto& r : readers) {
                try {
                    auto t0 = Clock::now();
                    std::string text = r->all_text();
                    all_s[r->name()].push_back(seconds_since(t0));
                    wrong[r->name()] = std::max(wrong[r->name()], lines - numbered_lines_in(text, lines));
                    t0 = Clock::now();
                    text = r->screen_and_history();
                    both_s[r->name()].push_back(seconds_since(t0));
                    wrong[r->name()] = std::max(wrong[r->name()], lines - numbered_lines_in(text, lines));
                } catch (const Failure& e) {
                    std::printf("  %-10s failed: %s\n", r->name().c_str(), e.what());
                }
            }
        }
        readers.clear();
        for (auto& [name, v] : all_s) {
            report_->row(all_row, 3).cells[name] = Cell{median(v), "", true};
            report_->row(both_row, 3).cells[name] = Cell{median(both_s[name]), "", true};
            report_->row(lost_row, 0).cells[name] = Cell{static_cast<double>(wrong[name]), "", true};
            std::printf("  %-10s all %.3f s, screen and history %.3f s, %ld lines missing or twice\n", name.c_str(),
                        median(v), median(both_s[name]), wrong[name]);
        }
        report_->footnote("history: a session printed the lines (78 digits each) and waits; morv: `morv log` and "
                          "`morv capture --history` of its full log, each a new process through the relay; tmux: "
                          "`tmux capture-pane -p -S -` of a pane whose history-limit holds every line (the same "
                          "command in both rows); the time of the whole command, output read through a pipe.");
    }

    double interrupt_once(Peer& peer, const std::string& session, const std::string& pidfile) {
        auto v = peer.attach(session);
        pid_t pid = 0;
        auto d = Deadline::in(10s);
        while (pid <= 0) {
            if (d.passed()) fail("the flood program did not start");
            v->next_output(Deadline::in(5ms));
            if (FILE* f = std::fopen(pidfile.c_str(), "r")) {
                if (std::fscanf(f, "%d", &pid) != 1) pid = 0;
                std::fclose(f);
            }
        }
        Fd exited = process_exit_fd(pid);
        if (!exited) fail("no pidfd for %d", pid);
        // The flood runs for a while, read all along like a terminal would.
        auto flood = Clock::now();
        while (seconds_since(flood) < 0.3) {
            if (v->next_output(Deadline::in(100ms)).empty()) fail("no flood of output");
        }
        auto t0 = Clock::now();
        v->type("\x03");
        bool stream = true;
        d = Deadline::in(10s);
        while (!d.passed()) {
            pollfd p[2] = {{exited.get(), POLLIN, 0}, {stream ? v->output_fd() : -1, POLLIN, 0}};
            int r = retry_eintr([&] { return ::poll(p, 2, d.poll_ms()); });
            if (r > 0 && (p[0].revents & POLLIN)) return seconds_since(t0) * 1e3;
            if (r > 0 && p[1].revents) {
                try {
                    v->next_output(Deadline::in(0ms));
                } catch (const Failure&) {
                    stream = false;  // the client ends with the session: only the exit is left to wait for
                }
            }
        }
        fail("the program did not end after ^C");
    }

    // The detach key typed at a client showing a quiet session: the time
    // until the client has printed its closing line.
    void detach() {
        const std::string med = "detach key to closing line median, ms", worst = "detach key to closing line worst, ms";
        std::printf("detach: %d trials of the detach key\n", config_.detach_trials);
        std::map<std::string, std::vector<double>> times;
        for (int trial = 0; trial < config_.detach_trials; ++trial) {
            for (auto& peer : peers_) {
                auto how = peer->detach_key();
                if (!how) continue;
                attempt(*peer, "detach", [&] {
                    std::string session = "leave" + tag();
                    peer->new_session(session, {"/bin/sh", "-c", "stty -echo; while read l; do echo got-$l; done"});
                    try {
                        auto v = peer->attach_detachable(session);
                        // Live once a line typed comes back from the program: the
                        // client's own terminal echoes it before the client runs.
                        until_ready(*v, "x\r", "got-x");
                        auto t0 = Clock::now();
                        v->type(how->keys);
                        if (!v->wait_for(how->closing, Deadline::in(5s))) fail("no closing line after the detach key");
                        times[peer->name()].push_back(seconds_since(t0) * 1e3);
                    } catch (const Failure&) {
                        try {
                            peer->end_session(session);
                        } catch (const Failure&) {
                        }
                        throw;
                    }
                    peer->end_session(session);
                }, {med, worst});
            }
        }
        median_and_worst(times, med, worst);
        report_->footnote("detach: each client's own detach key (morv and dtach ^\\, tmux C-b d) typed at a client "
                          "showing a shell loop; time until the client has printed its closing line; " +
                          std::to_string(config_.detach_trials) + " trials, for the clients that have the key.");
    }

    // Each peer's median and worst time, as two rows and a progress line.
    void median_and_worst(const std::map<std::string, std::vector<double>>& times, const std::string& med,
                          const std::string& worst) {
        for (const auto& [name, v] : times) {
            double most = *std::max_element(v.begin(), v.end());
            report_->row(med, 2).cells[name] = Cell{median(v), "", true};
            report_->row(worst, 2).cells[name] = Cell{most, "", true};
            std::printf("  %-10s median %.2f ms  worst %.2f ms\n", name.c_str(), median(v), most);
        }
    }

    Config config_;
    std::string self_;
    TempDir dir_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<std::string> skipped_;
    std::unique_ptr<Report> report_;
    int serial_ = 0;
};

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) fail("cannot find this program");
    return std::string(buf, static_cast<std::size_t>(n));
}

void print_setting(const Config& config) {
    utsname u{};
    ::uname(&u);
    std::string agent = run({config.agent, "version"}, {}, 5s);
    std::string tmux = installed("tmux") ? run({"tmux", "-V"}, {}, 5s) : "not installed\n";
    std::printf("morv-bench: %s %s, %ld CPUs\n", u.sysname, u.release, ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("  %s", agent.c_str());
    std::printf("  %s", tmux.c_str());
    std::printf("  dtach: %s\n", installed("dtach") ? "installed" : "not installed");
    std::printf("  GNU screen: %s\n", installed("screen") ? "installed, not driven by this bench" : "not installed");
}

int usage() {
    std::fprintf(stderr,
                 "usage: morv-bench --agent PATH [--client PATH] [--quick] [--trials N] [--mib N] [--replay-mib N]\n"
                 "                  [--iterations N] [--sessions N] [--idle-seconds N] [--interrupt-trials N]\n"
                 "                  [--commands N] [--ssh-commands N] [--ssh-delay-ms N] [--detach-trials N]\n"
                 "                  [--measures footprint,live,replay,echo,interrupt,wide,fresh,commands,ssh,detach,history]\n"
                 "                  [--peers morv,relay,client,pty,dtach,tmux]\n");
    return 2;
}

int bench_main(int argc, char** argv) {
    Config config;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto number = [&]() -> int {
            if (i + 1 >= argc) std::exit(usage());
            return std::atoi(argv[++i]);
        };
        if (a == "--agent" && i + 1 < argc) {
            config.agent = argv[++i];
        } else if (a == "--client" && i + 1 < argc) {
            config.client = argv[++i];
        } else if (a == "--quick") {
            config.quick = true;
            config.trials = 1;
            config.live_mib = 8;
            config.replay_mib = 2;
            config.iterations = 200;
            config.warmup = 20;
            config.idle_seconds = 2;
            config.interrupt_trials = 3;
            config.commands = 50;
            config.ssh_commands = 5;
            config.detach_trials = 3;
        } else if (a == "--trials") {
            config.trials = std::max(1, number());
        } else if (a == "--mib") {
            config.live_mib = static_cast<unsigned>(std::max(1, number()));
        } else if (a == "--replay-mib") {
            config.replay_mib = static_cast<unsigned>(std::max(1, number()));
        } else if (a == "--iterations") {
            config.iterations = std::max(1, number());
        } else if (a == "--sessions") {
            config.sessions = std::clamp(number(), 1, 60);
        } else if (a == "--measures" && i + 1 < argc) {
            config.measures = argv[++i];
        } else if (a == "--peers" && i + 1 < argc) {
            config.peers = argv[++i];
        } else if (a == "--commands") {
            config.commands = std::max(1, number());
        } else if (a == "--ssh-commands") {
            config.ssh_commands = std::max(1, number());
        } else if (a == "--ssh-delay-ms") {
            config.ssh_delay_ms = std::max(0, number());
        } else if (a == "--interrupt-trials") {
            config.interrupt_trials = std::max(1, number());
        } else if (a == "--detach-trials") {
            config.detach_trials = std::max(1, number());
        } else if (a == "--idle-seconds") {
            config.idle_seconds = std::max(1, number());
        } else {
            return usage();
        }
    }
    if (config.agent.empty()) return usage();

    install_interrupt_handlers();
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while it runs, also into a file
    // Servers that daemonise (tmux, dtach) are reparented to us, so that we can
    // find them, measure them and end them by pid.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    int status = 0;
    std::string self = self_path();
    print_setting(config);
    Bench bench(config, self);
    try {
        PeerPaths paths{config.agent, self, config.client};
        auto wanted = [&](std::string_view p) { return config.peers.find(p) != std::string::npos; };
        if (wanted("morv")) bench.add_peer(make_morv(paths, bench.dir(), MorvPath::Socket));
        if (wanted("relay")) bench.add_peer(make_morv(paths, bench.dir(), MorvPath::Relay));
        if (wanted("client") && !config.client.empty()) bench.add_peer(make_morv(paths, bench.dir(), MorvPath::Client));
        if (wanted("pty")) bench.add_peer(make_bare_pty());
        if (wanted("dtach") && installed("dtach")) bench.add_peer(make_dtach(bench.dir()));
        if (wanted("tmux") && installed("tmux")) bench.add_peer(make_tmux(bench.dir()));
        bench.run_all();
        bench.print();
    } catch (const Failure& e) {
        std::fprintf(stderr, "morv-bench: %s\n", e.what());
        status = 1;
    }
    bench.stop_all();
    return status;
}

}  // namespace

}  // namespace bench

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "gen") == 0) return bench::run_generator(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "echo") == 0) return bench::run_echo(argc - 1, argv + 1);
    try {
        if (argc >= 2 && std::strcmp(argv[1], "helper") == 0) return bench::run_helper_bench(argc - 1, argv + 1);
        if (argc >= 2 && std::strcmp(argv[1], "slowlink") == 0) return bench::run_slowlink_bench(argc - 1, argv + 1);
        return bench::bench_main(argc, argv);
    } catch (const bench::Failure& e) {
        std::fprintf(stderr, "morv-bench: %s\n", e.what());
        bench::end_all_adopted();
        return 1;
    }
}
