// `morv-bench slowlink`: typing over a slow link, as a person at a terminal
// sees it. Two network namespaces joined by two VDE switches with a delaying
// wire between them (vde_switch + wirefilter: this kernel has no netem); a
// throw-away sshd in the far one, bash behind it; each tool's client on a
// pseudo-terminal of the driver in the near one, its output read into a
// terminal model. For every key the time from writing it to the moment its
// glyph stands in its cell of the model is taken.
//
//   typing     N keys (50) typed G ms apart (300) at a bash prompt: the median
//              key-to-glyph time, and how many keys were shown before one
//              round trip of the link had passed
//   password   P prompts (`read -s`) answered key by key while the link is
//              slow: the prompts at which anything typed ever stood on the
//              prompt's row
//
// Tools: morv attach --ssh with --predict never (what morv did before it
// guessed) and with --predict adaptive, ssh -t, and mosh (Debian's, its own
// adaptive prediction). Root only (namespaces); everything started is ended
// by pid, the namespaces and the private directory are removed.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "far_link.h"
#include "morv/tty/screen.h"
#include "programs.h"
#include "support.h"

namespace bench {

namespace {

struct SlowConfig {
    std::string morv, agent;
    std::vector<int> delays{100, 30, 0};  // each way, ms
    std::vector<std::string> tools{"morv", "morv-predict", "ssh", "mosh"};
    int keys = 50;
    int gap_ms = 300;
    int prompts = 200;
    int prompt_delay = 100;
    // --heal: cuts of these many seconds instead of typing; each time from
    // the heal to the first new output on the client's screen.
    std::vector<int> cuts;
    int trials = 3;
};

constexpr int kCols = 80, kRows = 24;
const std::string kPrompt = "$ ";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A client on a pseudo-terminal of the driver, read into a terminal model.
class Seen {
public:
    Seen(const std::vector<std::string>& argv, const EnvChanges& env) : screen_(kRows, kCols) {
        child_ = Child::spawn_on_pty(argv, env, kCols, kRows, master_);
        set_nonblocking(master_.get());
    }
    ~Seen() { child_.end(); }

