// morv's commands: each a row of the table and the function it runs, which
// turns the words read against the row into the call of the part that does
// the work.
#include "morv/cli/command_table.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "common/wire/frame.h"
#include "common/wire/protocol.h"
#include "morv/attach/attach.h"
#include "morv/cli/commands.h"
#include "morv/cli/shell_words.h"
#include "morv/tty/failure.h"
#include "morv/drive/commands.h"
#include "morv/drive/keys.h"
#include "morv/drive/marks.h"
#include "morv/hold/helper_client.h"
#include "morv/hold/helper_commands.h"
#include "morv/hold/hold.h"
#include "morv/cli/read_commands.h"
#include "morv/read/record.h"
#include "morv/tty/text.h"

namespace morv::cli {

namespace {

int print(const std::string& text, int fd = 1) { return write_all(fd, text.data(), text.size()) ? tty::kExitOk : tty::kExitFailure; }

// The agent to use, from the options every agent command has; a problem
// with them is the user's, and said as usage (one in MORV_SSH is not).
std::optional<link::Target> read_target(const Invocation& inv, std::string& problem, bool& usage) {
    link::Target t;
    usage = true;
    if (const char* ssh = std::getenv("MORV_SSH"); ssh && *ssh && inv.has("ssh")) {
        auto words = split_shell_words(ssh);
        if (auto* why = std::get_if<std::string>(&words)) {
            problem = "MORV_SSH cannot be read as a command: " + *why + ": " + tty::printable(ssh);
            usage = false;
            return std::nullopt;
        }
        t.ssh_command = std::get<std::vector<std::string>>(words);
    }
    t.ssh = inv.value("ssh");
    if (inv.has("ssh") && (t.ssh.empty() || t.ssh.front() == '-')) {
        problem = "bad ssh destination";
        return std::nullopt;
    }
    for (const std::string& o : inv.values("ssh-option")) {
        // Behind the options comes "--" and the destination; an option that
        // is not one would be taken for the destination.
        if (o.empty() || o.front() != '-') {
            problem = "an ssh option starts with - (for example --ssh-option=-p2222)";
            return std::nullopt;
        }
        t.ssh_options.push_back(o);
    }
    t.agent = inv.value("agent");
    t.install_agent = inv.has("install-agent");
    // How an ssh session's traffic goes: --link, else MORV_LINK, else auto.
    std::string link = inv.value("link"), source = "--link";
    if (!inv.has("link")) {
        const char* env = std::getenv("MORV_LINK");
        link = env && *env ? env : "auto";
        source = "MORV_LINK";
    }
    if (link != "ssh" && link != "udp" && link != "auto") {
        problem = "bad " + source + " " + tty::printable(link) + " (ssh, udp or auto)";
        return std::nullopt;
    }
    t.link = link;
    t.start_daemon = (inv.command().flags & kStartsAgent) != 0;
    return t;
}

// The same, or nothing once the problem has been said; exit is then the status.
std::optional<link::Target> target_of(const Invocation& inv, int& exit) {
    std::string problem;
    bool usage = true;
    auto t = read_target(inv, problem, usage);
    if (t) return t;
    if (usage) {
        exit = usage_error(inv, problem);
        return t;
    }
    throw tty::Failure(problem);
}

// The detach key from --detach-key, else MORV_DETACH_KEY, else the default;
// an unreadable one is a usage problem.
std::optional<unsigned char> detach_key_of(const Invocation& inv, std::string& problem) {
    std::string key = inv.value("detach-key");
    std::string source = "bad detach key ";
    if (key.empty()) {
        if (const char* env = std::getenv("MORV_DETACH_KEY"); env && *env) {
            key = env;
            source = "bad MORV_DETACH_KEY ";
        }
    }
    if (key.empty()) return view::kDefaultDetachKey;
    auto k = view::parse_detach_key(key);
    if (!k) problem = source + tty::printable(key) + " (use ^X or one character)";
    return k;
}

void check_name(const std::string& name) {
    if (!valid_session_name(name)) throw tty::Failure("bad session name: " + name + " (1 to 63 of A-Z a-z 0-9 . _ -)");
}

// How many lines a fresh attach writes above the screen: --history N, else
// MORV_HISTORY, else the default (nullopt).
bool history_of(const Invocation& inv, std::optional<std::size_t>& out, std::string& problem) {
    std::string n = inv.value("history"), source = "--history";
    if (!inv.has("history")) {
        const char* env = std::getenv("MORV_HISTORY");
        if (!env || !*env) return true;
        n = env;
        source = "MORV_HISTORY";
    }
    auto v = parse_offset(n);
    if (!v) {
        problem = source + " takes a number of lines, not " + tty::printable(n);
        return false;
    }
    out = static_cast<std::size_t>(std::min<std::uint64_t>(*v, std::numeric_limits<std::size_t>::max()));
    return true;
}

// How typing's echo is guessed: --predict, else MORV_PREDICT, else adaptive.
std::optional<view::PredictMode> predict_of(const Invocation& inv, std::string& problem) {
    std::string word = inv.value("predict");
    std::string source = "--predict";
    if (!inv.has("predict")) {
        const char* env = std::getenv("MORV_PREDICT");
        if (!env || !*env) return view::PredictMode::Adaptive;
        word = env;
        source = "MORV_PREDICT";
    }
    auto mode = view::predict_mode(word);
    if (!mode) problem = "bad " + source + " " + tty::printable(word) + " (use adaptive, always or never)";
    return mode;
}

int run_session(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    attach::AttachOptions o;
    o.target = *target;
    o.name = inv.words[0];
    o.watch = inv.has("watch");
    o.target.start_daemon = !o.watch;  // a watcher never creates
    o.argv = inv.program;
    o.fresh = inv.command().name == "new";
    o.stay_detached = inv.has("detached");
    std::string problem;
    auto key = detach_key_of(inv, problem);
    if (!key) return usage_error(inv, problem);
    o.detach_key = *key;
    if (!history_of(inv, o.history, problem)) return usage_error(inv, problem);
    auto predict = predict_of(inv, problem);
    if (!predict) return usage_error(inv, problem);
    o.predict = *predict;
    check_name(o.name);
    return attach::run_attach(o);
}

int run_ls_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    return run_ls(*target, inv.has("json"));
}

int run_kill_command(const Invocation& inv) {
    if (inv.has("ended") == !inv.words.empty()) return usage_error(inv, "kill takes one NAME, or --ended");
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    if (inv.has("ended")) return run_kill_ended(*target);
    return run_kill(*target, inv.words[0]);
}

int run_label_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    return run_label(*target, inv.words[0], inv.words[1]);
}

