// Growable byte buffer for every queue of the agent: client input and output,
// a session's pending terminal input, the relay's two directions.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>

namespace morv {

struct ByteQueue {
    struct FreeDeleter {
        void operator()(char* p) const noexcept { std::free(p); }
    };
    std::unique_ptr<char, FreeDeleter> data;
    std::size_t end = 0;       // bytes stored
    std::size_t capacity = 0;  // size of the block
    std::size_t pos = 0;       // bytes already consumed

    std::size_t pending() const noexcept { return end - pos; }
    const char* head() const noexcept { return data.get() + pos; }
    std::span<const char> pending_bytes() const noexcept { return {head(), pending()}; }

    // Marks n pending bytes consumed; a drained queue starts over at its head.
    void consume(std::size_t n) noexcept {
        pos += n;
        if (pos >= end) pos = end = 0;
    }
    // Frees the block; the queue is as new.
    void reset() noexcept {
        data.reset();
        end = capacity = pos = 0;
    }
};

// Appends n bytes. A drained queue starts over at its head; pending bytes move
// to the head before the block grows; growth is 4096 bytes for a small first
// append, else 8192 doubled, and doubling after that. Ends the process with
// "out of memory" when the block cannot grow.
void buf_append(ByteQueue& q, const void* bytes, std::size_t n);

// Writes the pending bytes to a non-blocking descriptor. EAGAIN leaves the rest
// pending and still succeeds; any other error is failure.
bool buf_flush(ByteQueue& q, int fd);

}  // namespace morv
