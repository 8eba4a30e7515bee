// Sessions: programs on pseudo-terminals, their end, and the requests that act
// on a running session.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <pty.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include "agent/base/ssh_agent_socket.h"
#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "common/base/fd.h"
#include "common/base/spawn.h"
#include "common/shell/shell_hooks.h"
#include "common/wire/frame.h"

namespace morv {

int reported_status(const SessionRecord& s) noexcept {
    if (!s.exited) return -1;
    if (WIFSIGNALED(s.wait_status)) return 128 + WTERMSIG(s.wait_status);
    return WEXITSTATUS(s.wait_status);
}

int Daemon::find_session(std::string_view name) const {
    for (int si = 0; si < kMaxSessions; ++si) {
        const SessionRecord& s = session(si);
        if (s.in_use && s.name == name) return si;
    }
    return -1;
}

void set_window_size(int fd, int rows, int cols) noexcept {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ::ioctl(fd, TIOCSWINSZ, &ws);
}

winsize window_size(const SessionRecord& s) noexcept {
    winsize now{};
    if (!s.master_fd || ::ioctl(s.master_fd.get(), TIOCGWINSZ, &now) != 0) now = winsize{};
    return now;
}

void Daemon::resize_session(int si, int rows, int cols) {
    SessionRecord& s = session(si);
    if (!s.master_fd) return;
    const winsize before = window_size(s);
    set_window_size(s.master_fd.get(), rows, cols);
    const winsize after = window_size(s);
    if (after.ws_row == before.ws_row && after.ws_col == before.ws_col) return;
    // Nothing else changed, so nothing is worth collecting again; an ended
    // program's last state frame has been sent for good.
    if (s.exited) return;
    for_each_attached(si, [&](int ci, ClientRecord&) { send_state(ci, si); });
}

namespace {

// Everything the child needs, prepared before the fork so that the child only
// touches its own copy of this.
struct ChildPlan {
    std::vector<const char*> argv;
    const std::vector<std::string>* env = nullptr;
    // The env items are the whole environment: none of the daemon's own
    // variables reach the program (a creator on this host sends all of its own).
    bool clear_env = false;
    std::string_view dir;
    FixedText<1100> ssh_agent_link;  // SSH_AUTH_SOCK for the program; empty: as env gives it
    bool default_shell = false;  // argv[0] is the shell chosen for a session created without a program
    // The shell's hooks: the variable pointing at its start-up file, and the
    // pipe holding its key, which the child reads on kShellKeyFd.
    HookedStart hooks;
    int key_fd = -1;
};

// What a program gets when nobody says which terminal it is on: the terminal
// most clients are, and that programs without a TERM refuse to run without.
constexpr const char* kFallbackTerm = "xterm-256color";

// A variable's name: at least one byte, none of them "=", a blank or a
// control character. Anything else is refused rather than set under a name
// no program could look up, or silently left alone.
bool valid_env_name(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name) {
        auto u = static_cast<unsigned char>(ch);
        if (ch == '=' || u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

// The first "env" item that is neither NAME=value nor a bare NAME, or null.
const std::string* bad_env_item(const std::vector<std::string>& items) {
    for (const std::string& item : items) {
        std::string_view name(item);
        name = name.substr(0, name.find('='));
        if (!valid_env_name(name)) return &item;
    }
    return nullptr;
}

bool runnable(std::string_view path) {
    return !path.empty() && path.front() == '/' && ::access(std::string(path).c_str(), X_OK) == 0;
}

// The login shell of this user, from the password file: the daemon may have
// been started with any SHELL, and a static program has no name service to
// ask. Empty when there is none.
std::string login_shell() {
    UniqueFd fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    std::string text;
    char buf[8192];
    ssize_t n;
    while ((n = retry_eintr([&] { return ::read(fd.get(), buf, sizeof buf); })) > 0 && text.size() < (1u << 22))
        text.append(buf, static_cast<std::size_t>(n));
    const std::string uid = std::to_string(::getuid());
    std::string_view rest(text);
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        // name:password:uid:gid:gecos:home:shell
        std::string_view fields[7];
        std::size_t count = 0;
        for (std::string_view l = line; count < 7; ++count) {
            std::size_t colon = l.find(':');
            fields[count] = l.substr(0, colon);
            if (colon == std::string_view::npos) {
                ++count;
                break;
            }
            l.remove_prefix(colon + 1);
        }
        if (count == 7 && fields[2] == uid) return std::string(fields[6]);
    }
    return {};
}

// The value an "env" item list gives a variable, if it names it.
std::optional<std::string_view> env_item(const std::vector<std::string>* items, std::string_view name) {
    std::optional<std::string_view> found;
    if (!items) return found;
    for (const std::string& item : *items) {
        std::string_view v(item);
        if (v.substr(0, name.size()) == name && v.size() > name.size() && v[name.size()] == '=')
            found = v.substr(name.size() + 1);
        else if (v == name)
            found.reset();
    }
    return found;
}

// The program of a session created without one: the creator's shell when
// this host has it, else the user's login shell here, else SHELL, else sh.
std::string default_shell(std::optional<std::string_view> creators) {
    if (creators && runnable(*creators)) return std::string(*creators);
    if (std::string login = login_shell(); runnable(login)) return login;
    if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
    return "/bin/sh";
}

// MORV_SHELL_HOOKS=0 among the items, or in the daemon's own environment
// where the items do not say, leaves the shell as it is.
bool hooks_wanted(const std::vector<std::string>* env, bool clear_env) {
    std::optional<std::string_view> v = env_item(env, "MORV_SHELL_HOOKS");
    if (!v && !clear_env) {
        if (const char* own = std::getenv("MORV_SHELL_HOOKS")) v = own;
    }
    return !v || *v != "0";
}

[[noreturn]] void run_child(const ChildPlan& plan) {
    // Every signal as a program expects it: what the daemon ignores, its
    // own or what it was started with (a background job's SIGINT and
    // SIGQUIT), is not the program's, or Ctrl-C would not interrupt it.
    reset_signals();
    if (!plan.dir.empty()) {
        std::string dir(plan.dir);
        if (::chdir(dir.c_str()) != 0) {
            const char* home = std::getenv("HOME");
            (void)!::chdir(home ? home : "/");
        }
    }
    if (plan.clear_env) ::clearenv();
    if (plan.env) {
        for (const std::string& item : *plan.env) {
            auto eq = item.find('=');
            if (eq == std::string::npos) {
                ::unsetenv(item.c_str());
            } else {
                std::string key = item.substr(0, eq);
                ::setenv(key.c_str(), item.c_str() + eq + 1, 1);
            }
        }
    }
    // What the session runs is its SHELL, whichever host's variables it got.
    if (plan.default_shell) ::setenv("SHELL", plan.argv[0], 1);
    if (!plan.ssh_agent_link.empty()) ::setenv("SSH_AUTH_SOCK", plan.ssh_agent_link.c_str(), 1);
    if (!plan.hooks.swap_name.empty()) {
        // The start-up file puts back what the variable said before.
        const std::string saved = "MORV_USER_" + plan.hooks.swap_name;
        if (const char* was = std::getenv(plan.hooks.swap_name.c_str())) {
            ::setenv(saved.c_str(), was, 1);
        } else {
            ::unsetenv(saved.c_str());
        }
        ::setenv(plan.hooks.swap_name.c_str(), plan.hooks.swap_value.c_str(), 1);
    }
    if (plan.key_fd >= 0) {
        if (plan.key_fd == kShellKeyFd) {
            ::fcntl(kShellKeyFd, F_SETFD, 0);
        } else {
            ::dup2(plan.key_fd, kShellKeyFd);
        }
    }
    if (const char* term = std::getenv("TERM"); !term || !*term) ::setenv("TERM", kFallbackTerm, 1);
    if (!g_paths.agent_exe.empty()) ::setenv("MORV_AGENT", g_paths.agent_exe.c_str(), 1);
    ::execvp(plan.argv[0], const_cast<char* const*>(plan.argv.data()));
    int err = errno;
    FixedText<2400> msg;
    msg.format("morv-agent: cannot run %s: %s\r\n", plan.argv[0], std::strerror(err));
    // The message already ends its line with \r\n; output processing would
    // turn that into \r\r\n. Nothing else runs on this terminal any more.
    termios tio{};
    if (::tcgetattr(2, &tio) == 0) {
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        ::tcsetattr(2, TCSANOW, &tio);
    }
    (void)retry_eintr([&] { return ::write(2, msg.c_str(), msg.size()); });
    ::_exit(127);
}

}  // namespace

int Daemon::create_session(std::string_view name, const FrameFields& f, FixedText<256>& error) {
    int si = -1;
    for (int i = 0; i < kMaxSessions; ++i) {
        if (!session(i).in_use) {
            si = i;
            break;
        }
    }
    if (si < 0) {
        error.assign(daemon_error::kTooManySessions);
        return -1;
    }

    ChildPlan plan;
    const std::vector<std::string>* argv = field_items(f, "argv");
    const std::vector<std::string>* env = field_items(f, "env");
    if (env && !env->empty()) plan.env = env;
    if (plan.env) {
        if (const std::string* bad = bad_env_item(*plan.env)) {
            error.format(daemon_error::kBadEnvItemFormat, bad->c_str());
            return -1;
        }
    }
    plan.clear_env = field_number(f, "clearEnv") != 0;
    std::string shell;
    HookKind hooks = HookKind::none;
    FixedText<kShellKeyLength + 1> key;
    UniqueFd key_read;
    if (argv && !argv->empty()) {
        for (const std::string& a : *argv) plan.argv.push_back(a.c_str());
    } else {
        shell = default_shell(field_text(f, "shell"));
        plan.argv.push_back(shell.c_str());
        plan.default_shell = true;
        hooks = hooks_wanted(plan.env, plan.clear_env) ? hook_kind_of(shell) : HookKind::none;
        const std::string hook_dir = std::string(g_paths.state_dir.view()) + "/shell";
        int key_pipe[2] = {-1, -1};
        if (hooks != HookKind::none) key = new_shell_key();
        // Without its files or its key the shell starts as it would anyway.
        if (hooks == HookKind::none || key.empty() || !install_hook_files(hook_dir) ||
            ::pipe2(key_pipe, O_CLOEXEC) != 0) {
            hooks = HookKind::none;
            key.clear();
        } else {
            key_read.reset(key_pipe[0]);
            UniqueFd key_write(key_pipe[1]);
            FixedText<kShellKeyLength + 2> line;
            line.format("%s\n", key.c_str());
            (void)write_all(key_write.get(), line.c_str(), line.size());
            plan.hooks = hooked_start(hooks, hook_dir);
            plan.key_fd = key_read.get();
            for (const std::string& a : plan.hooks.args) plan.argv.push_back(a.c_str());
        }
    }
    plan.argv.push_back(nullptr);
    if (ssh_agent_link_live()) ssh_agent_link_path(plan.ssh_agent_link);
    if (auto dir = field_text(f, "dir")) plan.dir = *dir;

    SessionRecord& s = session(si);
    s = SessionRecord{};
    s.name.assign(name);
    s.log_path.format("%s/%s.log", g_paths.sessions_dir.c_str(), s.name.c_str());

    int err = 0;
    if (!open_log(si, err)) {
        error.format(daemon_error::kCannotCreateLogFormat, std::strerror(err));
        s = SessionRecord{};
        return -1;
    }

    // Sizes are 32-bit on the wire: only the low 32 bits of a number count.
    auto rows = static_cast<std::int32_t>(field_number(f, "rows"));
    auto cols = static_cast<std::int32_t>(field_number(f, "cols"));
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows > 0 ? rows : 24);
    ws.ws_col = static_cast<unsigned short>(cols > 0 ? cols : 80);