// A number of seconds: decimal, not negative.
std::optional<double> seconds_of(const std::string& text) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
    return v;
}

// A --timeout: seconds above 0 (a timeout of none would give up before
// anything could happen).
std::optional<double> timeout_of(const std::string& text) {
    auto v = seconds_of(text);
    if (!v || *v <= 0) return std::nullopt;
    return v;
}
constexpr std::string_view kTimeoutProblem = "--timeout takes a number of seconds above 0";

// The words after NAME, those behind "--" included, as one line.
std::vector<std::string> words_after_name(const Invocation& inv) {
    std::vector<std::string> out(inv.words.begin() + 1, inv.words.end());
    out.insert(out.end(), inv.program.begin(), inv.program.end());
    return out;
}

// One WORD is a shell line, as typed; several are a program and its
// arguments, each quoted so that the shell hands it on as it is.
std::string command_line(const std::vector<std::string>& words) {
    if (words.size() == 1) return words[0];
    auto plain = [](const std::string& w) {
        return !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                                                 "-_./=:,+@%") == std::string::npos;
    };
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + (plain(w) ? w : drive::shell_quote(w));
    return line;
}

int run_send_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    if (inv.has("keys") && inv.has("paste")) return usage_error(inv, "--keys and --paste do not go together");
    drive::SendOptions o;
    o.target = *target;
    o.name = inv.words[0];
    o.as = inv.has("keys") ? drive::SendOptions::As::keys
           : inv.has("paste") ? drive::SendOptions::As::paste
                              : drive::SendOptions::As::text;
    o.secret = inv.has("secret");
    o.words = words_after_name(inv);
    check_name(o.name);
    return drive::run_send(o);
}

