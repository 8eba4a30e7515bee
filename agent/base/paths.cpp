#include "agent/base/paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "common/wire/protocol.h"

namespace morv {

AgentPaths g_paths;

namespace {

#if defined(__aarch64__)
constexpr const char* kMachine = "arm64";
#elif defined(__x86_64__)
constexpr const char* kMachine = "x86_64";
#elif defined(__i386__)
constexpr const char* kMachine = "i386";
#elif defined(__arm__)
constexpr const char* kMachine = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr const char* kMachine = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr const char* kMachine = "ppc64le";
#elif defined(__s390x__)
constexpr const char* kMachine = "s390x";
#else
constexpr const char* kMachine = "unknown";
#endif

}  // namespace

const char* platform_text() noexcept {
    static const FixedText<32> text = [] {
        FixedText<32> t;
        t.format("%s-%s", "linux", kMachine);
        return t;
    }();
    return text.c_str();
}

void print_version() {
    std::printf("morv-agent %s %s protocol %d\n", kAgentVersion, platform_text(), kProtocolVersion);
    std::fflush(stdout);
}

bool resolve_paths(AgentPaths& out, EnvLookup env, const char* program_name) {
    if (!agent_state_dir(env, out.state_dir)) return false;
    agent_socket_path(out.state_dir.view(), static_cast<unsigned>(getuid()), out.socket_path);
    out.sessions_dir.format("%s/sessions", out.state_dir.c_str());
    own_exe_path(out.agent_exe, program_name ? program_name : "");
    return true;
}

void make_dirs(const char* path) noexcept {
    FixedText<1200> buf(path);
    char* p = buf.raw();
    if (!*p) return;
    for (char* s = p + 1; *s; ++s) {
        if (*s == '/') {
            *s = '\0';
            ::mkdir(p, 0700);
            *s = '/';
        }
    }
    ::mkdir(p, 0700);
}

namespace {

void check_private_dir(const char* path) noexcept {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
    if (st.st_uid != ::geteuid()) {
        fatal("morv-agent: refusing %s: it belongs to uid %u, not to this user", path, static_cast<unsigned>(st.st_uid));
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        fatal("morv-agent: refusing %s: others can write to it (mode %03o)", path,
              static_cast<unsigned>(st.st_mode & 07777));
    }
}

}  // namespace

void check_state_dirs() noexcept {
    check_private_dir(g_paths.state_dir.c_str());
    check_private_dir(g_paths.sessions_dir.c_str());
}

long long socket_path_blocker() noexcept {
    const char* path = g_paths.socket_path.c_str();
    struct stat st {};
    const uid_t me = ::geteuid();
    if (::lstat(path, &st) != 0 || st.st_uid == me || me == 0) return -1;
    FixedText<1100> dir(path);
    const char* slash = std::strrchr(dir.c_str(), '/');
    if (!slash) {
        dir.assign(".");
    } else {
        dir.commit(slash == dir.c_str() ? 1 : static_cast<std::size_t>(slash - dir.c_str()));
    }
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0) return -1;
    // In a sticky directory only the file's or the directory's owner may remove it.
    const bool sticky = (d.st_mode & S_ISVTX) && d.st_uid != me;
    if (!sticky && ::access(dir.c_str(), W_OK | X_OK) == 0) return -1;
    return static_cast<long long>(st.st_uid);
}

void fatal_socket_path_taken(unsigned owner) noexcept {
    fatal("morv-agent: cannot listen at %s: it belongs to uid %u", g_paths.socket_path.c_str(), owner);
}

void own_exe_path(FixedText<2048>& out, const char* fallback) noexcept {
    ssize_t n = ::readlink("/proc/self/exe", out.raw(), 2047);
    if (n > 0) {
        out.commit(static_cast<std::size_t>(n));
    } else {
        out.assign(fallback);
    }
}

}  // namespace morv
