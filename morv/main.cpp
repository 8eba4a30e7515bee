// morv: use a session of the agent from any terminal, here or over ssh.
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "attach.h"
#include "commands.h"
#include "common/wire/frame.h"

namespace {

using namespace morv::cli;

constexpr std::string_view kUsage =
    "usage: morv attach [--ssh DESTINATION] [--agent PATH] [--watch] [--detach-key KEY] NAME [-- PROGRAM [ARG...]]\n"
    "       morv ls [--ssh DESTINATION] [--agent PATH] [--json]\n"
    "       morv kill [--ssh DESTINATION] [--agent PATH] NAME\n"
    "       morv label [--ssh DESTINATION] [--agent PATH] NAME TEXT\n";

int usage(std::string_view problem = {}) {
    std::string text;
    if (!problem.empty()) text = "morv: " + std::string(problem) + "\n";
    text += kUsage;
    morv::write_all(2, text.data(), text.size());
    return 2;
}

struct Parsed {
    Target target;
    bool watch = false;
    bool json = false;
    std::string detach_key;
    std::vector<std::string> words;    // NAME and TEXT
    std::vector<std::string> program;  // behind "--"
    std::string problem;
};

// Options may come anywhere before "--"; each takes its value as the next
// word or after "=".
Parsed parse(int argc, char** argv, std::string_view command) {
    Parsed p;
    bool attach = command == "attach";
    for (int i = 2; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            if (!attach) {
                p.problem = "unexpected --";
                return p;
            }
            for (++i; i < argc; ++i) p.program.emplace_back(argv[i]);
            if (p.program.empty()) p.problem = "no program after --";
            return p;
        }
        if (!a.starts_with("--")) {
            p.words.emplace_back(a);
            continue;
        }
        std::string_view key = a.substr(2), value;
        bool has_value = false;
        if (auto eq = key.find('='); eq != std::string_view::npos) {
            value = key.substr(eq + 1);
            key = key.substr(0, eq);
            has_value = true;
        }
        auto take = [&](std::string& out) {
            if (!has_value) {
                if (i + 1 >= argc) {
                    p.problem = "--" + std::string(key) + " needs a value";
                    return;
                }
                value = argv[++i];
            }
            out = std::string(value);
        };
        if (key == "ssh") {
            take(p.target.ssh);
            if (p.target.ssh.empty() || p.target.ssh.front() == '-') p.problem = "bad ssh destination";
        } else if (key == "agent") {
            take(p.target.agent);
            if (p.target.agent.empty()) p.problem = "--agent needs a path";
        } else if (key == "watch" && attach && !has_value) {
            p.watch = true;
        } else if (key == "detach-key" && attach) {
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

}  // namespace

int main(int argc, char** argv) {
    // A relay or ssh that dies early must surface as a failed write and a
    // clear message, not end every command silently with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) return usage();
    std::string_view command = argv[1];
    if (command == "help" || command == "--help" || command == "-h") {
        return morv::write_all(1, kUsage.data(), kUsage.size()) ? 0 : 1;
    }
    if (command != "attach" && command != "ls" && command != "kill" && command != "label")
        return usage("unknown command " + printable(command));
    Parsed p = parse(argc, argv, command);
    if (!p.problem.empty()) return usage(printable(p.problem));

    if (command == "ls") {
        if (!p.words.empty()) return usage("ls takes no names");
        return run_ls(p.target, p.json);
    }
    if (command == "kill") {
        if (p.words.size() != 1) return usage("kill takes one NAME");
        return run_kill(p.target, p.words[0]);
    }
    if (command == "label") {
        if (p.words.size() != 2) return usage("label takes NAME and TEXT");
        return run_label(p.target, p.words[0], p.words[1]);
    }
    if (p.words.size() != 1) return usage("attach takes one NAME (put the program behind --)");
    AttachOptions o;
    o.target = p.target;
    o.name = p.words[0];
    o.watch = p.watch;
    o.argv = p.program;
    if (!p.detach_key.empty()) {
        auto k = parse_detach_key(p.detach_key);
        if (!k) return usage("bad detach key " + printable(p.detach_key) + " (use ^X or one character)");
        o.detach_key = *k;
    }
    if (!morv::valid_session_name(o.name)) {
        std::string line = "morv: bad session name: " + printable(o.name) +
                           " (1 to 63 of A-Z a-z 0-9 . _ -)\n";
        morv::write_all(2, line.data(), line.size());
        return 1;
    }
    return run_attach(o);
}
