#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/base/features.h"
#include "agent/base/paths.h"
#include "agent/client/client.h"
#include "agent/daemon/daemon.h"
#include "common/wire/protocol.h"

namespace {

void serve() {
    auto daemon = std::make_unique<morv::Daemon>(morv::options_from_environment());
    daemon->run();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace morv;
    if (argc <= 1 || std::strcmp(argv[1], "version") == 0) {
        // An agent without the option prints its version line instead, whose
        // first word is never a feature.
        if (argc > 2 && std::strcmp(argv[2], "--features") == 0) {
            std::printf("%s\n", feature_words());
        } else {
            print_version();
        }
        return 0;
    }
    if (!resolve_paths(g_paths, [](const char* name) -> const char* { return std::getenv(name); }, argv[0])) {
        fatal("no HOME");
    }
    const char* mode = argv[1];
    if (std::strcmp(mode, "relay") == 0) {
        // Words it does not know are passed over: a newer client's requests
        // of a relay degrade to the relay's ordinary work.
        bool start = true;
        for (int i = 2; i < argc; ++i)
            if (argv[i] == kRelayNoStart) start = false;
        return run_relay(argv[0], serve, start);
    }
    if (std::strcmp(mode, "daemon") == 0) return run_daemon(argc, argv);
    if (std::strcmp(mode, "api") == 0) return run_api(argc, argv);
    if (std::strcmp(mode, "upgrade") == 0) return run_upgrade(argc, argv);
    fatal("usage: morv-agent version [--features] | relay | daemon | api [--field KEY] METHOD [JSON] | upgrade [PATH]");
}
