/*
 * Reads the command lines for holding a session and for listing, ending or handing over the
 * sessions a helper keeps. Both entry points run their words through parse() and must look at its
 * problem before using the rest. Holding then gathers its options and leaves the work to
 * run_hold(), while the helper commands talk to the helper over a connection of their own.
 * Command-line mistakes go to the usage function; other failures become one line on standard error
 * and status 1.
 */
#include "helper_commands.h"

#include <cstdlib>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

#include "attach.h"
#include "commands.h"
#include "common/base/clock.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"
#include "helper_client.h"
#include "hold.h"

namespace morv::cli {

namespace {

// A take-over waits up to 10 s for each step of the old helper and then up
// to 10 s for it to leave.
constexpr std::uint64_t kUpgradeMs = 40000;
// How long the upgrade loop sleeps between looks at the new helper's log, unless that helper exits
// sooner.
constexpr int kLogPollMs = 20;

int fail(const std::string& msg) {
    std::string line = "morv: " + msg + "\n";
    write_all(2, line.data(), line.size());
    return 1;
}

// The result is an exit status: output that cannot be written makes the command fail.
int print(const std::string& text) { return write_all(1, text.data(), text.size()) ? 0 : 1; }

// What parse() found. When problem is set, reading may have stopped early, so the other fields can
// be incomplete.
struct Args {
    std::vector<std::string> words;
    std::vector<std::string> program;  // behind "--"
    std::string helper;
    std::string detach_key;
    bool json = false;
    std::string problem;
};

// Options may come anywhere before "--"; each takes its value as the next
// word or after "=". allowed lists the options this command knows.
Args parse(int argc, char** argv, int first, std::initializer_list<std::string_view> allowed, bool program) {
    Args a;
    auto knows = [&](std::string_view k) {
        for (auto o : allowed)
            if (o == k) return true;
        return false;
    };
    for (int i = first; i < argc; ++i) {
        std::string_view w = argv[i];
        // Everything behind "--" belongs to the program, even words that look like options.
        // Leaving "--" out is no problem here, but "--" with nothing behind it is.
        if (w == "--" && program) {
            for (++i; i < argc; ++i) a.program.emplace_back(argv[i]);
            if (a.program.empty()) a.problem = "no program after --";
            return a;
        }
        auto option = long_option(w);
        if (!option) {
            a.words.emplace_back(w);
            continue;
        }
        if (!knows(option->key)) {
            a.problem = "unknown option " + printable(w);
            return a;
        }
        // Dealt with apart because it takes no value. Any other allowed option goes on to the
        // assignment below, which puts helper in its own field and all else in detach_key, so a
        // new option needs a place there.
        if (option->key == "json") {
            if (option->has_value) a.problem = "--json takes no value";
            a.json = true;
            continue;
        }
        auto value = option_value(*option, argc, argv, i);
        if (!value || value->empty()) {
            a.problem = "--" + std::string(option->key) + " needs a value";
            return a;
        }
        (option->key == "helper" ? a.helper : a.detach_key) = std::string(*value);
    }
    return a;
}

std::string state_text(const HeldEntry& e) {
    // Exit outranks a closed terminal. shell_status() reports as a shell does: an exit with 3
    // reads "exited 3", death by signal 9 reads "exited 137".
    if (e.exited) return "exited " + std::to_string(shell_status(e.status));
    return e.eof ? "closed" : "running";
}

int helper_ls(bool json) {
    std::string socket = default_helper_socket();
    auto c = HelperConnection::connect(socket);
    // Asking starts no helper: with none running there is nothing kept.
    if (json) return print((c ? c->list_json().dump() : std::string("[]")) + "\n");
    std::vector<HeldEntry> entries = c ? c->list() : std::vector<HeldEntry>{};
    // No helper and a helper that keeps nothing look the same to the user, as they do in the JSON
    // form, where both give an empty array.
    if (entries.empty()) return print("no sessions\n");
    std::vector<std::vector<std::string>> rows{{"NAME", "PID", "STATE", "HELD", "DRAINED"}};
    for (const HeldEntry& e : entries)
        rows.push_back({printable(e.id), std::to_string(e.pid), state_text(e), e.held ? "yes" : "no",
                        std::to_string(e.drained)});
    return print(format_table(rows));
}

int helper_end(const std::string& name) {
    std::string socket = default_helper_socket();
    auto c = HelperConnection::connect(socket);
    if (!c || !c->end(name)) return fail("no such session: " + printable(name));
    return 0;
}

std::optional<long> took_over_count(std::string_view log) {
    static constexpr std::string_view kHead = "took over ";
    static constexpr std::string_view kTail = " sessions from the helper before this one";
    std::optional<long> count;
    // Goes through every occurrence and keeps the last that fits. "took over 12" must be followed
    // by the exact tail to give 12; a head without digits, or digits that end the log, are passed
    // over.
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
    return ": " + printable(nl == std::string_view::npos ? log : log.substr(nl + 1));
}

// The new helper is started beside the running one with "--take-over"; how
// many sessions it took is read from its own log line, which it writes once
// the old helper has left and before it listens.
int helper_upgrade(const std::string& given) {
    std::string socket = default_helper_socket();
    auto old = HelperConnection::connect(socket);
    if (!old) return print("no helper runs at " + socket + "; nothing to take over\n");
    // Kept for the failure message, since the connection is closed before the new helper starts.
    pid_t old_pid = old->helper_pid();
    old.reset();
    std::string exe = helper_executable(given);
    StartedHelper h = start_helper(exe, socket, {"--take-over"});
    // The pid ties the line to the helper just started, not another one writing to the same log.
    // The newline ends the number, so pid 42 does not match a line for pid 421.
    std::string listening = "listening on " + socket + ", pid " + std::to_string(h.pid) + "\n";
    std::uint64_t deadline = now_ms() + kUpgradeMs;
    std::string log;
    for (;;) {
        // Asked before the log is read: if the helper has ended, the log read next holds all it
        // wrote, so a listening line written just before its end is not missed.
        bool ended = h.ended();
        log = h.log_since_start();
        if (log.find(listening) != std::string::npos) break;
        if (ended)
            return fail("the helper " + exe + " did not take over; the helper before it (pid " +
                        std::to_string(old_pid) + ") keeps its sessions" + last_log_line(log));
        if (now_ms() >= deadline)
            return fail("the helper " + exe + " (pid " + std::to_string(h.pid) + ") is not listening after " +
                        std::to_string(kUpgradeMs / 1000) + " s" + last_log_line(log));
        // Sleeps on the new helper's pidfd, which becomes readable when it exits, so a failed
        // start is noticed without waiting out the interval.
        pollfd p{h.pidfd.get(), POLLIN, 0};
        ::poll(&p, h.pidfd ? 1 : 0, kLogPollMs);
    }
    // Only the log before the listening line counts, as the take-over is logged ahead of it. No
    // count there means that the old helper left without handing anything over.
    auto count = took_over_count(std::string_view(log).substr(0, log.find(listening)));
    if (!count)
        return print("the helper before left by itself; " + exe + " (pid " + std::to_string(h.pid) + ") serves " +
                     socket + "\n");
    return print("took over " + std::to_string(*count) + " sessions: " + exe + " (pid " + std::to_string(h.pid) +
                 ") serves " + socket + "\n");
}

}  // namespace

int hold_main(int argc, char** argv, UsageFn usage) {
    Args a = parse(argc, argv, 2, {"helper", "detach-key"}, true);
    if (!a.problem.empty()) return usage(a.problem);
    if (a.words.size() != 1) return usage("hold takes one NAME (put the program behind --)");
    HoldOptions o;
    o.name = a.words[0];
    o.argv = a.program;
    o.place.executable = a.helper;
    // The same key as `morv attach` takes, from the same places.
    std::string key = a.detach_key, key_source = "bad detach key ";
    // The option wins over the environment, and an empty variable counts as unset. key_source
    // changes along with the key so that the complaint names where the bad one came from. With
    // neither given, the default in HoldOptions stands.
    if (key.empty()) {
        if (const char* env = std::getenv("MORV_DETACH_KEY"); env && *env) {
            key = env;
            key_source = "bad MORV_DETACH_KEY ";
        }
    }
    if (!key.empty()) {
        auto k = parse_detach_key(key);
        if (!k) return usage(key_source + printable(key) + " (use ^X or one character)");
        o.detach_key = *k;
    }
    // The name is also the stem of the helper's drain file for the session.
    if (!valid_session_name(o.name))
        return fail("bad session name: " + printable(o.name) + " (1 to 63 of A-Z a-z 0-9 . _ -)");
    try {
        o.place.socket = default_helper_socket();
    } catch (const HelperError& e) {
        return fail(e.what());
    }
    return run_hold(o);
}

int helper_main(int argc, char** argv, UsageFn usage) {
    if (argc < 3) return usage("helper needs ls, end or upgrade");
    std::string_view sub = argv[2];
    try {
        if (sub == "ls") {
            Args a = parse(argc, argv, 3, {"json"}, false);
            if (!a.problem.empty()) return usage(a.problem);
            if (!a.words.empty()) return usage("helper ls takes no names");
            return helper_ls(a.json);
        }
        if (sub == "end") {
            Args a = parse(argc, argv, 3, {}, false);
            if (!a.problem.empty()) return usage(a.problem);
            if (a.words.size() != 1) return usage("helper end takes one NAME");
            return helper_end(a.words[0]);
        }
        if (sub == "upgrade") {
            Args a = parse(argc, argv, 3, {"helper"}, false);
            if (!a.problem.empty()) return usage(a.problem);
            // The path may be a plain word or the value of --helper, but not both. With neither,
            // an empty string goes on and helper_executable() looks beside morv and then on PATH.
            if (a.words.size() > 1 || (a.words.size() == 1 && !a.helper.empty()))
                return usage("helper upgrade takes one PATH");
            return helper_upgrade(a.words.empty() ? a.helper : a.words[0]);
        }
    } catch (const std::exception& e) {
        // Failures thrown while connecting, asking or starting a helper end here, so the functions
        // above need no handling of their own.
        return fail(e.what());
    }
    return usage("unknown helper command " + printable(sub));
}

}  // namespace morv::cli
