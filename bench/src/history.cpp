/*
 * Starts a session that prints a known set of numbered lines, then lets the caller read them back
 * and count them. Each reader's constructor launches the session and blocks until its output has
 * been kept; the destructor kills it. Reads are external commands run anew for each call, and
 * numbered_lines_in turns their text into a score. That count recognises only the 78-digit format
 * made by program(), so the two must change together.
 */
#include "history.h"

#include "commands.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace bench {

namespace {

// %078g pads each number with zeros to 78 characters. %g keeps six significant digits, so numbers
// up to 999999 stay plain digits. The sleep keeps the session alive while it is read.
std::string program(long lines) {
    return "seq -f %078g 1 " + std::to_string(lines) + "; exec sleep 600";
}

// Waits until ready() holds, checking every few milliseconds.
template <typename F>
void wait_for(F ready, const char* what) {
    auto d = Deadline::in(120s);
    while (!ready()) {
        if (d.passed()) fail("%s", what);
        sleep_for(20ms);
    }
}

class MorvHistory : public HistoryReader {
public:
    MorvHistory(const std::string& client, const std::string& agent, const TempDir& dir, long lines)
        : client_(client), agent_(agent) {
        std::string state = dir / "history-morv";
        if (::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir: %s", std::strerror(errno));
        env_ = {"MORV_AGENT_DIR=" + state, "MORV_AGENT_IDLE=1", "XDG_CACHE_HOME=" + state};
        run(morv("new", {"-d", "hist", "--", "sh", "-c", program(lines)}), env_, 20s);
        std::string log = state + "/sessions/hist.log";
        // 20000 lines make 1600000 bytes; a log that does not exist yet counts as not ready.
        auto want = static_cast<off_t>(lines * 80);
        wait_for([&] {
            struct stat st {};
            return ::stat(log.c_str(), &st) == 0 && st.st_size >= want;
        }, "the morv session did not print everything");
    }
    ~MorvHistory() override {
        // A destructor must not throw, so a failed kill is dropped.
        try {
            run(morv("kill", {"hist"}), env_, 20s);
        } catch (const Failure&) {
        }
    }
    std::string name() const override { return "morv"; }
    std::string all_text() override { return run(morv("log", {"hist"}), env_, 120s); }
    std::string screen_and_history() override { return run(morv("capture", {"--history", "hist"}), env_, 120s); }

private:
    std::vector<std::string> morv(const std::string& command, const std::vector<std::string>& rest) const {
        return morv_command(client_, agent_, command, rest);
    }
    std::string client_, agent_;
    EnvChanges env_;
};

class TmuxHistory : public HistoryReader {
public:
    TmuxHistory(const TempDir& dir, long lines) : socket_(dir / "history-tmux.sock") {
        // A history that holds every line, as the log does.
        run(tmux({"start-server", ";", "set-option", "-g", "history-limit", std::to_string(lines + 1000), ";",
                  "new-session", "-d", "-s", "hist", "-x", "80", "-y", "24", "sh -c '" + program(lines) + "'"}),
            {}, 20s);
        wait_for([&] {
            std::string n = run(tmux({"display", "-p", "-t", "hist", "#{history_size}"}), {}, 20s);
            // Up to 24 lines are still on the pane's screen and not in its history, so 20000 lines
            // count as printed at 19976.
            return std::atol(n.c_str()) >= lines - 24;
        }, "the tmux session did not print everything");
    }
    ~TmuxHistory() override {
        try {
            run(tmux({"kill-server"}), {}, 20s);
        } catch (const Failure&) {
        }
    }
    std::string name() const override { return "tmux"; }
    std::string all_text() override { return run(tmux({"capture-pane", "-p", "-S", "-", "-t", "hist"}), {}, 120s); }
    // The capture from the start of the history already ends with the screen.
    std::string screen_and_history() override { return all_text(); }

private:
    std::vector<std::string> tmux(std::vector<std::string> args) const {
        // A socket of its own and an empty configuration keep this server apart from the user's.
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return args;
    }
    std::string socket_;
};

}  // namespace

long numbered_lines_in(const std::string& text, long lines) {
    std::vector<bool> seen(static_cast<std::size_t>(lines) + 1);
    long found = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.size() != 78 || line.find_first_not_of("0123456789") != std::string::npos) continue;
        long n = std::stol(line);
        if (n < 1 || n > lines) continue;
        // A line seen twice adds 1 and then takes 1 away, so it scores the same as a missing one.
        found += seen[static_cast<std::size_t>(n)] ? -1 : 1;  // twice counts against
        seen[static_cast<std::size_t>(n)] = true;
    }
    return found;
}

std::unique_ptr<HistoryReader> morv_history(const std::string& client, const std::string& agent, const TempDir& dir,
                                            long lines) {
    return std::make_unique<MorvHistory>(client, agent, dir, lines);
}

std::unique_ptr<HistoryReader> tmux_history(const TempDir& dir, long lines) {
    return std::make_unique<TmuxHistory>(dir, lines);
}

}  // namespace bench
