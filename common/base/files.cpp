#include "common/base/files.h"

#include <cerrno>

namespace morv {

bool pwrite_all(int fd, const char* p, std::size_t n, off_t off) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        off += w;
    }
    return true;
}

UniqueFd create_fresh(const char* path, int flags) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        UniqueFd fd(open_cloexec(path, flags | O_CREAT | O_EXCL, 0600));
        if (fd || errno != EEXIST) return fd;
        ::unlink(path);
    }
    return {};
}

bool replace_whole(const std::string& path, std::string_view text) {
    if (text.empty()) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    return static_cast<bool>(
        replace_file(path.c_str(), [&](int fd) { return pwrite_all(fd, text.data(), text.size(), 0); }));
}

}  // namespace morv
