#include "morv/hold/helper_commands.h"

#include <cstdlib>
#include <optional>
#include <poll.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"
#include "morv/hold/helper_client.h"
#include "morv/hold/hold.h"
#include "morv/hold/hold.h"
#include "morv/tty/failure.h"
#include "morv/tty/text.h"

namespace morv::hold {

namespace {

// A take-over waits up to 10 s for each step of the old helper and then up
// to 10 s for it to leave.
constexpr std::uint64_t kUpgradeMs = 40000;
constexpr int kLogPollMs = 20;

int print(const std::string& text) { return write_all(1, text.data(), text.size()) ? 0 : 1; }

std::string state_text(const HeldEntry& e) {
    if (e.exited) return "exited " + std::to_string(shell_status(e.status));
    return e.eof ? "closed" : "running";
}

std::optional<long> took_over_count(std::string_view log) {
    static constexpr std::string_view kHead = "took over ";
    static constexpr std::string_view kTail = " sessions from the helper before this one";
    std::optional<long> count;
    for (auto at = log.find(kHead); at != std::string_view::npos; at = log.find(kHead, at + 1)) {
        auto digits = at + kHead.size();
        auto end = log.find_first_not_of("0123456789", digits);
        if (end == digits || end == std::string_view::npos || log.compare(end, kTail.size(), kTail) != 0) continue;
        count = std::stol(std::string(log.substr(digits, end - digits)));
    }
    return count;
}

// The last line logged, as ": line", or nothing.
std::string last_log_line(std::string_view log) {
    while (!log.empty() && log.back() == '\n') log.remove_suffix(1);
    if (log.empty()) return {};
    auto nl = log.rfind('\n');
    return ": " + tty::printable(nl == std::string_view::npos ? log : log.substr(nl + 1));
}

}  // namespace

int helper_ls(bool json) {
    std::string socket = default_helper_socket();
    auto c = HelperConnection::connect(socket);
    // Asking starts no helper: with none running there is nothing kept.
    if (json) return print((c ? c->list_json().dump() : std::string("[]")) + "\n");
    std::vector<HeldEntry> entries = c ? c->list() : std::vector<HeldEntry>{};
    if (entries.empty()) return print("no sessions\n");
    std::vector<std::vector<std::string>> rows{{"NAME", "PID", "STATE", "HELD", "DRAINED"}};
    for (const HeldEntry& e : entries)
        rows.push_back({tty::printable(e.id), std::to_string(e.pid), state_text(e), e.held ? "yes" : "no",
                        std::to_string(e.drained)});
    return print(tty::format_table(rows));
}

int helper_end(const std::string& name) {
    std::string socket = default_helper_socket();
    auto c = HelperConnection::connect(socket);
    if (!c || !c->end(name)) throw tty::Failure("no such session: " + tty::printable(name));
    // The screen it showed is of a session that is no more.
    ::unlink(held_picture_path(socket, name).c_str());
    ::unlink(held_key_path(socket, name).c_str());
    return 0;
}

// The new helper is started beside the running one with "--take-over"; how
// many sessions it took is read from its own log line, which it writes once
// the old helper has left and before it listens.
int helper_upgrade(const std::string& given) {
    std::string socket = default_helper_socket();
    auto old = HelperConnection::connect(socket);
    if (!old) return print("no helper runs at " + socket + "; nothing to take over\n");
    pid_t old_pid = old->helper_pid();
    old.reset();
    std::string exe = helper_executable(given);
    StartedHelper h = start_helper(exe, socket, {"--take-over"});
    std::string listening = "listening on " + socket + ", pid " + std::to_string(h.pid) + "\n";
    std::uint64_t deadline = now_ms() + kUpgradeMs;
    std::string log;
    for (;;) {
        bool ended = h.ended();
        log = h.log_since_start();
        if (log.find(listening) != std::string::npos) break;
        if (ended)
            throw tty::Failure("the helper " + exe + " did not take over; the helper before it (pid " +
                        std::to_string(old_pid) + ") keeps its sessions" + last_log_line(log));
        if (now_ms() >= deadline)
            throw tty::Failure("the helper " + exe + " (pid " + std::to_string(h.pid) + ") is not listening after " +
                        std::to_string(kUpgradeMs / 1000) + " s" + last_log_line(log));
        pollfd p{h.pidfd.get(), POLLIN, 0};
        ::poll(&p, h.pidfd ? 1 : 0, kLogPollMs);
    }
    auto count = took_over_count(std::string_view(log).substr(0, log.find(listening)));
    if (!count)
        return print("the helper before left by itself; " + exe + " (pid " + std::to_string(h.pid) + ") serves " +
                     socket + "\n");
    return print("took over " + std::to_string(*count) + " sessions: " + exe + " (pid " + std::to_string(h.pid) +
                 ") serves " + socket + "\n");
}


}  // namespace morv::hold