int run_run_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    drive::RunOptions o;
    o.target = *target;
    o.name = inv.words[0];
    o.raw = inv.has("raw");
    o.now = inv.has("now");
    if (inv.has("timeout") && !(o.timeout = timeout_of(inv.value("timeout"))))
        return usage_error(inv, std::string(kTimeoutProblem));
    o.command = command_line(words_after_name(inv));
    if (o.command.empty()) return usage_error(inv, "run needs a command line after NAME");
    check_name(o.name);
    return drive::run_run(o);
}

int run_wait_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    using Until = drive::WaitOptions::Until;
    constexpr std::pair<std::string_view, Until> kConditions[] = {
        {"idle", Until::idle},       {"busy", Until::busy},   {"exit", Until::exit},
        {"command", Until::command}, {"match", Until::match}, {"quiet", Until::quiet},
        {"prompt", Until::prompt},
    };
    drive::WaitOptions o;
    o.target = *target;
    o.name = inv.words[0];
    int conditions = 0;
    for (const auto& [option, until] : kConditions) {
        if (!inv.has(option)) continue;
        o.until = until;
        conditions += static_cast<int>(inv.values(option).size());
    }
    if (conditions != 1) return usage_error(inv, "wait takes one CONDITION");
    o.regex = inv.has("prompt") ? inv.value("prompt") : inv.value("match");
    if (inv.has("quiet")) {
        auto q = seconds_of(inv.value("quiet"));
        if (!q) return usage_error(inv, "--quiet takes seconds");
        o.quiet = *q;
    }
    if (inv.has("timeout") && !(o.timeout = timeout_of(inv.value("timeout"))))
        return usage_error(inv, std::string(kTimeoutProblem));
    if (inv.has("since")) {
        if (o.until != Until::match && o.until != Until::command)
            return usage_error(inv, "--since goes with --match or --command");
        if (!(o.since = parse_offset(inv.value("since")))) return usage_error(inv, "--since takes a stream offset");
    }
    o.raw = inv.has("raw");
    if (o.raw && o.until != Until::command) return usage_error(inv, "--raw goes with --command");
    check_name(o.name);
    return drive::run_wait(o);
}

// A stream offset from an option; a bad one is said as a failure, as the
// agent's refusal of an offset past the end is.
void since_of(const Invocation& inv, std::string_view option, std::optional<std::uint64_t>& out) {
    if (!inv.has(option)) return;
    out = parse_offset(inv.value(option));
    if (!out) throw tty::Failure("bad offset " + inv.value(option) + " (a stream offset is a number of bytes)");
}

int run_log_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    if (inv.has("raw") && inv.has("json")) return usage_error(inv, "--raw and --json do not go together");
    LogOptions o{*target, inv.words[0], {}, inv.has("raw"), inv.has("json"), inv.has("follow")};
    o.cast = inv.has("cast");
    if (o.cast && (o.raw || o.json)) return usage_error(inv, "--cast is a recording of its own: no --raw or --json");
    const bool by_time = inv.has("since-time") || inv.has("until-time");
    if (inv.has("command") && (inv.has("since") || by_time))
        return usage_error(inv, "--command names its own stretch of output: no --since or --since-time");
    if (inv.has("since") && inv.has("since-time")) return usage_error(inv, "--since or --since-time, not both");
    long long command = 0;
    if (inv.has("command")) {
        const std::string n = inv.value("command");
        char* end = nullptr;
        command = std::strtoll(n.c_str(), &end, 10);
        if (n.empty() || *end || command == 0)
            return usage_error(inv, "--command takes a command's number (1 the first, -1 the last)");
    }
    std::optional<std::uint64_t> since_ms, until_ms;
    const std::uint64_t now = read::wall_now_ms();
    if (inv.has("since-time") && !(since_ms = read::parse_time(inv.value("since-time"), now)))
        return usage_error(inv, "--since-time takes 10m, 2h30m, 14:05, 2027-01-04 14:05:30 or @SECONDS");
    if (inv.has("until-time") && !(until_ms = read::parse_time(inv.value("until-time"), now)))
        return usage_error(inv, "--until-time takes 10m, 2h30m, 14:05, 2027-01-04 14:05:30 or @SECONDS");
    check_name(o.name);
    since_of(inv, "since", o.since);
    if (command != 0) {
        link::Json record = fetch_commands(*target, o.name);
        std::vector<read::CommandInfo> all;
        for (const link::Json& c : record["commands"])
            if (auto info = read::read_command(c)) all.push_back(*info);
        auto picked = read::pick_command(all, command);
        if (!picked) throw tty::Failure("no command " + std::to_string(command) + " in the record of " + o.name);
        o.since = picked->from;
        if (!picked->running) o.until = picked->to;
        const auto base = static_cast<std::uint64_t>(std::max<std::int64_t>(0, record.value("base", 0)));
        if (picked->from < base)
            tty::failure("the start of command " + std::to_string(picked->n) + "'s output is gone with the log's (at " +
                        std::to_string(base) + ")");
    }
    if (o.cast || by_time) {
        link::Json t = fetch_times(*target, o.name);
        o.times = read::read_times(t["times"]);
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, t.value("size", 0)));
        if (since_ms) o.since = read::offset_at(o.times, *since_ms, size);
        if (until_ms) o.until = read::offset_at(o.times, *until_ms, size);
    }
    return run_log(o);
}
int run_commands_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    check_name(inv.words[0]);
    return run_commands(*target, inv.words[0], inv.has("json"));
}

