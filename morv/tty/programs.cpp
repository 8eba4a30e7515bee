#include "morv/tty/programs.h"

#include <cstring>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace morv::tty {

bool executable(const std::string& path) {
    struct stat st {};
    // Directories usually pass the X_OK test too, hence the check for a regular file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry means the current directory: "/bin::/usr/bin" tries /bin, then ".", then
        // /usr/bin.
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        if (executable(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::string own_dir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating zero, so the string is built from the returned length.
    if (n <= 0) return {};
    std::string path(buf, static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string why_not_started(const Spawned& failed) {
    std::string why = std::strerror(failed.error);
    if (failed.step && std::string_view(failed.step) != "exec") why = std::string(failed.step) + ": " + why;
    return why;
}

std::string cannot_run(std::string_view name, const Spawned& failed) {
    return "cannot run " + std::string(name) + ": " + why_not_started(failed);
}

std::string own_command() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "morv";
    std::string self(buf, static_cast<std::size_t>(n));
    struct stat mine {}, found {};
    if (auto on_path = search_path("morv"); on_path && ::stat(on_path->c_str(), &found) == 0 &&
                                            ::stat(self.c_str(), &mine) == 0 && mine.st_dev == found.st_dev &&
                                            mine.st_ino == found.st_ino)
        return "morv";
    return self;
}

}  // namespace morv::tty
