#include "commands.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <sys/stat.h>

#include "far_link.h"
#include "morv/tty/text.h"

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

// A line for the POSIX shell ssh hands its command to, each word one word there.
std::string quoted_line(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        if (!line.empty()) line += ' ';
        line += morv::tty::shell_word(w);
    }
    return line;
}

const std::string kFarDestination = std::string("root@") + SlowLink::kFarAddr;

// What the near side's processes run with: a home, runtime directory and
// state of their own, so that nothing of this machine's user is read or kept.
EnvChanges near_env(const FarHost& far) {
    for (const char* sub : {"home", "run", "local"}) make_dir(far.dir / sub);
    return {"HOME=" + far.dir / "home", "XDG_RUNTIME_DIR=" + far.dir / "run", "MORV_AGENT_DIR=" + far.dir / "local",
            "TERM=xterm-256color", "SHELL=/bin/bash"};
}

// Ends the ssh master connection at control_path (an ssh ControlPath).
std::vector<std::string> end_master(const FarHost& far, const std::string& control_path) {
    std::vector<std::string> argv = {"ssh", "-q", "-Oexit", "-oControlPath=" + control_path};
    argv.insert(argv.end(), far.ssh.options().begin(), far.ssh.options().end());
    argv.push_back(kFarDestination);
    return far.link.near(argv);
}

class MorvSshRunner : public CommandRunner {
public:
    MorvSshRunner(const std::string& client, const FarHost& far, MorvSsh how)
        : far_(far), client_(client), how_(how), env_(near_env(far)) {
        static const char* const kNames[] = {"shared", "each", "master"};
        session_ = kNames[static_cast<int>(how)];
        name_ = std::string("morv, ") +
                (how == MorvSsh::shared ? "shared ssh" : how == MorvSsh::each ? "new ssh each" : "user's master");
        // The tests' environment turns sharing off; here it is the user's default.
        env_.push_back(how == MorvSsh::shared ? "MORV_SSH_PERSIST" : "MORV_SSH_PERSIST=0");
        run(morv("new", {"-d", session_}), env_, 30s);
        run(morv("run", {"--timeout", "20", session_, "true"}), env_, 30s);
    }
    ~MorvSshRunner() override {
        output_of(morv("kill", {session_}), env_);
        if (how_ != MorvSsh::each) output_of(end_master(far_, control_path()), env_);
    }
    std::string name() const override { return name_; }
    bool echo(int n) override {
        std::string text = std::to_string(n);
        return output_of(morv("run", {session_, "echo", text}), env_) == text + "\n";
    }
    long seq(long lines) override {
        std::optional<std::string> out = output_of(morv("run", {session_, "seq", "1", std::to_string(lines)}), env_);
        return out ? missing_lines(*out, lines) : lines;
    }

private:
    std::vector<std::string> morv(const std::string& command, const std::vector<std::string>& rest) const {
        std::vector<std::string> args = {"--ssh", kFarDestination};
        for (const std::string& o : far_.ssh.options()) args.push_back("--ssh-option=" + o);
        if (how_ == MorvSsh::user_master)
            for (const std::string& o : {std::string("-oControlMaster=auto"), "-oControlPath=" + control_path(),
                                         std::string("-oControlPersist=120")})
                args.push_back("--ssh-option=" + o);
        args.insert(args.end(), rest.begin(), rest.end());
        return far_.link.near(morv_command(client_, far_.ssh.agent_script(), command, args));
    }
    // The shared connection's master: where morv keeps its own, or the user's.
    std::string control_path() const {
        return how_ == MorvSsh::shared ? far_.dir / "run/morv/ssh-%C" : far_.dir / "user-%C";
    }
    const FarHost& far_;
    std::string client_;
    MorvSsh how_;
    std::string session_, name_;
    EnvChanges env_;
};

class TmuxSshRunner : public CommandRunner {
public:
    TmuxSshRunner(const FarHost& far, bool one_session)
        : far_(far), one_session_(one_session), socket_(far.dir / (one_session ? "tmux-one.sock" : "tmux.sock")),
          env_(near_env(far)) {
        name_ = one_session ? "tmux, one ssh" : "tmux, ssh master";
        ssh({"env", "HOME=" + far.dir / "home", "PS1=$ ", "HISTFILE=/dev/null", "TERM=xterm-256color", "tmux", "-S",
             socket_, "-f", "/dev/null", "new-session", "-d", "-s", "runs", "-x", "80", "-y", "24", "bash --norc -i"},
            30s);
    }
    ~TmuxSshRunner() override {
        try {
            ssh(tmux({"kill-server"}), 20s);
        } catch (const Failure&) {
        }
        output_of(end_master(far_, far_.dir / "cm-%C"), env_);
    }
    std::string name() const override { return name_; }
    bool echo(int n) override {
        std::string text = std::to_string(n);
        return script("echo " + text, "c" + text, false).rfind(text + "\nrc=0\n", 0) == 0;
    }
    long seq(long lines) override {
        ssh(tmux({"clear-history", "-t", "runs"}), 20s);
        return missing_lines(script("seq 1 " + std::to_string(lines), "seq", true), lines);
    }

private:
    std::vector<std::string> tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return args;
    }
    // ssh through the one master connection, kept by the first of them.
    std::vector<std::string> ssh_argv(const std::string& remote) const {
        std::vector<std::string> argv = {"ssh", "-oControlMaster=auto", "-oControlPath=" + far_.dir / "cm-%C",
                                         "-oControlPersist=120"};
        argv.insert(argv.end(), far_.ssh.options().begin(), far_.ssh.options().end());
        argv.insert(argv.end(), {kFarDestination, remote});
        return far_.link.near(argv);
    }
    std::string ssh(const std::vector<std::string>& words, std::chrono::milliseconds timeout) const {
        return run(ssh_argv(quoted_line(words)), env_, timeout);
    }
    // The local script's three steps, each an ssh of its own or all in one.
    std::string script(const std::string& command, const std::string& channel, bool whole) {
        const std::string line = "clear; " + command + "; echo \"rc=$?\"; tmux -S " + socket_ + " wait-for -S " + channel;
        const std::vector<std::string> send =
            tmux({"send-keys", "-t", "runs", "-l", line, ";", "send-keys", "-t", "runs", "Enter"});
        const std::vector<std::string> wait = tmux({"wait-for", channel});
        std::vector<std::string> capture = tmux({"capture-pane", "-p", "-t", "runs"});
        if (whole) capture.insert(capture.end(), {"-S", "-"});
        if (one_session_)
            return run(ssh_argv(quoted_line(send) + " && " + quoted_line(wait) + " && " + quoted_line(capture)),
                       env_, 120s);
        ssh(send, 20s);
        ssh(wait, 120s);
        return ssh(capture, 20s);
    }
    const FarHost& far_;
    bool one_session_;
    std::string socket_, name_;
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

std::unique_ptr<CommandRunner> morv_ssh_runner(const std::string& client, const FarHost& far, MorvSsh how) {
    return std::make_unique<MorvSshRunner>(client, far, how);
}

std::unique_ptr<CommandRunner> tmux_ssh_runner(const FarHost& far, bool one_session) {
    return std::make_unique<TmuxSshRunner>(far, one_session);
}

}  // namespace bench