    // The daemon ignores hang-ups and the child inherits that until it restores
    // the default. Blocked, a hang-up sent meanwhile (a session ended right
    // after it began) stays pending and still ends the program.
    sigset_t hup, old_mask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &hup, &old_mask);
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    int fork_errno = errno;
    if (pid == 0) run_child(plan);
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) {
        error.format(daemon_error::kForkptyFormat, std::strerror(fork_errno));
        s = SessionRecord{};
        return -1;
    }

    set_nonblocking(master);
    set_cloexec(master);
    s.master_fd.reset(master);
    s.shell_pid = pid;
    s.in_use = true;
    // A new shell, with its own key; a revived record goes on counting.
    s.marks.hooks = hooks;
    s.marks.key = key;
    s.marks.phase = ShellPhase::unknown;
    return si;
}

void Daemon::reap_children() {
    while (true) {
        int status = 0;
        pid_t pid = ::waitpid(-1, &status, WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        shell_exited(pid, status);
    }
}

void Daemon::shell_exited(pid_t pid, int wait_status) {
    for (int si = 0; si < kMaxSessions; ++si) {
        SessionRecord& s = session(si);
        if (!s.in_use || s.shell_pid != pid) continue;
        s.exited = true;
        s.wait_status = wait_status;
        s.busy = false;
        if (s.master_fd) {
            drain_pty(si);
            output_arrived(si);
        }
        write_meta(si);
        for_each_attached(si, [&](int ci, ClientRecord&) { send_state(ci, si); });
    }
}

void Daemon::end_session(int si) {
    SessionRecord& s = session(si);
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        send_frame(c.out_buf, "{\"op\":\"detached\",\"reason\":\"session ended\"}");
        leave_session(ci);
    });
    s.master_fd.reset();
    if (!s.exited && s.shell_pid > 0) ::kill(s.shell_pid, SIGHUP);
    s.log_fd.reset();
    ::unlink(s.log_path.c_str());
    remove_records(si);
    FixedText<1400> meta;
    meta.format("%s/%s.meta", g_paths.sessions_dir.c_str(), s.name.c_str());
    ::unlink(meta.c_str());
    s = SessionRecord{};
}

