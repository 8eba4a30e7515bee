#include "morv/agent_link/install_agent.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/base/fd.h"
#include "common/wire/frame.h"
#include "common/wire/protocol.h"
#include "morv/agent_link/link.h"
#include "morv/tty/failure.h"
#include "morv/tty/programs.h"
#include "morv/tty/text.h"

namespace morv::link {

namespace {

constexpr std::string_view kTag = "morv-finder: ";
// Lines a login script may print before the finder speaks.
constexpr std::size_t kMaxChatter = 64 * 1024;
constexpr std::size_t kMaxLine = 4096;

// One line of POSIX sh, without single quotes, so that any login shell passes
// it to sh unchanged. $1 is the agent version, the words after it the
// relay's own. It answers with one tagged
// line at each step and reads morv's decision from standard input:
//   relay AGENT        the relay runs from here on (AGENT is what it ran)
//   foreign            the install path holds a file morv did not put there
//   missing OS MACHINE no agent; morv answers "install SIZE" and SIZE bytes,
//                      or closes
//   version LINE       the copy's own version line; morv answers "keep" or
//                      closes
//   failed WHY         the copy could not be made
// The copy goes to a temporary name and is linked to its final name, which
// fails instead of replacing anything found there meanwhile (a copy another
// morv has just put there is used); an interrupted copy never has the final
// name.
constexpr const char* kFinder =
    "v=\"$1\"; shift; d=\"$HOME/.cache/morv/bin\"; f=\"$d/morv-agent-$v\"; r=\"~/.cache/morv/bin/morv-agent-$v\"; "
    "if command -v morv-agent >/dev/null 2>&1; then echo \"morv-finder: relay morv-agent\"; exec morv-agent relay \"$@\"; fi; "
    "if [ -f \"$f\" ] && [ -x \"$f\" ]; then echo \"morv-finder: relay $r\"; exec \"$f\" relay \"$@\"; fi; "
    "if [ -e \"$f\" ] || [ -L \"$f\" ]; then echo \"morv-finder: foreign\"; exit 0; fi; "
    "echo \"morv-finder: missing $(uname -s) $(uname -m)\"; "
    "read -r w n || exit 0; [ \"$w\" = install ] || exit 0; "
    "(umask 077; mkdir -p \"$d\") || { echo \"morv-finder: failed cannot create $d\"; exit 0; }; "
    "t=\"$f.part.$$\"; c() { rm -f \"$t\"; }; trap c EXIT; trap \"c; exit 1\" HUP INT TERM; "
    "(umask 077; head -c \"$n\" > \"$t\"); s=$(wc -c < \"$t\"); "
    "[ $s -eq \"$n\" ] 2>/dev/null || { echo \"morv-finder: failed the copy was cut short\"; exit 0; }; "
    "chmod 700 \"$t\"; echo \"morv-finder: version $(\"$t\" version 2>&1 | head -n 1)\"; "
    "read -r w || exit 0; [ \"$w\" = keep ] || exit 0; "
    "if ln \"$t\" \"$f\" 2>/dev/null || { [ -f \"$f\" ] && [ -x \"$f\" ]; }; then rm -f \"$t\"; "
    "elif [ -e \"$f\" ]; then echo \"morv-finder: foreign\"; exit 0; "
    "else echo \"morv-finder: failed cannot create $f\"; exit 0; fi; "
    "echo \"morv-finder: relay $r\"; exec \"$f\" relay \"$@\"";

// The finder's side of the connection, before the relay takes it over. Reads
// go one byte at a time so that nothing of the relay's stream is taken here.
class Finder {
public:
    Finder(Link& l, const Target& t) : l_(l), t_(t) {}

    // The next tagged line, without the tag; nullopt when the connection
    // ended or the far side said nothing that could be followed.
    std::optional<std::string> line() {
        std::size_t seen = 0;
        std::string text;
        while (seen < kMaxChatter) {
            char c;
            if (!read_byte(c)) return std::nullopt;
            ++seen;
            if (c != '\n') {
                if (text.size() < kMaxLine) text += c;
                continue;
            }
            if (text.starts_with(kTag)) return text.substr(kTag.size());
            text.clear();
        }
        return std::nullopt;
    }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t w = ::write(l_.to_agent(), bytes.data(), bytes.size());
            if (w > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(w));
                continue;
            }
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno != EAGAIN) return false;
            if (!wait(l_.to_agent(), POLLOUT)) return false;
        }
        return true;
    }

    // The connection ended early: why, as ssh or the remote shell said it.
    std::string lost() {
        int status = l_.close(2000);
        return l_.failure(t_, status);
    }

private:
    bool read_byte(char& c) {
        while (true) {
            ssize_t n = ::read(l_.from_agent(), &c, 1);
            if (n == 1) return true;
            if (n == 0) return false;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return false;
            if (!wait(l_.from_agent(), POLLIN)) return false;
        }
    }

    // Waits for fd, keeping ssh's standard error drained meanwhile so that
    // it never stalls on a full pipe.
    bool wait(int fd, short events) {
        while (true) {
            pollfd p[2] = {{fd, events, 0}, {l_.errors(), POLLIN, 0}};
            int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (p[1].revents) l_.read_errors();
            if (p[0].revents) return true;
        }
    }

    Link& l_;
    const Target& t_;
};

// Installed: PREFIX/bin/morv and PREFIX/lib/morv/agents; the build tree has
// the same shape.
std::string agents_dir() {
    std::string bin = tty::own_dir();
    std::string dir = (bin.empty() ? std::string(".") : bin) + "/../lib/morv/agents";
    char real[PATH_MAX];
    return ::realpath(dir.c_str(), real) ? std::string(real) : dir;
}

