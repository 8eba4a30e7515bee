// `morv run`: a command line typed at the session's shell prompt, its output
// and its exit status, read between the marks the shell writes around it.
#include "morv/drive/commands.h"

#include <optional>
#include <unistd.h>

#include "morv/tty/failure.h"
#include "morv/drive/marks.h"
#include "morv/drive/output_writer.h"
#include "morv/drive/typed_run.h"
#include "common/base/clock.h"
#include "morv/agent_link/session_watch.h"
#include "morv/tty/text.h"

namespace morv::drive {

using link::SessionWatch;

namespace {

// The session's own program when it is plainly no shell (cat, a REPL): a
// line typed into it would be its input. Only a session on this host can be
// looked at; elsewhere the line is tried, and a shell's start mark that
// never comes says the rest.
std::optional<std::string> local_program_not_a_shell(const RunOptions& o, const link::Frame& reply) {
    if (!o.target.ssh.empty()) return std::nullopt;
    const std::int64_t pid = reply.num("pid");
    if (pid <= 0) return std::nullopt;
    char exe[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    if (n <= 0) return std::nullopt;
    std::string name(exe, static_cast<std::size_t>(n));
    name = name.substr(name.rfind('/') + 1);
    // Not started yet: the agent's own child before its exec.
    if (name.starts_with("morv-agent")) return std::nullopt;
    if (is_shell_name(name) || name == "busybox") return std::nullopt;
    return tty::printable(name);
}

// The shell writes the start mark as soon as it reads the line; a shell that
// has not in this long cannot run it (not at its prompt, or of another kind).
constexpr std::uint64_t kLineStartsMs = 10000;
// The end of the log read before typing (see typed_run.h).
constexpr std::uint64_t kLookBack = 65536;

// Reads like the command's reader until the start mark has come.
struct UntilStarted : SessionWatch::Handler {
    explicit UntilStarted(CommandOutput& r) : reader(r) {}
    void output(std::string_view bytes, std::uint64_t offset) override { reader.output(bytes, offset); }
    void skipped(std::uint64_t from, std::uint64_t to) override { reader.skipped(from, to); }
    void state(const read::SessionState& s) override { reader.state(s); }
    bool done() const override { return reader.marks.started() || reader.done(); }
    CommandOutput& reader;
};

}  // namespace

int run_run(const RunOptions& o) {
    auto until = link::deadline_of(o.timeout);
    SessionWatch watch(o.target, o.name, SessionWatch::Mode::typing);
    watch.ask_commands();
    watch.request_first(claim_request(o));
    if (auto err = watch.open(0, until, kLookBack)) return tty::failure(*err);
    if (auto status = run_typed(o, watch, until)) return *status;
    LeaveOnExit leave{watch};

    // A shell without morv's hooks (started by somebody else, or another
    // program): the line is typed wrapped, so that the shell itself marks
    // where the command's output starts and ends.
    const read::SessionState& s = watch.state();
    if (auto refused = refused_by_state(o, s)) return *refused;
    if (auto other = local_program_not_a_shell(o, watch.attach_reply()))
        return tty::failure(o.name + ": " + *other + " has the terminal, not a shell", tty::kExitUsage);

    std::string key = random_key();
    CommandOutput reader(MarkReader(key), o.raw);
    // Ctrl-U first: whatever was left typed at the prompt (a send without
    // Enter, say) would otherwise run in front of the command.
    std::string line(1, '\x15');
    line += wrapped_line(o.command, key);
    line += '\r';
    if (!watch.type(line))
        return tty::failure("the connection to the agent broke before the command was typed");
    UntilStarted starting(reader);
    auto started_by = std::min(until, now_ms() + kLineStartsMs);
    SessionWatch::Outcome outcome = watch.follow(starting, started_by);
    if (outcome == SessionWatch::Outcome::timeout && started_by < until)
        return tty::failure(o.name + ": the shell did not start the command line (morv run needs bash, zsh or a "
                                     "POSIX shell waiting at its prompt)");
    if (outcome == SessionWatch::Outcome::done) outcome = watch.follow(reader, until);
    bool flushed = reader.out.finish();
    if (reader.broken || !flushed) return reader.status_if_output_failed();
    switch (outcome) {
        case SessionWatch::Outcome::done:
            if (reader.marks.ended()) return reader.marks.status();
            // The command ended the shell itself.
            return watch.state().status;
        case SessionWatch::Outcome::timeout:
            return tty::failure(o.name + ": the command is still running", tty::kExitTimeout);
        case SessionWatch::Outcome::ended:
            return tty::failure(o.name + " has ended before the command did");
        case SessionWatch::Outcome::lost:
            return tty::failure(watch.error());
    }
    return tty::kExitFailure;
}

}  // namespace morv::drive