    // Reads what is there, waiting at most until d; true when something came.
    bool pump(Deadline d) {
        if (!wait_fd(master_.get(), POLLIN, d)) return false;
        std::string got;
        while (read_once(master_.get(), got, 65536) > 0) {
        }
        if (got.empty()) return false;
        screen_.feed(got);
        screen_.flush();
        all_ += got;
        return true;
    }
    // Reads until the model shows what want asks, or the deadline.
    template <typename Want>
    bool until(Want&& want, std::chrono::milliseconds timeout) {
        Deadline d = Deadline::in(timeout);
        while (!want()) {
            if (d.passed() || interrupted()) return false;
            pump(d);
        }
        return true;
    }
    void type(std::string_view keys) { write_all(master_.get(), keys, Deadline::in(5s)); }
    morv::tty::Screen& screen() { return screen_; }
    std::string row_text(int row) {
        auto rows = screen_.text();
        return row < static_cast<int>(rows.size()) ? rows[static_cast<std::size_t>(row)] : "";
    }
    bool cursor_after_prompt() {
        auto [row, col] = screen_.cursor();
        return col >= 2 && row_text(row).ends_with("$") && screen_.cell(row, col - 2).text == "$";
    }
    Child& child() { return child_; }
    // Everything the client wrote so far.
    const std::string& written() const { return all_; }

private:
    Fd master_;
    Child child_;
    morv::tty::Screen screen_;
    std::string all_;
};

struct Typing {
    std::vector<double> latencies;  // per key, ms; a key never shown counts as the time waited
    int before_round_trip = 0;
    int never = 0;
    // Keys whose glyph came with an escape sequence: a guess drawn (and put
    // back) by morv; bash echoes a plain character as it is. (mosh draws
    // everything with sequences: not counted for it.)
    int drawn = 0;
};

// Types keys one at a time at the prompt and times each glyph.
Typing type_keys(Seen& s, const SlowConfig& c, int round_trip_ms) {
    Typing t;
    auto [row, col0] = s.screen().cursor();
    std::vector<Clock::time_point> typed(static_cast<std::size_t>(c.keys));
    std::vector<double> seen(static_cast<std::size_t>(c.keys), -1);
    std::vector<std::size_t> from(static_cast<std::size_t>(c.keys), 0);
    auto glyph = [](int i) { return std::string(1, static_cast<char>('a' + i % 26)); };
    // Looks at every key typed so far; a key shows once its cell has it.
    auto look = [&](int upto) {
        for (int i = 0; i < upto; ++i)
            if (seen[static_cast<std::size_t>(i)] < 0 && s.screen().cell(row, col0 + i).text == glyph(i)) {
                seen[static_cast<std::size_t>(i)] = ms_since(typed[static_cast<std::size_t>(i)]);
                if (s.written().find('\x1b', from[static_cast<std::size_t>(i)]) != std::string::npos) ++t.drawn;
            }
    };
    for (int i = 0; i < c.keys && !interrupted(); ++i) {
        typed[static_cast<std::size_t>(i)] = Clock::now();
        from[static_cast<std::size_t>(i)] = s.written().size();
        s.type(glyph(i));
        Deadline next = Deadline::in(std::chrono::milliseconds(c.gap_ms));
        while (!next.passed()) {
            s.pump(next);
            look(i + 1);
        }
    }
    s.until([&] {
        look(c.keys);
        return std::all_of(seen.begin(), seen.end(), [](double v) { return v >= 0; });
    }, 5s);
    for (int i = 0; i < c.keys; ++i) {
        double v = seen[static_cast<std::size_t>(i)];
        if (v < 0) {
            ++t.never;
            v = ms_since(typed[static_cast<std::size_t>(i)]);
        }
        t.latencies.push_back(v);
        if (v < round_trip_ms) ++t.before_round_trip;
    }
    // The line goes again, so that the next run starts at a clean prompt.
    s.type("\x15");
    s.until([&] { return s.cursor_after_prompt() && s.screen().cursor().second == 2; }, 10s);
    return t;
}

// Answers prompts that echo nothing; counts the prompts at which anything
// ever stood behind the prompt on its row (the row is looked for afresh
// each time: output scrolls it up).
int answer_prompts(Seen& s, int prompts) {
    int shown = 0;
    s.type("for i in $(seq " + std::to_string(prompts) +
           "); do read -rs -p \"pw$i: \" x; echo; echo \"got$i\"; done; echo all-done\r");
    auto has_row = [&](const std::string& text) {
        for (const std::string& r : s.screen().text())
            if (r == text) return true;
        return false;
    };
    for (int i = 1; i <= prompts && !interrupted(); ++i) {
        const std::string prompt = "pw" + std::to_string(i) + ":";
        bool leaked = false;
        // True once the prompt's row is there; notes anything behind it.
        auto look = [&] {
            for (const std::string& r : s.screen().text()) {
                if (!r.starts_with(prompt)) continue;
                if (r.size() > prompt.size()) leaked = true;
                return true;
            }
            return false;
        };
        if (!s.until(look, 20s)) fail("no prompt %d", i);
        // Each character alone, as a person types a password.
        for (char ch : std::string("hunter2")) {
            s.type(std::string(1, ch));
            Deadline d = Deadline::in(40ms);
            while (!d.passed()) {
                s.pump(d);
                look();
            }
        }
        s.type("\r");
        const std::string got = "got" + std::to_string(i);
        if (!s.until([&] {
                look();
                return has_row(got);
            }, 20s))
            fail("no answer to prompt %d", i);
        if (leaked) ++shown;
    }
    s.until([&] { return has_row("all-done"); }, 20s);
    return shown;
}

// The argv that shows a bash at the far end in this tool's client; the
// "local" tools attach to a session of this host, with no link at all.
std::vector<std::string> client_argv(const std::string& tool, const SlowConfig& c, const SlowLink& link,
                                     const FarSsh& ssh, int run) {
    const std::string host = std::string("root@") + SlowLink::kFarAddr;
    const std::vector<std::string> shell{"env", "PS1=" + kPrompt, "HISTFILE=/dev/null", "bash", "--norc", "--noprofile"};
    std::vector<std::string> argv;
    if (tool.starts_with("morv")) {
        const bool local = tool.ends_with("local");
        argv = {c.morv, "attach", "--history", "0", "--predict", tool.starts_with("morv-predict") ? "adaptive" : "never"};
        if (tool == "morv-ssh") argv.insert(argv.end(), {"--link", "ssh"});
        if (tool == "morv-udp") argv.insert(argv.end(), {"--link", "udp"});
        if (!local) {
            argv.insert(argv.end(), {"--ssh", host, "--agent", ssh.agent_script()});
            for (const std::string& o : ssh.options()) argv.push_back("--ssh-option=" + o);
        }
        argv.push_back("slow" + std::to_string(run));
        argv.push_back("--");
        argv.insert(argv.end(), shell.begin(), shell.end());
        return local ? argv : link.near(argv);
    }
    if (tool == "ssh") {
        // ssh joins its command into one line for the far shell.
        argv = {"ssh", "-tt"};
        argv.insert(argv.end(), ssh.options().begin(), ssh.options().end());
        argv.insert(argv.end(), {host, "env 'PS1=" + kPrompt + "' HISTFILE=/dev/null bash --norc --noprofile"});
        return link.near(argv);
    }
    argv = {"mosh", "--ssh=" + ssh.ssh_command(), host, "--"};
    argv.insert(argv.end(), shell.begin(), shell.end());
    return link.near(argv);
}

// The number of the newest "tick N" line on the screen, 0 for none.
int newest_tick(Seen& s) {
    int newest = 0;
    for (const std::string& r : s.screen().text())
        if (r.starts_with("tick") && r.size() > 4 && std::isdigit(static_cast<unsigned char>(r[4])))
            newest = std::max(newest, std::atoi(r.c_str() + 4));
    return newest;
}

// A program at the far end prints a numbered tick ten times a second; the
// link is cut for cut_s, and the time from the heal until the screen shows
// a tick it did not show before is taken (ms; -1 when none came in 60 s).
double heal_to_first_byte(Seen& s, SlowLink& link, int cut_s) {
    s.type("i=0; while :; do i=$((i+1)); echo tick$i; sleep 0.1; done\r");
    if (!s.until([&] { return newest_tick(s) > 20; }, 30s)) fail("no ticks");
    link.cut();
    Deadline during = Deadline::in(std::chrono::seconds(cut_s));
    while (!during.passed() && !interrupted()) s.pump(during);
    const int before = newest_tick(s);
    link.heal();
    const auto healed = Clock::now();
    const bool came = s.until([&] { return newest_tick(s) > before; }, 60s);
    const double ms = came ? ms_since(healed) : -1;
    s.type("\x03");
    return ms;
}

// A private home and caches; a local morv's agent in the private state too.
// No ssh connection is kept shared after the client leaves.
EnvChanges client_env(const TempDir& dir, const std::string& agent) {
    const char* path = std::getenv("PATH");
    const std::string agent_dir = agent.substr(0, agent.rfind('/'));
    return {"PATH=" + agent_dir + ":" + (path ? path : "/usr/bin:/bin"),"TERM=xterm-256color", "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "HOME=" + dir / "home",
            "XDG_CACHE_HOME=" + dir / "cache", "XDG_RUNTIME_DIR=" + dir / "run", "MORV_AGENT_DIR=" + dir / "local",
            "MORV_SSH_PERSIST=0", "MORV_PREDICT", "MORV_HISTORY"};
}

struct Row {
    int delay;
    std::string tool;
    double median_ms;
    int before_round_trip, keys, never;
};

void usage() {
    std::fprintf(stderr,
                 "usage: morv-bench slowlink --morv PATH --agent PATH [--delays 100,30,0] [--keys N]\n"
                 "       [--gap-ms N] [--prompts N] [--tools morv,morv-predict,ssh,mosh]\n"
                 "       [--heal 5,30,120 --trials N --tools morv-ssh,morv-udp,mosh]\n");
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string w; std::getline(in, w, ',');)
        if (!w.empty()) out.push_back(w);
    return out;
}

}  // namespace