int run_capture_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    CaptureOptions o{*target, inv.words[0], {}, inv.has("escapes"), inv.has("json")};
    if (inv.has("history")) {
        std::string n = inv.value("history");
        o.history = std::numeric_limits<std::size_t>::max();
        if (!n.empty()) {
            auto v = parse_offset(n);
            if (!v) return usage_error(inv, "--history takes a number of lines");
            o.history = static_cast<std::size_t>(*v);
        }
    }
    check_name(o.name);
    return run_capture(o);
}

int run_events_command(const Invocation& inv) {
    int exit = tty::kExitOk;
    auto target = target_of(inv, exit);
    if (!target) return exit;
    EventsOptions o{*target, inv.words[0], {}, {}};
    check_name(o.name);
    since_of(inv, "since", o.since);
    o.record = [&] {
        std::vector<read::CommandInfo> all;
        try {
            const link::Json record = fetch_commands(*target, o.name);
            for (const link::Json& c : record["commands"])
                if (auto info = read::read_command(c)) all.push_back(*info);
        } catch (const tty::Failure&) {
            // An older agent keeps no record: its events come without commands.
        }
        return all;
    };
    return run_events(o);
}

int run_hold_command(const Invocation& inv) {
    hold::HoldOptions o;
    o.name = inv.words[0];
    o.argv = inv.program;
    o.place.executable = inv.value("helper");
    std::string problem;
    auto key = detach_key_of(inv, problem);
    if (!key) return usage_error(inv, problem);
    o.detach_key = *key;
    if (!history_of(inv, o.history, problem)) return usage_error(inv, problem);
    // The name is also the stem of the helper's drain file for the session.
    check_name(o.name);
    o.place.socket = hold::default_helper_socket();
    return hold::run_hold(o);
}

int run_helper_ls(const Invocation& inv) {
    return hold::helper_ls(inv.has("json"));
}

int run_helper_end(const Invocation& inv) {
    return hold::helper_end(inv.words[0]);
}

int run_helper_upgrade(const Invocation& inv) {
    if (!inv.words.empty() && inv.has("helper")) return usage_error(inv, "helper upgrade takes one PATH");
    return hold::helper_upgrade(inv.words.empty() ? inv.value("helper") : inv.words[0]);
}

int run_help(const Invocation& inv) {
    auto table = inv.table();
    if (inv.words.empty()) return print(overview(table) + std::string(session_keys_text()));
    std::string name = inv.words[0];
    if (inv.words.size() > 1) name += " " + inv.words[1];
    if (const CommandEntry* row = find_command(table, name)) return print(help_of(table, *row));
    if (std::string text = help_of_family(table, name); !text.empty()) return print(text);
    return usage_error(inv, "no command " + name);
}

int run_version(const Invocation&) {
    return print(std::string("morv ") + MORV_VERSION + " protocol " + std::to_string(kProtocolVersion) + "\n");
}

