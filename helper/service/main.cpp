// Process entry: the command line, then the helper's start-up.

#include <optional>
#include <string>
#include <unistd.h>

#include "helper/service/helper.h"

int main(int argc, char** argv) {
    std::optional<std::string> socketPath;
    bool takeOverFlag = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--socket") {
            // The last argument leaves no path behind it.
            if (i + 1 < argc)
                socketPath = argv[++i];
            else
                socketPath.reset();
        } else if (arg == "--take-over") {
            takeOverFlag = true;
        }
    }
    if (!socketPath) {
        static constexpr char kUsage[] = "usage: Morv Helper --socket <path> [--take-over]\n";
        (void)!::write(STDERR_FILENO, kUsage, sizeof kUsage - 1);
        return 2;
    }
    morv::helper::Helper helper(*socketPath);
    helper.run(takeOverFlag);
}
