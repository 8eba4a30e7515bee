/*
 * Derives a state directory from the environment, then a socket path from that directory, touching
 * no files, so processes with equal inputs arrive at the same address.
 */
#include "common/wire/rendezvous.h"

namespace morv {

namespace {

const char* nonempty(EnvLookup env, const char* name) {
    const char* v = env(name);
    return (v && *v) ? v : nullptr;
}

// Room in a socket address for the path and its NUL.
constexpr std::size_t kLongestSocketPath = 107;

}  // namespace

bool agent_state_dir(EnvLookup env, FixedText<1024>& out) {
    if (const char* d = nonempty(env, "MORV_AGENT_DIR")) {
        out.assign(d);
    } else if (const char* x = nonempty(env, "XDG_CACHE_HOME")) {
        out.format("%s/morv", x);
    } else if (const char* h = nonempty(env, "HOME")) {
        out.format("%s/.cache/morv", h);
    } else {
        return false;
    }
    return true;
}

void agent_socket_path(std::string_view state_dir, unsigned uid, FixedText<1100>& out) {
    out.format("%.*s/agent.sock", static_cast<int>(state_dir.size()), state_dir.data());
    // The suffix adds 11 characters, so a directory of 96 still fits and one of 97 takes the /tmp
    // name.
    if (out.size() > kLongestSocketPath) {
        out.format("/tmp/morv-agent-%u-%08lx.sock", uid, static_cast<unsigned long>(state_dir_hash(state_dir)));
    }
}

std::uint32_t state_dir_hash(std::string_view dir) noexcept {
    std::uint32_t h = 5381;
    // Unsigned bytes keep the result independent of char's signedness; overflow wraps modulo 2^32.
    // "a" gives 5381 * 33 + 97 = 177670.
    for (unsigned char c : dir) h = h * 33u + c;
    return h;
}

}  // namespace morv
