// Small readers of the process file system shared by the process inspectors.
// Everything here is one system call deep: files are read with a single read,
// as the kernel hands these texts out whole.
#pragma once

#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

#include "common/base/fd.h"

namespace morv::procfs {

// One read of at most cap bytes; -1 when the file cannot be opened or read.
inline ssize_t read_once(const char* path, char* buf, std::size_t cap) noexcept {
    UniqueFd fd(open_cloexec(path, O_RDONLY));
    if (!fd) return -1;
    return retry_eintr([&] { return ::read(fd.get(), buf, cap); });
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// A directory stream whose descriptor does not leak into programs the daemon starts.
inline Dir open_dir(const char* path) noexcept {
    int fd = open_cloexec(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return nullptr;
    DIR* d = ::fdopendir(fd);
    if (!d) ::close(fd);
    return Dir(d);
}

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads a /proc/PID/stat file into buf (at most cap - 1 bytes, NUL-terminated)
// and returns where the fields after the command name begin, or nullptr. The
// name sits in parentheses and may itself hold ") ", so the fields start after
// the last ')'.
inline const char* read_stat_fields(const char* path, char* buf, std::size_t cap) noexcept {
    ssize_t n = read_once(path, buf, cap - 1);
    if (n <= 0) return nullptr;
    buf[n] = '\0';
    const char* close = std::strrchr(buf, ')');
    return close ? close + 1 : nullptr;
}

}  // namespace morv::procfs
