#include "common/wire/byte_queue.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/base/fatal.h"

namespace morv {

void buf_append(ByteQueue& q, const void* bytes, std::size_t n) {
    if (q.pos != 0 && q.pos == q.end) q.pos = q.end = 0;
    // Consumed bytes make room before the block grows: a queue whose reader
    // never quite catches up would otherwise grow by every append.
    if (q.pos != 0 && q.end + n > q.capacity) {
        std::memmove(q.data.get(), q.head(), q.pending());
        q.end -= q.pos;
        q.pos = 0;
    }
    if (q.end + n > q.capacity) {
        std::size_t cap;
        if (!q.data) {
            if (n <= 4096) {
                cap = 4096;
            } else {
                cap = 8192;
                while (cap < q.end + n) cap *= 2;
            }
        } else {
            cap = q.capacity;
            while (cap < q.end + n) cap *= 2;
        }
        void* grown = std::realloc(q.data.get(), cap);
        if (!grown) fatal("out of memory");
        (void)q.data.release();
        q.data.reset(static_cast<char*>(grown));
        q.capacity = cap;
    }
    if (n) std::memcpy(q.data.get() + q.end, bytes, n);
    q.end += n;
}

bool buf_flush(ByteQueue& q, int fd) {
    while (q.pos < q.end) {
        ssize_t w = ::write(fd, q.data.get() + q.pos, q.end - q.pos);
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (w == 0) return true;  // no progress now; the caller polls again
        q.pos += static_cast<std::size_t>(w);
        if (q.pos == q.end) q.pos = q.end = 0;
    }
    return true;
}

}  // namespace morv
