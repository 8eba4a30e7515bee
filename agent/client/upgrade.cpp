// Asking the daemon to upgrade itself in place: by hand ("upgrade [PATH]"), and
// by a relay that is newer than the daemon it meets.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "agent/base/paths.h"
#include "agent/client/client.h"
#include "common/base/fd.h"
#include "common/wire/frame.h"
#include "common/wire/json.h"
#include "common/wire/protocol.h"

namespace morv {

namespace {

// The daemon answers "hello" at once; "upgrade" after probing the new
// executable (a few seconds at most) and the exec.
constexpr int kHelloSeconds = 10;
constexpr int kUpgradeSeconds = 30;

void set_receive_timeout(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// One request and its reply; nothing when the daemon goes away or is silent.
std::optional<std::string> ask(int fd, const std::string& request, int seconds) {
    set_receive_timeout(fd, seconds);
    if (!write_frame(fd, request)) return std::nullopt;
    return read_frame(fd);
}

struct DaemonInfo {
    std::string agent;  // its version, empty when the hello reply names none
    int pid = 0;
};

std::optional<DaemonInfo> greet(int fd) {
    FixedText<64> hello;
    hello.format("{\"op\":\"hello\",\"version\":%d}", kProtocolVersion);
    auto reply = ask(fd, std::string(hello.view()), kHelloSeconds);
    if (!reply) return std::nullopt;
    ParsedFrame f;
    if (!f.parse(*reply) || field_text(f.fields, "op").value_or("") != op::kOk) return std::nullopt;
    DaemonInfo info;
    info.agent = std::string(field_text(f.fields, "agent").value_or(""));
    info.pid = static_cast<int>(field_number(f.fields, "pid"));
    return info;
}

// What the daemon said to "upgrade".
struct Outcome {
    enum Kind { NoAnswer, Upgraded, Refused, Unknown } kind = NoAnswer;
    std::string agent;    // Upgraded: the version now serving
    std::string message;  // Refused: why
};

Outcome request_upgrade(int fd, std::string_view path) {
    std::string escaped(path.size() * 6 + 1, '\0');
    escaped.resize(json_escape(std::span<char>(escaped.data(), escaped.size()), path));
    auto reply = ask(fd, "{\"op\":\"upgrade\",\"path\":\"" + escaped + "\"}", kUpgradeSeconds);
    Outcome out;
    if (!reply) return out;
    ParsedFrame f;
    if (!f.parse(*reply)) return out;
    auto reply_op = field_text(f.fields, "op").value_or("");
    if (reply_op == op::kOk) {
        out.kind = Outcome::Upgraded;
        out.agent = std::string(field_text(f.fields, "agent").value_or(""));
    } else if (reply_op == op::kError) {
        out.message = std::string(field_text(f.fields, "message").value_or(""));
        // A daemon from before live upgrades.
        out.kind = out.message == daemon_error::kUnknownOp ? Outcome::Unknown : Outcome::Refused;
    }
    return out;
}

// Relative to where the command runs: the daemon has a directory of its own.
std::string absolute(const char* path) {
    if (path[0] == '/') return path;
    std::string cwd(4096, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) return path;
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd + "/" + path;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) noexcept {
    // Each part is its leading digits; a missing part counts as 0.
    auto next = [](std::string_view& v) {
        std::uint64_t n = 0;
        std::size_t i = 0;
        for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) n = n * 10 + static_cast<std::uint64_t>(v[i] - '0');
        std::size_t dot = v.find('.', i);
        v.remove_prefix(dot == std::string_view::npos ? v.size() : dot + 1);
        return n;
    };
    while (!a.empty() || !b.empty()) {
        std::uint64_t x = next(a), y = next(b);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

void offer_upgrade() {
    UniqueFd fd(connect_agent());
    if (!fd) return;
    auto info = greet(fd.get());
    if (!info || info->agent.empty() || compare_versions(info->agent, kAgentVersion) >= 0) return;
    Outcome out = request_upgrade(fd.get(), g_paths.agent_exe.view());
    if (out.kind == Outcome::Refused) {
        std::fprintf(stderr, "morv-agent: the daemon stays at %s: %s\n", info->agent.c_str(), out.message.c_str());
    } else if (out.kind == Outcome::NoAnswer) {
        std::fprintf(stderr, "morv-agent: the daemon did not answer the upgrade to %s\n", kAgentVersion);
    }
}

int run_upgrade(int argc, char** argv) {
    hold_standard_descriptors();
    ::signal(SIGPIPE, SIG_IGN);
    std::string path = argc >= 3 ? absolute(argv[2]) : std::string(g_paths.agent_exe.view());
    UniqueFd fd(connect_agent());
    if (!fd) {
        std::fprintf(stderr, "morv-agent: no daemon is running\n");
        return 1;
    }
    auto info = greet(fd.get());
    if (!info) {
        std::fprintf(stderr, "morv-agent: the daemon did not answer\n");
        return 1;
    }
    Outcome out = request_upgrade(fd.get(), path);
    switch (out.kind) {
        case Outcome::Upgraded:
            std::printf("morv-agent: daemon %d upgraded from %s to %s\n", info->pid, info->agent.c_str(),
                        out.agent.c_str());
            return std::fflush(stdout) == 0 ? 0 : 1;
        case Outcome::Refused:
            std::fprintf(stderr, "morv-agent: daemon %d stays at %s: %s\n", info->pid, info->agent.c_str(),
                         out.message.c_str());
            return 1;
        case Outcome::Unknown:
            std::fprintf(stderr, "morv-agent: daemon %d runs agent %s, which cannot upgrade in place\n", info->pid,
                         info->agent.empty() ? "(unknown)" : info->agent.c_str());
            return 1;
        case Outcome::NoAnswer: break;
    }
    std::fprintf(stderr, "morv-agent: daemon %d did not answer the upgrade\n", info->pid);
    return 1;
}

}  // namespace morv
