// Giving the shell at a session's terminal morv's hooks while it runs
// ("hooks"): a shell started with "argv", one nested in the session's shell,
// or one on another host at the end of an ssh. The agent types the stages of
// hook_stage.h itself, so the key goes from the agent to the shell and
// nowhere else; from the shell's announcement on, the session's marks are
// read as that shell's until its process group is gone
// (check_hooked_shells).
#include <algorithm>
#include <cerrno>
#include <termios.h>
#include <unistd.h>

#include "agent/daemon/daemon.h"
#include "agent/daemon/hook_stage.h"
#include "common/shell/shell_hooks.h"
#include "common/base/clock.h"

namespace morv {

namespace {

// Each stage has this long to show it ran.
constexpr std::uint64_t kStageMs = 5000;
// How often a shell's terminal is looked at for its line editor.
constexpr int kEditorLookMs = 10;

const char* flag(bool b) { return b ? "true" : "false"; }

// The base name of the program a process runs; empty when it cannot be read.
std::string program_of(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(pid));
    char link[4096];
    const ssize_t n = retry_eintr([&] { return ::readlink(path, link, sizeof link); });
    if (n <= 0) return {};
    std::string_view text(link, static_cast<std::size_t>(n));
    if (auto cut = text.find(" (deleted)"); cut != std::string_view::npos) text = text.substr(0, cut);
    if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
    return std::string(text);
}

// What a program at the terminal means for an install: a shell of a kind
// the stages know; a client whose typing reaches a shell elsewhere (the
// shell there tells its kind); or why not.
struct Taker {
    HookKind kind = HookKind::none;
    bool remote = false;
    std::string refusal;
};

Taker taker_of(const std::string& name) {
    Taker t;
    if (name.empty()) {
        t.refusal = "what has the terminal cannot be seen";
        return t;
    }
    if (name == "ssh") {
        t.remote = true;
        return t;
    }
    t.kind = hook_kind_of(name);
    if (t.kind == HookKind::fish) {
        t.refusal = "fish has the terminal: morv gives fish its hooks only when it starts it (morv run types into "
                    "bash, zsh and POSIX shells)";
    } else if (t.kind == HookKind::none) {
        const bool shell = name == "csh" || name == "tcsh";
        t.refusal = name + (shell ? " has the terminal: morv run types into bash, zsh and POSIX shells only"
                                  : " has the terminal, not a shell");
    }
    return t;
}

}  // namespace

void Daemon::type_into(int si, std::string_view bytes) {
    SessionRecord& s = session(si);
    if (!s.master_fd) return;
    buf_append(s.pty_input, bytes.data(), bytes.size());
    s.input_queued += bytes.size();
    write_input(si);
}

void Daemon::op_hooks(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    if (c.session < 0 || c.watch) return send_error(c.out_buf, daemon_error::kNotAttached);
    const int si = c.session;
    SessionRecord& s = session(si);
    if (shell_taken(si, ci)) return send_error(c.out_buf, "another morv run has the shell");
    if (s.exited || !s.master_fd) return send_error(c.out_buf, "the session has ended");
    if (s.install.step != HookInstall::Step::none)
        return send_error(c.out_buf, "the shell is being given morv's hooks for another client");
    check_hooked_shells(si);

    HookInstall& in = s.install;
    in = HookInstall{};
    in.client = ci;
    in.serial = c.serial;
    if (s.marks.hooks != HookKind::none &&
        (s.marks.phase == ShellPhase::prompt || s.marks.phase == ShellPhase::continuation))
        return finish_install(si, {}, false);  // it has them, and shows it

    const pid_t group = ::tcgetpgrp(s.master_fd.get());
    if (group <= 0) return send_error(c.out_buf, "nothing has the terminal");
    const Taker taker = taker_of(program_of(group));
    if (!taker.refusal.empty()) return send_error(c.out_buf, taker.refusal);
    termios modes{};
    if (!taker.remote && ::tcgetattr(s.master_fd.get(), &modes) == 0 && (modes.c_lflag & ICANON) &&
        !(modes.c_lflag & ECHO))
        return send_error(c.out_buf, "the terminal reads a line without echo (a password prompt?)");
    if (s.marks.key.empty()) {
        s.marks.key = new_shell_key();
        if (s.marks.key.empty()) return send_error(c.out_buf, "the system gave no random bytes for a key");
    }

    // The rows the first stage's echo will take behind the prompt, for the
    // second stage to erase: the client knows where its cursor is.
    const winsize size = window_size(s);
    const auto column = static_cast<std::size_t>(std::max<long long>(field_number(f, "column"), 0));
    const std::size_t cols = size.ws_col ? size.ws_col : 80;
    in.up_rows = static_cast<std::int32_t>((column % cols + hook_stage_one().size()) / cols + 1);
    in.group = group;
    in.kind = taker.kind;
    in.paste = field_number(f, "paste") != 0;
    in.due = now_ms() + kStageMs;
    send_frame(c.out_buf, "{\"op\":\"ok\",\"installing\":true}");
    if (reads_own_line(s, taker.kind)) {
        in.step = HookInstall::Step::editor;
        return;
    }
    type_stage_one(si);
}

