#include "common/base/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace morv {

void fatal(const char* fmt, ...) noexcept {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace morv
