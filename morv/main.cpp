// morv: use a session of the agent from any terminal, here or over ssh.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "attach.h"
#include "commands.h"
#include "helper_commands.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"

namespace {

using namespace morv::cli;

constexpr std::string_view kWhere =
    "  --ssh DESTINATION     the session lives on DESTINATION, reached through ssh\n"
    "  --ssh-option OPTION   passed to ssh as it is (repeatable), e.g. --ssh-option=-p2222\n"
    "  --agent PATH          the agent to run (default: morv-agent beside morv, or on PATH)\n"
    "  --install-agent       put the agent on an ssh host that lacks it, without asking\n";

constexpr std::string_view kKeys =
    "keys while attached:\n"
    "  Ctrl-\\                detach (the session runs on)\n"
    "  Ctrl-\\ Ctrl-\\         send Ctrl-\\ itself to the program\n"
    "  Ctrl-C                while reconnecting: give up\n"
    "environment: MORV_DETACH_KEY sets the detach key, MORV_SSH the ssh command,\n"
    "             MORV_AGENT_DIR the agent's state directory\n";

struct Command {
    std::string_view name;
    std::string_view synopsis;
    std::string_view summary;
    std::string_view options;
};

constexpr Command kCommands[] = {
    {"attach", "morv attach [OPTIONS] NAME [-- PROGRAM [ARG...]]",
     "Shows session NAME in this terminal, starting it (with PROGRAM, else the shell) when there is none.",
     "  --watch               look only: typing and window size are not passed on\n"
     "  --detach-key KEY      ^X or one character (default ^\\)\n"},
    {"new", "morv new [OPTIONS] [-d] NAME [-- PROGRAM [ARG...]]",
     "Starts session NAME (replacing an ended one of that name) and shows it; with -d only starts it.",
     "  -d, --detached        start it and come back at once\n"
     "  --detach-key KEY      ^X or one character (default ^\\)\n"},
    {"ls", "morv ls [OPTIONS] [--json]", "Lists the sessions.",
     "  --json                the agent's own list, as JSON\n"},
    {"kill", "morv kill [OPTIONS] NAME", "Ends session NAME and forgets its output.", ""},
    {"label", "morv label [OPTIONS] NAME TEXT", "Sets the label that `morv ls` shows for NAME.", ""},
};

// The local sessions that Morv Helper keeps: commands of their own, with
// none of the agent's options.
constexpr std::string_view kLocalSynopsis =
    "morv hold [--helper PATH] [--detach-key KEY] NAME [-- PROGRAM [ARG...]]\n"
    "       morv helper ls [--json] | morv helper end NAME | morv helper upgrade [PATH]\n";
std::string local_overview() { return "local sessions, kept by Morv Helper:\n       " + std::string(kLocalSynopsis); }

constexpr std::string_view kLocalHelp =
    "morv hold shows local session NAME in this terminal: reclaimed from Morv Helper\n"
    "when it keeps one, else started (PROGRAM, else the shell) and handed to it.\n"
    "Detaching, closing the window or killing morv leaves the program running.\n"
    "options:\n"
    "  --helper PATH         the helper to start when none runs (default: morv-helper\n"
    "                        beside morv, or on PATH); for upgrade, the newer one\n"
    "  --detach-key KEY      ^X or one character (default ^\\, or MORV_DETACH_KEY)\n"
    "  --json                helper ls: the helper's own list, as JSON\n"
    "the helper's socket: $XDG_RUNTIME_DIR/morv/helper.sock, else helper.sock in the\n"
    "agent's state directory; its log beside it, helper.sock.log\n";

int local_usage(std::string_view problem);

const Command* find_command(std::string_view name) {
    for (const Command& c : kCommands)
        if (c.name == name) return &c;
    return nullptr;
}

std::string overview() {
    std::string text = "usage:";
    bool first = true;
    for (const Command& c : kCommands) {
        text += first ? " " : "       ";
        text += std::string(c.synopsis) + "\n";
        first = false;
    }
    text += "       morv help [COMMAND] | morv --version\n";
    text += "options of every command above:\n" + std::string(kWhere);
    return text + local_overview();
}

std::string help_of(const Command& c) {
    std::string text = "usage: " + std::string(c.synopsis) + "\n" + std::string(c.summary) + "\n";
    text += "options:\n" + std::string(c.options) + std::string(kWhere) + "  --help                this text\n";
    if (c.name == "attach" || c.name == "new") text += kKeys;
    return text;
}

int print(const std::string& text, int fd = 1) { return morv::write_all(fd, text.data(), text.size()) ? 0 : 1; }

int usage(std::string_view problem, const Command* c = nullptr) {
    std::string text = "morv: " + std::string(problem) + "\n";
    text += c ? "usage: " + std::string(c->synopsis) + "\n(morv " + std::string(c->name) + " --help tells more)\n"
              : overview();
    print(text, 2);
    return 2;
}

int local_usage(std::string_view problem) {
    print("morv: " + std::string(problem) + "\nusage: " + std::string(kLocalSynopsis) + "(morv help hold tells more)\n", 2);
    return 2;
}

struct Parsed {
    Target target;
    bool watch = false;
    bool json = false;
    bool detached = false;
    bool help = false;
    std::string detach_key;
    std::vector<std::string> words;    // NAME and TEXT
    std::vector<std::string> program;  // behind "--"
    std::string problem;
};

// Options may come anywhere before "--"; each takes its value as the next
// word or after "=".
Parsed parse(int argc, char** argv, std::string_view command) {
    Parsed p;
    bool runs = command == "attach" || command == "new";
    if (const char* ssh = std::getenv("MORV_SSH"); ssh && *ssh) p.target.ssh_command = ssh;
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            if (!runs) {
                p.problem = "unexpected --";
                return p;
            }
            for (++i; i < argc; ++i) p.program.emplace_back(argv[i]);
            if (p.program.empty()) p.problem = "no program after --";
            return p;
        }
        if (a == "-d" && command == "new") {
            p.detached = true;
            continue;
        }
        if (a == "-h") {
            p.help = true;
            continue;
        }
        auto option = long_option(a);
        if (!option) {
            p.words.emplace_back(a);
            continue;
        }
        const std::string_view key = option->key;
        const bool has_value = option->has_value;
        auto take = [&](std::string& out) {
            auto value = option_value(*option, argc, argv, i);
            if (!value) {
                p.problem = "--" + std::string(key) + " needs a value";
                return;
            }
            out = std::string(*value);
        };
        if (key == "ssh") {
            take(p.target.ssh);
            if (p.target.ssh.empty() || p.target.ssh.front() == '-') p.problem = "bad ssh destination";
        } else if (key == "ssh-option") {
            std::string o;
            take(o);
            // Behind the options comes "--" and the destination; an option
            // that is not one would be taken for the destination.
            if (p.problem.empty() && (o.empty() || o.front() != '-'))
                p.problem = "an ssh option starts with - (for example --ssh-option=-p2222)";
            p.target.ssh_options.push_back(o);
        } else if (key == "agent") {
            take(p.target.agent);
            if (p.target.agent.empty()) p.problem = "--agent needs a path";
        } else if (key == "install-agent" && !has_value) {
            p.target.install_agent = true;
        } else if (key == "help" && !has_value) {
            p.help = true;
        } else if (key == "watch" && command == "attach" && !has_value) {
            p.watch = true;
        } else if (key == "detached" && command == "new" && !has_value) {
            p.detached = true;
        } else if (key == "detach-key" && runs) {
            take(p.detach_key);
        } else if (key == "json" && command == "ls" && !has_value) {
            p.json = true;
        } else {
            p.problem = "unknown option " + std::string(a);
        }
        if (!p.problem.empty()) return p;
    }
    return p;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage("no command");
    std::string_view command = argv[1];
    if (command == "--version" || command == "version") {
        return print(std::string("morv ") + MORV_VERSION + " protocol " +
                     std::to_string(morv::kProtocolVersion) + "\n");
    }
    if (command == "help" || command == "--help" || command == "-h") {
        if (argc > 2) {
            if (std::string_view(argv[2]) == "hold" || std::string_view(argv[2]) == "helper")
                return print(local_overview() + std::string(kLocalHelp));
            const Command* c = find_command(argv[2]);
            if (!c) return usage("no command " + printable(argv[2]));
            return print(help_of(*c));
        }
        return print(overview() + std::string(kKeys));
    }
    if (command == "hold" || command == "helper") {
        for (int i = 2; i < argc && std::string_view(argv[i]) != "--"; ++i) {
            std::string_view a = argv[i];
            if (a == "--help" || a == "-h") return print(local_overview() + std::string(kLocalHelp));
        }
        return command == "hold" ? hold_main(argc, argv, local_usage) : helper_main(argc, argv, local_usage);
    }
    const Command* c = find_command(command);
    if (!c) return usage("unknown command " + printable(command));
    Parsed p = parse(argc, argv, command);
    if (p.help) return print(help_of(*c));
    if (!p.problem.empty()) return usage(printable(p.problem), c);

    if (command == "ls") {
        if (!p.words.empty()) return usage("ls takes no names", c);
        return run_ls(p.target, p.json);
    }
    if (command == "kill") {
        if (p.words.size() != 1) return usage("kill takes one NAME", c);
        return run_kill(p.target, p.words[0]);
    }
    if (command == "label") {
        if (p.words.size() != 2) return usage("label takes NAME and TEXT", c);
        return run_label(p.target, p.words[0], p.words[1]);
    }
    if (p.words.size() != 1) return usage(std::string(command) + " takes one NAME (put the program behind --)", c);
    AttachOptions o;
    o.target = p.target;
    o.name = p.words[0];
    o.watch = p.watch;
    o.argv = p.program;
    o.fresh = command == "new";
    o.stay_detached = p.detached;
    std::string key = p.detach_key;
    std::string key_source = "bad detach key ";
    if (key.empty()) {
        if (const char* env = std::getenv("MORV_DETACH_KEY"); env && *env) {
            key = env;
            key_source = "bad MORV_DETACH_KEY ";
        }
    }
    if (!key.empty()) {
        auto k = parse_detach_key(key);
        if (!k) return usage(key_source + printable(key) + " (use ^X or one character)", c);
        o.detach_key = *k;
    }
    if (!morv::valid_session_name(o.name)) {
        print("morv: bad session name: " + printable(o.name) + " (1 to 63 of A-Z a-z 0-9 . _ -)\n", 2);
        return 1;
    }
    return run_attach(o);
}

}  // namespace

int main(int argc, char** argv) {
    // A relay or ssh that dies early must surface as a failed write and a
    // clear message, not end every command silently with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