int run_slowlink_bench(int argc, char** argv) {
    SlowConfig c;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--morv") c.morv = value();
        else if (a == "--agent") c.agent = value();
        else if (a == "--delays") {
            c.delays.clear();
            for (const std::string& d : split(value())) c.delays.push_back(std::stoi(d));
        } else if (a == "--tools") c.tools = split(value());
        else if (a == "--keys") c.keys = std::stoi(value());
        else if (a == "--gap-ms") c.gap_ms = std::stoi(value());
        else if (a == "--prompts") c.prompts = std::stoi(value());
        else if (a == "--heal") {
            for (const std::string& d : split(value())) c.cuts.push_back(std::stoi(d));
        } else if (a == "--trials") c.trials = std::stoi(value());
        else {
            usage();
            return 2;
        }
    }
    if (c.morv.empty() || c.agent.empty()) {
        usage();
        return 2;
    }
    // Both are run from elsewhere (the far side's shell, another directory).
    c.morv = std::filesystem::absolute(c.morv);
    c.agent = std::filesystem::absolute(c.agent);
    if (::geteuid() != 0) fail("the slow link needs network namespaces: run as root");
    for (const char* tool : {"ip", "vde_switch", "wirefilter", "sshd", "ssh", "ssh-keygen"})
        if (!on_path(tool)) fail("%s is not installed (scripts/install-deps.sh installs it)", tool);
    if (std::find(c.tools.begin(), c.tools.end(), "mosh") != c.tools.end() && !on_path("mosh")) {
        std::fprintf(stderr, "mosh is not installed: its rows are left out\n");
        std::erase(c.tools, "mosh");
    }
    install_interrupt_handlers();
    // The servers that daemonise (the agents, mosh-server) stay ours, to be ended.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    TempDir dir("morv-slowlink");
    ::mkdir((dir / "home").c_str(), 0700);
    for (const char* sub : {"cache", "run", "local"}) ::mkdir((dir / sub).c_str(), 0700);
    std::vector<Row> rows;
    std::map<std::string, int> password_shown;
    {
        SlowLink link(dir);
        FarSsh ssh(dir, link, c.agent);
        int run_no = 0;
        if (!c.cuts.empty()) {
            std::printf("heal to first byte: a tick every 100 ms at the far end, the link cut and healed\n");
            std::printf("\n| delay each way | cut | tool | heal to first new byte, each trial | median |\n|---|---|---|---|---|\n");
            for (int delay : c.delays) {
                link.set_delay(delay);
                for (int cut : c.cuts)
                    for (const std::string& tool : c.tools) {
                        std::vector<double> got;
                        std::string each;
                        for (int trial = 0; trial < c.trials && !interrupted(); ++trial) {
                            try {
                                Seen s(client_argv(tool, c, link, ssh, ++run_no), client_env(dir, c.agent));
                                if (!s.until([&] { return s.cursor_after_prompt(); }, 30s)) fail("no prompt");
                                Deadline settle = Deadline::in(2s);
                                while (!settle.passed()) s.pump(settle);
                                const double ms = heal_to_first_byte(s, link, cut);
                                got.push_back(ms < 0 ? 60000 : ms);
                                char one[32];
                                std::snprintf(one, sizeof one, "%s%.0f", each.empty() ? "" : ", ", ms);
                                each += one;
                                s.type("exit\r");
                                s.child().wait(Deadline::in(10s));
                            } catch (const Failure& e) {
                                each += std::string(each.empty() ? "" : ", ") + "failed (" + e.what() + ")";
                            }
                        }
                        std::printf("| %d ms | %d s | %s | %s ms | %.0f ms |\n", delay, cut, tool.c_str(), each.c_str(),
                                    median(got));
                        std::fflush(stdout);
                    }
            }
        }
        if (!c.cuts.empty()) c.delays.clear();
        if (!c.delays.empty())
            std::printf("slow link: %d keys %d ms apart at a bash prompt, %dx%d\n", c.keys, c.gap_ms, kCols, kRows);
        for (int delay : c.delays) {
            link.set_delay(delay);
            std::vector<std::string> tools = c.tools;
            // On this host itself, with no link: the echo as quick as it gets.
            if (delay == 0) tools.insert(tools.end(), {"morv-local", "morv-predict-local"});
            for (const std::string& tool : tools) {
                if (interrupted()) break;
                try {
                    Seen s(client_argv(tool, c, link, ssh, ++run_no), client_env(dir, c.agent));
                    if (!s.until([&] { return s.cursor_after_prompt(); }, 30s)) {
                        std::string shown;
                        for (const std::string& r : s.screen().text()) shown += r + " | ";
                        fail("%s shows no prompt at %d ms: %s", tool.c_str(), delay, shown.c_str());
                    }
                    // The tools measure the link for a moment first, as a person
                    // reads the prompt before typing.
                    Deadline settle = Deadline::in(2s);
                    while (!settle.passed()) s.pump(settle);
                    Typing t = type_keys(s, c, 2 * delay);
                    rows.push_back({delay, tool, median(t.latencies), t.before_round_trip, c.keys, t.never});
                    std::printf("  %3d ms each way  %-13s median %7.1f ms, %2d of %d keys before one round trip",
                                delay, tool.c_str(), median(t.latencies), t.before_round_trip, c.keys);
                    if (tool.starts_with("morv")) std::printf(", %d drawn as a guess", t.drawn);
                    std::printf("\n");
                    std::fflush(stdout);
                    if (delay == c.prompt_delay && c.prompts > 0 && tool != "ssh") {
                        password_shown[tool] = answer_prompts(s, c.prompts);
                        std::printf("  %3d ms each way  %-13s %d of %d password prompts showed a typed character\n",
                                    delay, tool.c_str(), password_shown[tool], c.prompts);
                    }
                    s.type("exit\r");
                    s.child().wait(Deadline::in(10s));
                } catch (const Failure& e) {
                    std::printf("  %3d ms each way  %-13s failed: %s\n", delay, tool.c_str(), e.what());
                }
            }
        }
    }
    end_all_adopted();
    std::printf("\n| delay each way | tool | median key-to-glyph | keys before one round trip |\n|---|---|---|---|\n");
    for (const Row& r : rows)
        std::printf("| %d ms | %s | %.1f ms | %d of %d |\n", r.delay, r.tool.c_str(), r.median_ms, r.before_round_trip,
                    r.keys);
    for (const auto& [tool, n] : password_shown)
        std::printf("password prompts at %d ms, %s: %d of %d showed a typed character\n", c.prompt_delay,
                    tool.c_str(), n, c.prompts);
    return 0;
}

}  // namespace bench