bool Daemon::reads_own_line(const SessionRecord& s, HookKind kind) const {
    // bash and zsh read their prompt's line with an editor that takes the
    // terminal out of canonical mode; a POSIX shell, or one at the end of
    // an ssh, cannot be told this way.
    if (kind != HookKind::bash && kind != HookKind::zsh) return false;
    termios modes{};
    return s.master_fd && ::tcgetattr(s.master_fd.get(), &modes) == 0 && (modes.c_lflag & ICANON);
}

void Daemon::type_stage_one(int si) {
    SessionRecord& s = session(si);
    s.install.step = HookInstall::Step::typed;
    s.install.due = now_ms() + kStageMs;
    s.marks.expect_ready = true;
    std::string line;
    // A paste, where the shell takes pastes: a line editor's bindings and
    // completion leave it alone.
    if (s.install.paste) {
        line = "\x1b[200~" + std::string(hook_stage_one()) + "\x1b[201~";
    } else {
        line = hook_stage_one();
    }
    line += '\r';
    type_into(si, line);
}

void Daemon::install_stage_ready(int si) {
    SessionRecord& s = session(si);
    HookInstall& in = s.install;
    if (in.step != HookInstall::Step::typed) return;
    type_into(si, hook_stage_two(in.kind, s.marks.key.view(), in.up_rows));
    in.step = HookInstall::Step::written;
    in.due = now_ms() + kStageMs;
}

void Daemon::install_hooks_taken(int si, HookKind kind) {
    SessionRecord& s = session(si);
    HookInstall& in = s.install;
    if (in.step != HookInstall::Step::written || kind == HookKind::none) return;
    ShellMarks& m = s.marks;
    // A shell given them again (the agent lost track of its hooks) is
    // recorded once.
    const bool same = m.hooked_count > 0 && m.hooked[m.hooked_count - 1u].group == in.group;
    if (!same) {
        if (m.hooked_count == kHookedShellsKept) {
            std::rotate(m.hooked.begin(), m.hooked.begin() + 1, m.hooked.end());
            --m.hooked_count;
        }
        m.hooked[m.hooked_count++] = HookedShell{in.group, m.hooks, m.next_n};
    }
    m.hooks = kind;
    // Its typing mark says whether its line is emptied by morv's keys.
    m.clears = false;
    finish_install(si, {}, true);
}

void Daemon::finish_install(int si, std::string_view error, bool replied) {
    SessionRecord& s = session(si);
    HookInstall& in = s.install;
    s.marks.expect_ready = false;
    in.step = HookInstall::Step::none;
    const int ci = in.client;
    in.client = -1;
    if (ci < 0) return;
    ClientRecord& c = client(ci);
    // A client that left (or a later one in its slot) is told nothing.
    if (!c.in_use || c.serial != in.serial || c.session != si) return;
    // Answered at once, or pushed once it is done: a request's answers
    // keep the order of the requests.
    const char* op = replied ? "hooked" : "ok";
    if (!error.empty()) {
        FixedText<512> text;
        json_escape(text, error);
        if (replied) {
            send_frame(c.out_buf, "{\"op\":\"hooked\",\"error\":\"%s\"}", text.c_str());
        } else {
            send_error(c.out_buf, error);
        }
    } else {
        const bool running = s.marks.cur_n != 0 && s.marks.cur_n != s.marks.last_n;
        send_frame(c.out_buf,
                   "{\"op\":\"%s\",\"hooks\":\"%s\",\"shell\":\"%s\",\"command\":%llu,\"running\":%s,"
                   "\"lastStatus\":%d}",
                   op, hook_name(s.marks.hooks), phase_name(s.marks.phase),
                   static_cast<unsigned long long>(s.marks.cur_n), flag(running && !s.exited), s.marks.last_status);
    }
    flush_client(ci);
}

void Daemon::advance_installs() {
    const std::uint64_t now = now_ms();
    for (int si = 0; si < kMaxSessions; ++si) {
        SessionRecord& s = session(si);
        if (!s.in_use || s.install.step == HookInstall::Step::none) continue;
        if (s.install.step == HookInstall::Step::editor && !reads_own_line(s, s.install.kind)) {
            type_stage_one(si);
            continue;
        }
        if (now < s.install.due) continue;
        const char* why = "the shell did not take morv's hooks";
        if (s.install.step == HookInstall::Step::editor)
            why = "the shell is not at its prompt (it reads a line of its own: a read?); nothing was typed";
        if (s.install.step == HookInstall::Step::typed)
            why = "the shell did not run the line that gives it morv's hooks (is it at its prompt?)";
        finish_install(si, why, true);
    }
}

int Daemon::installs_wait() const {
    const std::uint64_t now = now_ms();
    int wait = -1;
    for (const SessionRecord& s : sessions_) {
        if (!s.in_use || s.install.step == HookInstall::Step::none) continue;
        int left = s.install.due <= now ? 0 : static_cast<int>(s.install.due - now);
        // The line editor is looked for on a timer of its own.
        if (s.install.step == HookInstall::Step::editor) left = std::min(left, kEditorLookMs);
        if (wait < 0 || left < wait) wait = left;
    }
    return wait;
}

}  // namespace morv
