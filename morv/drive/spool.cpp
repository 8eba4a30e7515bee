#include "morv/drive/spool.h"

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/wire/frame.h"

namespace morv::drive {
namespace {

// What waits in memory before the file is used: a few screenfuls of a fast
// command behind a reader that is only a little slower; at most an eighth of
// the bound, so that a small bound has a file too.
constexpr std::uint64_t kInMemory = 8u << 20;
// What the writer takes out of the file at a time.
constexpr std::size_t kFileChunk = 256u << 10;

// A file in TMPDIR (else /tmp) with no name: only this process can reach it,
// and it goes when morv does, however it ends.
UniqueFd private_file(std::string& problem) {
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // A file system without unnamed files: a named one, unlinked at once.
    std::string path = dir + "/morv-spool-XXXXXX";
    fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!fd) {
        problem = "cannot make a spool file in " + dir + ": " + std::strerror(errno);
        return fd;
    }
    ::unlink(path.c_str());
    return fd;
}

}  // namespace

std::uint64_t Spool::limit_from_environment() {
    const char* env = std::getenv("MORV_SPOOL_LIMIT");
    if (!env || !*env) return kDefaultLimit;
    char* end = nullptr;
    unsigned long long v = std::strtoull(env, &end, 10);
    return *end == '\0' && v > 0 ? v : kDefaultLimit;
}

Spool::Spool(int fd, std::uint64_t limit)
    : fd_(fd), limit_(limit), in_memory_limit_(std::min(kInMemory, limit / 8)), writer_([this] { write_out(); }) {}

Spool::~Spool() {
    {
        Guard g(lock_);
        closing_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

bool Spool::to_file(std::string_view bytes) {
    if (!file_ && !(file_ = private_file(problem_))) return false;
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = retry_eintr([&] {
            return ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done,
                            static_cast<off_t>(file_end_ + done));
        });
        if (n <= 0) {
            problem_ = std::string("cannot write the spool file: ") + (n < 0 ? std::strerror(errno) : "no room");
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    file_end_ += bytes.size();
    return true;
}

Spool::Put Spool::put(std::string_view bytes) {
    if (bytes.empty()) return Put::ok;
    {
        Guard g(lock_);
        if (broken_) return Put::broken;
        if (waiting() + bytes.size() > limit_) {
            problem_ = "more than " + std::to_string(limit_) + " bytes of output waited for standard output";
            return Put::full;
        }
        if (file_end_ == file_read_ && in_memory_ + bytes.size() <= in_memory_limit_) {
            memory_.emplace_back(bytes);
            in_memory_ += bytes.size();
        } else if (!to_file(bytes)) {
            return Put::full;
        }
    }
    changed_.notify_all();
    return Put::ok;
}

bool Spool::finish() {
    Guard g(lock_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(g, [&]() REQUIRES(lock_) { return broken_ || waiting() == 0; });
    return !broken_;
}

std::string Spool::problem() {
    Guard g(lock_);
    return problem_;
}

void Spool::write_out() {
    Guard g(lock_);
    std::string chunk;
    while (true) {
        changed_.wait(g, [&]() REQUIRES(lock_) { return broken_ || closing_ || waiting() > 0; });
        if (broken_ || waiting() == 0) {
            if (broken_ || closing_) return;
            continue;
        }
        bool from_file = memory_.empty();
        if (!from_file) {
            chunk = std::move(memory_.front());
            memory_.pop_front();
            in_memory_ -= chunk.size();
        } else {
            chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunk, file_end_ - file_read_)));
            ssize_t n = retry_eintr(
                [&] { return ::pread(file_.get(), chunk.data(), chunk.size(), static_cast<off_t>(file_read_)); });
            if (n <= 0) {
                problem_ = std::string("cannot read the spool file: ") + (n < 0 ? std::strerror(errno) : "it ended");
                broken_ = true;
                changed_.notify_all();
                return;
            }
            chunk.resize(static_cast<std::size_t>(n));
            file_read_ += chunk.size();
            if (file_read_ == file_end_) {
                // Emptied: it starts again from nothing, so it never grows past what waits.
                (void)!::ftruncate(file_.get(), 0);
                file_read_ = file_end_ = 0;
            }
        }
        writing_ = chunk.size();
        g.unlock();
        bool ok = write_all(fd_, chunk.data(), chunk.size());
        g.lock();
        writing_ = 0;
        if (!ok) broken_ = true;
        changed_.notify_all();
    }
}

}  // namespace morv::drive
