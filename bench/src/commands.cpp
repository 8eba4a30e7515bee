#include "commands.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

namespace bench {

namespace {

// The shell both sessions run, with nothing of this machine's user in it.
EnvChanges shell_env(const TempDir& dir) {
    return {"HOME=" + dir.path(), "PS1=$ ", "HISTFILE=/dev/null", "TERM=xterm-256color"};
}

// Lines of "seq 1 lines" not in text, which holds them one a line among
// other lines.
long missing_lines(const std::string& text, long lines) {
    std::vector<bool> seen(static_cast<std::size_t>(lines) + 1);
    long found = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.size() > 12 || line.find_first_not_of("0123456789") != std::string::npos) continue;
        long n = std::stol(line);
        if (n < 1 || n > lines || seen[static_cast<std::size_t>(n)]) continue;
        seen[static_cast<std::size_t>(n)] = true;
        ++found;
    }
    return lines - found;
}

// A command that may fail: its output, or nullopt.
std::optional<std::string> output_of(const std::vector<std::string>& argv, const EnvChanges& env) {
    try {
        return run(argv, env, 120s);
    } catch (const Failure&) {
        return std::nullopt;
    }
}

class MorvRunner : public CommandRunner {
public:
    MorvRunner(const std::string& client, const std::string& agent, const TempDir& dir)
        : client_(client), agent_(agent), env_(shell_env(dir)) {
        std::string state = dir / "commands-morv";
        if (::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir: %s", std::strerror(errno));
        env_.push_back("MORV_AGENT_DIR=" + state);
        env_.push_back("MORV_AGENT_IDLE=1");  // the daemon leaves soon after the last command
        // The shell a user's session gets: the creator's, with morv's hooks.
        env_.push_back("SHELL=/bin/bash");
        run(morv("new", {"-d", "runs"}), env_, 20s);
        run(morv("run", {"--timeout", "20", "runs", "true"}), env_, 30s);
    }
    ~MorvRunner() override { output_of(morv("kill", {"runs"}), env_); }
    std::string name() const override { return "morv"; }
    bool echo(int n) override {
        std::string text = std::to_string(n);
        // A status other than 0 gives no output here.
        return output_of(morv("run", {"runs", "echo", text}), env_) == text + "\n";
    }
    long seq(long lines) override {
        std::optional<std::string> out = output_of(morv("run", {"runs", "seq", "1", std::to_string(lines)}), env_);
        return out ? missing_lines(*out, lines) : lines;
    }
    long slow_seq(long lines, int sleep_s) override {
        std::string line;
        for (const std::string& w : morv("run", {"runs", "seq", "1", std::to_string(lines)}))
            line += (line.empty() ? "'" : " '") + w + "'";
        line += " | (sleep " + std::to_string(sleep_s) + "; cat)";
        std::optional<std::string> out = output_of({"sh", "-c", line}, env_);
        return out ? missing_lines(*out, lines) : lines;
    }

private:
    std::vector<std::string> morv(const std::string& command, const std::vector<std::string>& rest) const {
        return morv_command(client_, agent_, command, rest);
    }
    std::string client_, agent_;
    EnvChanges env_;
};

class TmuxRunner : public CommandRunner {
public:
    explicit TmuxRunner(const TempDir& dir) : socket_(dir / "commands-tmux.sock"), env_(shell_env(dir)) {
        run(tmux({"new-session", "-d", "-s", "runs", "-x", "80", "-y", "24", "bash --norc -i"}), env_, 20s);
    }
    ~TmuxRunner() override { output_of(tmux({"kill-server"}), env_); }
    std::string name() const override { return "tmux"; }
    bool echo(int n) override {
        std::string text = std::to_string(n);
        return script("echo " + text, "c" + text, false).rfind(text + "\nrc=0\n", 0) == 0;
    }
    long seq(long lines) override {
        run(tmux({"clear-history", "-t", "runs"}), env_, 20s);
        return missing_lines(script("seq 1 " + std::to_string(lines), "seq", true), lines);
    }

private:
    std::vector<std::string> tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return args;
    }
    // The command clears the screen first, so that the pane shows its output
    // and its status line, and signals a channel of its own when done.
    std::string script(const std::string& command, const std::string& channel, bool whole) {
        std::string line = "clear; " + command + "; echo \"rc=$?\"; tmux -S " + socket_ + " wait-for -S " + channel;
        run(tmux({"send-keys", "-t", "runs", "-l", line, ";", "send-keys", "-t", "runs", "Enter"}), env_, 20s);
        run(tmux({"wait-for", channel}), env_, 120s);
        std::vector<std::string> capture = {"capture-pane", "-p", "-t", "runs"};
        if (whole) capture.insert(capture.end(), {"-S", "-"});
        return run(tmux(capture), env_, 20s);
    }
    std::string socket_;
    EnvChanges env_;
};

}  // namespace

std::vector<std::string> morv_command(const std::string& client, const std::string& agent, const std::string& command,
                                      const std::vector<std::string>& rest) {
    std::vector<std::string> argv{client, command, "--agent", agent};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

std::unique_ptr<CommandRunner> morv_runner(const std::string& client, const std::string& agent, const TempDir& dir) {
    return std::make_unique<MorvRunner>(client, agent, dir);
}

std::unique_ptr<CommandRunner> tmux_runner(const TempDir& dir) { return std::make_unique<TmuxRunner>(dir); }

}  // namespace bench