std::optional<std::string> read_agent(const std::string& path) {
    UniqueFd fd(open_cloexec(path.c_str(), O_RDONLY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = retry_eintr([&] { return ::read(fd.get(), bytes.data() + got, bytes.size() - got); });
        if (n <= 0) return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

// A question on the terminal; anything but y or yes, or no terminal, is no.
bool ask(const std::string& question) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDERR_FILENO)) return false;
    std::string q = question + " [y/N] ";
    write_all(STDERR_FILENO, q.data(), q.size());
    std::string answer;
    while (true) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        // Interrupted (Ctrl-C) counts as no.
        if (::poll(&p, 1, -1) < 0) return false;
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0 || c == '\n' || c == '\r') break;
        if (answer.size() < 8) answer += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return answer == "y" || answer == "yes";
}

void say(const std::string& text) {
    std::string line = "morv: " + text + "\n";
    write_all(STDERR_FILENO, line.data(), line.size());
}

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        auto start = s.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        s.remove_prefix(start);
        auto end = s.find(' ');
        out.push_back(s.substr(0, end));
        if (end == std::string_view::npos) break;
        s.remove_prefix(end);
    }
    return out;
}

// The copy's version line must name the host's platform and this protocol.
bool version_fits(std::string_view line, const std::string& platform) {
    auto w = words(line);
    return w.size() == 5 && w[0] == "morv-agent" && w[2] == platform && w[3] == "protocol" &&
           w[4] == std::to_string(kProtocolVersion);
}

std::string install(Finder& f, const Target& t, const std::string& platform) {
    const std::string host = tty::printable(t.ssh);
    const std::string where = installed_agent_path();
    const std::string file = agents_dir() + "/morv-agent-" + platform;
    auto agent = read_agent(file);
    if (!agent) {
        throw tty::Failure(host + " has no morv-agent, and this morv has no agent for " + platform +
                           " to install (missing build: " + file + ")");
    }
    std::string what = "morv-agent " + std::string(MORV_VERSION) + " for " + platform;
    if (!t.install_agent && !ask("morv: " + host + " has no morv-agent. Copy " + what + " to " + where + " there?")) {
        throw tty::Failure("no agent found on " + host + ": morv-agent is not on PATH there; --install-agent copies " +
                           what + " to " + where + " on it (or give --agent PATH)");
    }
    auto cut_off = [&] {
        return tty::Failure("the copy of the agent to " + host + " was cut off (" + f.lost() + "); nothing was installed");
    };
    if (!f.send("install " + std::to_string(agent->size()) + "\n") || !f.send(*agent)) throw cut_off();
    auto answer = f.line();
    if (!answer) throw cut_off();
    if (answer->starts_with("failed ")) {
        throw tty::Failure("cannot install the agent on " + host + ": " + tty::printable(answer->substr(7)));
    }
    if (!answer->starts_with("version ") || !version_fits(answer->substr(8), platform)) {
        std::string said = answer->starts_with("version ") ? answer->substr(8) : *answer;
        throw tty::Failure("the agent copied to " + host + " does not run there as " + platform + " (it said: " +
                           tty::printable(said) + "); nothing was installed");
    }
    if (!f.send("keep\n")) throw tty::Failure(f.lost());
    answer = f.line();
    if (!answer) throw tty::Failure(f.lost());
    if (*answer == "foreign") {
        throw tty::Failure(host + " has a file " + where + " that morv did not put there; morv leaves it alone");
    }
    if (!answer->starts_with("relay ")) {
        throw tty::Failure("cannot install the agent on " + host + ": " + tty::printable(answer->substr(answer->find(' ') + 1)));
    }
    say("installed " + what + " on " + host + " as " + where);
    return answer->substr(6);
}

}  // namespace

std::string installed_agent_path() { return "~/.cache/morv/bin/morv-agent-" + std::string(MORV_VERSION); }

std::string agent_finder_command(std::string_view relay_words) {
    std::string cmd = "sh -c '" + std::string(kFinder) + "' morv-finder " + MORV_VERSION;
    if (!relay_words.empty()) cmd.append(" ").append(relay_words);
    return cmd;
}

std::optional<std::string> platform_of(std::string_view system, std::string_view machine) {
    if (system != "Linux") return std::nullopt;
    if (machine == "aarch64" || machine == "arm64") return "linux-arm64";
    if (machine == "amd64") return "linux-x86_64";
    return "linux-" + std::string(machine);
}

std::string settle_remote_agent(Link& link, const Target& t) {
    Finder f(link, t);
    auto said = f.line();
    if (!said) throw tty::Failure(f.lost());
    if (said->starts_with("relay ")) return said->substr(6);
    if (*said == "foreign") {
        throw tty::Failure(tty::printable(t.ssh) + " has a file " + installed_agent_path() +
                           " that morv did not put there; morv leaves it alone (remove it, or give --agent PATH)");
    }
    auto w = words(*said);
    if (w.size() != 3 || w[0] != "missing") throw tty::Failure("unexpected answer from " + tty::printable(t.ssh) + ": " + tty::printable(*said));
    auto platform = platform_of(w[1], w[2]);
    if (!platform) {
        throw tty::Failure(tty::printable(t.ssh) + " runs " + tty::printable(w[1]) + ", and morv-agent is built for Linux only");
    }
    return install(f, t, *platform);
}

}  // namespace morv::link
