#include "morv/agent_link/ssh_master.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/base/clock.h"
#include "common/base/fd.h"
#include "common/base/spawn.h"

namespace morv::link {
namespace {

const char* nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

int persist_seconds() {
    const char* env = nonempty("MORV_SSH_PERSIST");
    if (!env) return kDefaultSshPersist;
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (*end != '\0' || v < 0) return kDefaultSshPersist;
    return static_cast<int>(std::min<long>(v, 86400));
}

// What `ssh -G` says the settings for the destination are, with the same
// ssh command and options; empty when it cannot say (an ssh without -G, a
// stand-in for ssh, a destination it refuses).
std::string ssh_settings(const Target& t) {
    std::vector<std::string> argv = t.ssh_command;
    argv.push_back("-G");
    argv.insert(argv.end(), t.ssh_options.begin(), t.ssh_options.end());
    argv.insert(argv.end(), {"--", t.ssh});
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    UniqueFd from(p[0]), to(p[1]);
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    SpawnPlan plan;
    plan.argv = cargv.data();
    plan.search_path = true;
    plan.stdio[0] = null.get();
    plan.stdio[1] = to.get();
    plan.stdio[2] = null.get();
    Spawned s = spawn(plan);
    to.reset();
    if (!s.ok()) return {};
    std::string out;
    // It reads nothing but its files; two seconds are plenty.
    const std::uint64_t until = now_ms() + 2000;
    char buf[4096];
    bool ended = false;
    while (!ended && now_ms() < until && out.size() < (1u << 20)) {
        pollfd pf{from.get(), POLLIN, 0};
        int ready = ::poll(&pf, 1, static_cast<int>(until - std::min(until, now_ms())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = retry_eintr([&] { return ::read(from.get(), buf, sizeof buf); });
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        ended = n <= 0;
    }
    // Its output has ended, so it is leaving; one that has not is ended.
    if (!ended) ::kill(s.pid, SIGKILL);
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(s.pid, &status, 0); }) != s.pid || !ended) return {};
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// The value of one setting in `ssh -G` output ("controlpath none").
std::string setting(std::string_view settings, std::string_view key) {
    std::size_t at = 0;
    while (at < settings.size()) {
        std::size_t nl = settings.find('\n', at);
        std::string_view line = settings.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ' ')
            return std::string(line.substr(key.size() + 1));
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return {};
}

bool make_private_dir(const std::string& dir) {
    for (std::size_t at = 1; at != std::string::npos;) {
        at = dir.find('/', at + 1);
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

std::string ssh_master_dir() {
    if (const char* run = nonempty("XDG_RUNTIME_DIR"); run && run[0] == '/') return std::string(run) + "/morv";
    if (const char* dir = nonempty("MORV_AGENT_DIR")) return dir;
    if (const char* cache = nonempty("XDG_CACHE_HOME")) return std::string(cache) + "/morv";
    if (const char* home = nonempty("HOME")) return std::string(home) + "/.cache/morv";
    return {};
}

std::vector<std::string> ssh_master_options(const Target& t) {
    int persist = persist_seconds();
    std::string dir = ssh_master_dir();
    // ssh adds a dot and 16 characters to the socket's name while it makes it.
    constexpr std::size_t kName = sizeof "/ssh-" - 1 + 40 + 17;
    if (persist == 0 || dir.empty() || dir.size() + kName >= sizeof(sockaddr_un{}.sun_path)) return {};
    std::string settings = ssh_settings(t);
    // ssh leaves out a control path that is not set.
    std::string own_path = setting(settings, "controlpath");
    if (settings.empty() || setting(settings, "controlmaster") != "false" || (!own_path.empty() && own_path != "none"))
        return {};
    if (!make_private_dir(dir)) return {};
    std::string path;
    for (char c : dir) path += c == '%' ? std::string("%%") : std::string(1, c);
    return {"-oControlMaster=auto", "-oControlPath=" + path + "/ssh-%C", "-oControlPersist=" + std::to_string(persist)};
}

}  // namespace morv::link