void Daemon::op_resize(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    if (!require_attached(ci)) return;
    auto cols = static_cast<std::int32_t>(field_number(f, "cols"));
    auto rows = static_cast<std::int32_t>(field_number(f, "rows"));
    if (!c.watch && cols > 0 && rows > 0) {
        c.cols = cols;
        c.rows = rows;
        resize_session(c.session, rows, cols);
    }
    send_frame(c.out_buf, "{\"op\":\"ok\"}");
}

void Daemon::op_signal(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    if (!require_attached(ci)) return;
    SessionRecord& s = session(c.session);
    auto sig = static_cast<std::int32_t>(field_number(f, "sig", SIGHUP));
    if (!s.exited && s.shell_pid > 0) ::kill(s.shell_pid, sig);
    send_frame(c.out_buf, "{\"op\":\"ok\"}");
}

void Daemon::op_kill(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    int si = -1;
    if (auto name = field_text(f, "name")) {
        si = find_session(*name);
    } else {
        si = c.session;
    }
    if (si < 0) {
        send_error(c.out_buf, daemon_error::kNoSuchSession);
        return;
    }
    // Only if it has ended: a client clearing away ended sessions by a list
    // it read a moment ago must not end one started again since.
    if (field_number(f, "ended") != 0 && !session(si).exited) {
        send_error(c.out_buf, daemon_error::kStillRunning);
        return;
    }
    end_session(si);
    send_frame(c.out_buf, "{\"op\":\"ok\"}");
}

void Daemon::end_all_sessions() {
    for (int si = 0; si < kMaxSessions; ++si) {
        if (session(si).in_use) end_session(si);
    }
}

void Daemon::op_end_all(int ci, const FrameFields&) {
    end_all_sessions();
    send_frame(client(ci).out_buf, "{\"op\":\"ok\"}");
}

void Daemon::op_label(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    if (!require_attached(ci)) return;
    SessionRecord& s = session(c.session);
    s.label.assign(field_text(f, "label").value_or(""));
    write_meta(c.session);
    send_frame(c.out_buf, "{\"op\":\"ok\"}");
}

}  // namespace morv