constexpr OptionEntry kAttachOptions[] = {
    {"watch", 0, "", "look only: typing and window size are not passed on"},
    {"detach-key", 0, "KEY", "^X or one character (default ^\\)"},
    {"history", 0, "N", "write the last N lines of the log above the screen (0: none;\n"
                        "default: those printed since this terminal last showed it,\n"
                        "at most 10000; or MORV_HISTORY)"},
    {"predict", 0, "MODE", "show typing before its echo comes back: adaptive (when the\n"
                           "link's round trip is long; never on this host), always or\n"
                           "never (default adaptive, or MORV_PREDICT)"},
    {"link", 0, "HOW", "over ssh, the session's traffic goes: ssh, udp (datagrams),\n"
                       "or auto (datagrams where they get through; default, or MORV_LINK)"},
};
constexpr OptionEntry kNewOptions[] = {
    {"detached", 'd', "", "start it and come back at once"},
    {"detach-key", 0, "KEY", "^X or one character (default ^\\)"},
    {"predict", 0, "MODE", "as for attach: adaptive, always or never"},
};
constexpr OptionEntry kKillOptions[] = {
    {"ended", 0, "", "instead of NAME: every session whose program has ended"},
};
constexpr OptionEntry kJsonOption[] = {
    {"json", 0, "", "the agent's own list, as JSON"},
};
constexpr OptionEntry kLogOptions[] = {
    {"raw", 0, "", "the exact bytes of the stream, escapes and all"},
    {"json", 0, "", "one {\"offset\":N,\"text\":\"...\"} per line"},
    {"since", 0, "OFFSET", "start at this stream offset (at the oldest byte kept, if older)"},
    {"follow", 'f', "", "go on with new output until the session ends or Ctrl-C"},
    {"command", 0, "N", "the output of command N of `morv commands` (-1: the last)"},
    {"since-time", 0, "TIME", "from the output that came at TIME: 10m (ago), 14:05, 2027-01-04 14:05"},
    {"until-time", 0, "TIME", "up to the output that came at TIME"},
    {"cast", 0, "", "an asciicast v2 recording, with the times the output came"},
};
constexpr OptionEntry kCommandsOptions[] = {
    {"json", 0, "", "one JSON object a command: n, line, start, end, status, from, to"},
};
constexpr OptionEntry kCaptureOptions[] = {
    {"history", 0, "[N]", "the lines before the screen above it: all the log keeps, or\nthe last N"},
    {"escapes", 0, "", "colours and attributes as SGR escape sequences"},
    {"json", 0, "", "one JSON object: name, cols, rows, cursor, title, alternate, lines"},
};
constexpr OptionEntry kEventsOptions[] = {
    {"since", 0, "OFFSET", "replay from this stream offset what the log still holds"},
};

constexpr std::string_view kEventsNotes =
    "events, one JSON object a line, each with the stream \"offset\" it was seen at:\n"
    "  busy (\"program\"), idle, password (\"on\"), ports (\"ports\"), title (\"title\"),\n"
    "  bell, commandStart (\"n\", \"line\"), commandEnd (\"n\", \"line\", \"status\",\n"
    "  \"duration\"), exit (\"status\"; the last)\n";

constexpr OptionEntry kHoldOptions[] = {
    {"helper", 0, "PATH", "the helper to start when none runs (default: morv-helper\nbeside morv, or on PATH)"},
    {"detach-key", 0, "KEY", "^X or one character (default ^\\, or MORV_DETACH_KEY)"},
    {"history", 0, "N", "on a reclaim, write at most the last N lines printed meanwhile\n"
                        "above the screen (0: none; default 10000, or MORV_HISTORY)"},
};
constexpr OptionEntry kHelperLsOptions[] = {
    {"json", 0, "", "the helper's own list, as JSON"},
};
constexpr OptionEntry kUpgradeOptions[] = {
    {"helper", 0, "PATH", "the newer helper (default: morv-helper beside morv, or on PATH)"},
};

