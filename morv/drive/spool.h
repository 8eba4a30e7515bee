// Output on its way to a descriptor (morv's standard output) that may take
// it slower than the session makes it: whoever has it reads the agent at the
// agent's pace and puts each block here without waiting, so the daemon never
// has to move past output that a slow reader has not taken yet. What the
// descriptor cannot take yet waits in memory, then in a private file that
// nobody else can open (unlinked from the start), up to a bound; a thread of
// its own writes it out, in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <thread>

#include "common/base/fd.h"
#include "common/base/mutex.h"

namespace morv::drive {

class Spool {
public:
    // Bytes that may wait at most unless MORV_SPOOL_LIMIT says otherwise.
    static constexpr std::uint64_t kDefaultLimit = std::uint64_t(1) << 30;
    static std::uint64_t limit_from_environment();

    Spool(int fd, std::uint64_t limit);
    ~Spool();
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    enum class Put {
        ok,
        full,    // more than the bound would wait, or the file cannot hold it (problem() says which)
        broken,  // the descriptor no longer takes anything (a reader that went away)
    };
    // Never waits for the descriptor.
    Put put(std::string_view bytes) EXCLUDES(lock_);
    // Waits until everything put has been written; false when the
    // descriptor broke first.
    bool finish() EXCLUDES(lock_);
    std::string problem() EXCLUDES(lock_);

private:
    void write_out() EXCLUDES(lock_);  // the writer thread
    std::uint64_t waiting() const REQUIRES(lock_) { return in_memory_ + (file_end_ - file_read_) + writing_; }
    bool to_file(std::string_view bytes) REQUIRES(lock_);

    const int fd_;
    const std::uint64_t limit_;
    const std::uint64_t in_memory_limit_;
    Mutex lock_;
    std::condition_variable_any changed_;
    // Older than everything in the file: a block goes to memory only while
    // the file holds nothing.
    std::deque<std::string> memory_ GUARDED_BY(lock_);
    std::uint64_t in_memory_ GUARDED_BY(lock_) = 0;
    UniqueFd file_ GUARDED_BY(lock_);               // opened at the first block that does not fit in memory
    std::uint64_t file_read_ GUARDED_BY(lock_) = 0;  // offset of the next byte to write out
    std::uint64_t file_end_ GUARDED_BY(lock_) = 0;   // offset one past the last byte put
    std::uint64_t writing_ GUARDED_BY(lock_) = 0;    // bytes the writer holds, out of both
    bool closing_ GUARDED_BY(lock_) = false;         // nothing more comes
    bool broken_ GUARDED_BY(lock_) = false;
    std::string problem_ GUARDED_BY(lock_);
    std::thread writer_;  // last: it starts once everything above is set up
};

}  // namespace morv::drive
