// Files that readers may see, only ever replaced whole: a complete
// temporary file renamed over the old one, so that a reader sees the old
// file or the new one, never half of one.
#pragma once

#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/fd.h"
#include "common/base/text.h"

namespace morv {

// Writes all n bytes at off; false when the file takes no more.
bool pwrite_all(int fd, const char* p, std::size_t n, off_t off);

// Creates a temporary file anew. Whatever is already at its path (a file left
// by a process that died, or a link planted to make this one write elsewhere)
// is removed rather than opened.
UniqueFd create_fresh(const char* path, int flags);

// Replaces path by a file whose content fill() writes into the temporary
// descriptor. Returns the new descriptor, or an empty handle when nothing
// changed.
template <typename Fill>
UniqueFd replace_file(const char* path, Fill fill) {
    FixedText<1400> tmp;
    tmp.format("%s.tmp", path);
    UniqueFd fd = create_fresh(tmp.c_str(), O_RDWR);
    if (!fd) return {};
    ::fchmod(fd.get(), 0600);  // whatever the umask or an old file's mode
    if (!fill(fd.get()) || ::rename(tmp.c_str(), path) != 0) {
        fd.reset();
        ::unlink(tmp.c_str());
        return {};
    }
    return fd;
}

// Replaces the file at path by text; an empty text removes the file. False
// when it could not be done.
bool replace_whole(const std::string& path, std::string_view text);

}  // namespace morv