constexpr OptionEntry kSendOptions[] = {
    {"keys", 0, "", "each WORD is a key: Enter Tab Escape Space BSpace Up Down Left Right\n"
                    "Home End PageUp PageDown F1-F12, C-x (control), M-x (meta), or one character"},
    {"paste", 0, "", "the text as a paste, bracketed when the program asked for that"},
    {"secret", 0, "", "type even while the session waits at a password prompt"},
};
constexpr OptionEntry kRunOptions[] = {
    {"timeout", 0, "SEC", "give up after SEC seconds (exit 124; the command runs on)"},
    {"raw", 0, "", "the bytes the command wrote (the terminal's CR LF back to LF), not text"},
    {"now", 0, "", "refused (exit 2) while another run has the shell, instead of waiting its turn"},
};
constexpr OptionEntry kWaitOptions[] = {
    {"idle", 0, "", "until the shell has the terminal (at once if it has)"},
    {"busy", 0, "", "until a program other than the shell has it"},
    {"exit", 0, "", "until the session's program ends; exits with its status"},
    {"command", 0, "", "until the next command run at the shell ends; prints its output and\n"
                       "exits with its status (needs a shell that writes OSC 133 marks)"},
    {"match", 0, "REGEX", "until a line printed from now on matches REGEX (extended); prints it"},
    {"quiet", 0, "SEC", "until the session has printed nothing for SEC seconds"},
    {"prompt", 0, "REGEX", "until the line at the cursor, not ended by a newline, matches REGEX\n"
                           "with nothing printed after it (a program asking, as read -p does),\n"
                           "the line already there included; prints it"},
    {"since", 0, "OFFSET", "--match, --command: read from stream OFFSET instead of from now"},
    {"timeout", 0, "SEC", "give up after SEC seconds (exit 124)"},
    {"raw", 0, "", "--command: the exact bytes, not text"},
};

constexpr std::string_view kDriveNotes =
    "refused (exit 2) while the session waits at a password prompt, and for run\n"
    "while a program other than the shell has the terminal\n";

constexpr std::string_view kHelperPlace =
    "the helper's socket: $XDG_RUNTIME_DIR/morv/helper.sock, else helper.sock in the\n"
    "agent's state directory; its log beside it, helper.sock.log\n";

constexpr CommandEntry kTable[] = {
    {.name = "attach",
     .args = "[OPTIONS] NAME [-- PROGRAM [ARG...]]",
     .summary = "Shows session NAME in this terminal, starting it (with PROGRAM, else the shell) when there is none.",
     .options = kAttachOptions,
     .flags = kWhereOptions | kTakesProgram | kSessionKeys | kStartsAgent,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "attach takes one NAME (put the program behind --)",
     .run = run_session},
    {.name = "new",
     .args = "[OPTIONS] [-d] NAME [-- PROGRAM [ARG...]]",
     .summary = "Starts session NAME (replacing an ended one of that name) and shows it; with -d only starts it.",
     .options = kNewOptions,
     .flags = kWhereOptions | kTakesProgram | kSessionKeys | kStartsAgent,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "new takes one NAME (put the program behind --)",
     .run = run_session},
    {.name = "ls",
     .args = "[OPTIONS] [--json]",
     .summary = "Lists the sessions.",
     .options = kJsonOption,
     .flags = kWhereOptions,
     .words_problem = "ls takes no names",
     .run = run_ls_command},
    {.name = "kill",
     .args = "[OPTIONS] NAME | --ended",
     .summary = "Ends session NAME and forgets its output; with --ended, every session that has ended.",
     .options = kKillOptions,
     .flags = kWhereOptions,
     .max_words = 1,
     .words_problem = "kill takes one NAME, or --ended",
     .run = run_kill_command},
    {.name = "label",
     .args = "[OPTIONS] NAME TEXT",
     .summary = "Sets the label that `morv ls` shows for NAME.",
     .flags = kWhereOptions,
     .min_words = 2,
     .max_words = 2,
     .words_problem = "label takes NAME and TEXT",
     .run = run_label_command},
    {.name = "log",
     .args = "[OPTIONS] NAME",
     .summary = "Prints the output of session NAME that its log keeps, as text: what a terminal\n"
                "shows of each line, escapes removed.",
     .options = kLogOptions,
     .flags = kWhereOptions,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "log takes one NAME",
     .run = run_log_command},
    {.name = "commands",
     .args = "[OPTIONS] NAME",
     .summary = "Lists the commands run at the shell of session NAME, as its record keeps them: the\n"
                "number, when it started, how long it took, its status and its line.",
     .options = kCommandsOptions,
     .flags = kWhereOptions,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "commands takes one NAME",
     .run = run_commands_command},
    {.name = "capture",
     .args = "[OPTIONS] NAME",
     .summary = "Prints the screen of session NAME as it is now, one line a row; it changes\n"
                "nothing in the session.",
     .options = kCaptureOptions,
     .flags = kWhereOptions,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "capture takes one NAME",
     .run = run_capture_command},
    {.name = "events",
     .args = "[OPTIONS] NAME",
     .summary = "Prints what happens in session NAME as it happens, until its program ends.",
     .options = kEventsOptions,
     .flags = kWhereOptions,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "events takes one NAME",
     .run = run_events_command,
     .notes = kEventsNotes},
    {.name = "send",
     .args = "[OPTIONS] NAME [--keys | --paste] [--] WORD...",
     .summary = "Types the WORDs, joined by blanks, into session NAME (no Enter unless named).",
     .options = kSendOptions,
     .flags = kWhereOptions | kTakesProgram,
     .min_words = 1,
     .max_words = std::numeric_limits<std::size_t>::max(),
     .words_problem = "send takes NAME and the WORDs",
     .run = run_send_command,
     .notes = kDriveNotes},
    {.name = "run",
     .args = "[OPTIONS] NAME [--timeout SEC] [--raw] [--] WORD...",
     .summary = "Types the command line into session NAME's shell, waits for it to finish, prints\n"
                "its output and exits with its status. One WORD is a shell line, typed as it is\n"
                "('make && make install'); several WORDs are a program and its arguments, each\n"
                "quoted for the shell, so they reach the program unchanged.",
     .options = kRunOptions,
     .flags = kWhereOptions | kTakesProgram,
     .min_words = 1,
     .max_words = std::numeric_limits<std::size_t>::max(),
     .words_problem = "run takes NAME and the command line",
     .run = run_run_command,
     .notes = kDriveNotes},
    {.name = "wait",
     .args = "[OPTIONS] NAME CONDITION [--timeout SEC]",
     .summary = "Waits until CONDITION holds in session NAME, prints what it saw and exits 0.",
     .options = kWaitOptions,
     .flags = kWhereOptions,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "wait takes one NAME",
     .run = run_wait_command},
    {.name = "hold",
     .args = "[--helper PATH] [--detach-key KEY] [--history N] NAME [-- PROGRAM [ARG...]]",
     .summary = "Shows local session NAME in this terminal: reclaimed from Morv Helper\n"
                "when it keeps one, else started (PROGRAM, else the shell) and handed to it.\n"
                "Detaching, closing the window or killing morv leaves the program running.",
     .options = kHoldOptions,
     .flags = kTakesProgram,
     .section = Section::Local,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "hold takes one NAME (put the program behind --)",
     .run = run_hold_command,
     .notes = kHelperPlace},
    {.name = "helper ls",
     .args = "[--json]",
     .summary = "Lists the local sessions the helper keeps (NAME, PID, STATE, HELD, DRAINED).",
     .options = kHelperLsOptions,
     .section = Section::Local,
     .words_problem = "helper ls takes no names",
     .run = run_helper_ls,
     .notes = kHelperPlace},
    {.name = "helper end",
     .args = "NAME",
     .summary = "Hangs up the program of local session NAME, and the helper forgets it.",
     .section = Section::Local,
     .min_words = 1,
     .max_words = 1,
     .words_problem = "helper end takes one NAME",
     .run = run_helper_end,
     .notes = kHelperPlace},
    {.name = "helper upgrade",
     .args = "[PATH]",
     .summary = "Starts a newer helper (PATH, else the default) that takes every session over.",
     .options = kUpgradeOptions,
     .section = Section::Local,
     .max_words = 1,
     .words_problem = "helper upgrade takes one PATH",
     .run = run_helper_upgrade,
     .notes = kHelperPlace},
    {.name = "help",
     .args = "[COMMAND]",
     .summary = "Tells how to use morv, or one of its commands.",
     .section = Section::Morv,
     .max_words = 2,
     .words_problem = "help takes one COMMAND",
     .run = run_help,
     .aliases = "--help -h"},
    {.name = "--version",
     .summary = "Prints morv's version and the protocol it speaks.",
     .section = Section::Morv,
     .words_problem = "--version takes nothing",
     .run = run_version,
     .aliases = "version"},
};

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

}  // namespace morv::cli
