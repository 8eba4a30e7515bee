// Session logs: output appended to a capped file, checkpoints that replace the
// history, the metadata beside the log, and revival from a previous daemon's
// files. A file that readers may see is only ever replaced whole, by renaming a
// complete temporary file over it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/base/paths.h"
#include "agent/daemon/daemon.h"
#include "common/wire/frame.h"

namespace morv {

namespace {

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

// Writes n bytes at off and returns how many were stored.
std::size_t pwrite_some(int fd, const char* p, std::size_t n, off_t off) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::pwrite(fd, p + done, n - done, off + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    return done;
}

// Replaces path by a file whose content fill() writes into the temporary
// descriptor. Returns the new descriptor, or an empty handle when nothing
// changed.
template <typename Fill>
UniqueFd replace_file(const char* path, Fill fill) {
    FixedText<1400> tmp;
    tmp.format("%s.tmp", path);
    UniqueFd fd(open_cloexec(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (!fd) return {};
    ::fchmod(fd.get(), 0600);  // whatever the umask or an old file's mode
    if (!fill(fd.get()) || ::rename(tmp.c_str(), path) != 0) {
        fd.reset();
        ::unlink(tmp.c_str());
        return {};
    }
    return fd;
}

void meta_path(FixedText<1400>& out, const SessionRecord& s) {
    out.format("%s/%s.meta", g_paths.sessions_dir.c_str(), s.name.c_str());
}

}  // namespace

void Daemon::write_meta(int si) {
    SessionRecord& s = session(si);
    FixedText<1400> path;
    meta_path(path, s);
    FixedText<1410> tmp;
    tmp.format("%s.tmp", path.c_str());
    UniqueFd fd(open_cloexec(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!fd) return;
    ::fchmod(fd.get(), 0600);
    char text[512];
    int n = std::snprintf(text, sizeof text, "%llu %llu %llu %d %d\n%s\n%s\n", static_cast<unsigned long long>(s.base),
                          static_cast<unsigned long long>(s.size), static_cast<unsigned long long>(s.ck_len), s.ck_cols,
                          s.ck_rows, s.label.c_str(), s.pane.c_str());
    bool ok = n > 0 && static_cast<std::size_t>(n) < sizeof text &&
              pwrite_all(fd.get(), text, static_cast<std::size_t>(n), 0);
    // Some file systems report a failed write only when the file is closed.
    if (::close(fd.release()) != 0) ok = false;
    // A metadata file that could not be written whole must not replace a good one.
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

bool Daemon::open_log(int si, int& error) {
    SessionRecord& s = session(si);
    struct stat st {};
    if (::stat(s.log_path.c_str(), &st) == 0) {
        FixedText<1400> mpath;
        meta_path(mpath, s);
        if (std::FILE* m = std::fopen(mpath.c_str(), "re")) {
            unsigned long long base = 0, size = 0, ck = 0;
            int cols = 0, rows = 0;
            // Line 1 is read as a line of its own: a scan format ending in
            // white space would also swallow an empty label line and the
            // label's leading blanks.
            char line1[256] = "";
            bool ok = std::fgets(line1, sizeof line1, m) &&
                      std::sscanf(line1, "%llu %llu %llu %d %d", &base, &size, &ck, &cols, &rows) == 5;
            char label[256] = "", pane[64] = "";
            if (ok) {
                if (!std::fgets(label, sizeof label, m)) label[0] = '\0';
                if (!std::fgets(pane, sizeof pane, m)) pane[0] = '\0';
                label[std::strcspn(label, "\n")] = '\0';
                pane[std::strcspn(pane, "\n")] = '\0';
            }
            std::fclose(m);
            if (ok) {
                unsigned long long need = size - base;
                if (ck > need) need = ck;
                UniqueFd fd;
                if (static_cast<unsigned long long>(st.st_size) >= need) {
                    fd.reset(open_cloexec(s.log_path.c_str(), O_RDWR));
                }
                struct stat now {};
                if (fd && ::fstat(fd.get(), &now) == 0) {
                    s.base = base;
                    s.size = base + static_cast<std::uint64_t>(now.st_size);
                    s.ck_len = ck;
                    s.ck_cols = cols;
                    s.ck_rows = rows;
                    s.label.assign(label);
                    s.pane.assign(pane);
                    s.revived = true;
                    s.log_fd = std::move(fd);
                }
            }
        }
    }
    if (!s.log_fd) {
        s.log_fd.reset(open_cloexec(s.log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
        if (!s.log_fd) {
            error = errno;
            return false;
        }
        ::fchmod(s.log_fd.get(), 0600);
    }
    return true;
}

namespace {

// Copies the log from offset drop to its end into fd.
bool copy_tail(int from, int to, std::uint64_t drop, std::uint64_t len) {
    char buf[65536];
    std::uint64_t off = drop, out = 0;
    while (off < len) {
        std::size_t want = static_cast<std::size_t>(len - off < sizeof buf ? len - off : sizeof buf);
        ssize_t r = ::pread(from, buf, want, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (!pwrite_all(to, buf, static_cast<std::size_t>(r), static_cast<off_t>(out))) return false;
        off += static_cast<std::uint64_t>(r);
        out += static_cast<std::uint64_t>(r);
    }
    return true;
}

}  // namespace

void Daemon::drain_pty(int si, std::uint64_t limit) {
    SessionRecord& s = session(si);
    char buf[65536];
    const std::uint64_t half = options_.log_cap / 2;
    std::uint64_t taken = 0;
    while (s.master_fd && taken < limit) {
        ssize_t n = ::read(s.master_fd.get(), buf, sizeof buf);
        if (n > 0) {
            taken += static_cast<std::uint64_t>(n);
            if (!s.log_fd) continue;
            std::uint64_t len = s.size - s.base;
            if (static_cast<std::uint64_t>(n) + len > options_.log_cap && len > half) {
                std::uint64_t drop = len - half;
                UniqueFd fresh = replace_file(s.log_path.c_str(),
                                              [&](int fd) { return copy_tail(s.log_fd.get(), fd, drop, len); });
                if (fresh) {
                    s.log_fd = std::move(fresh);
                    s.base += drop;
                    s.ck_len = 0;
                    catch_up_to_base(si);
                    write_meta(si);
                }
            }
            s.size += pwrite_some(s.log_fd.get(), buf, static_cast<std::size_t>(n), static_cast<off_t>(s.size - s.base));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        s.master_fd.reset();  // end of file, or an error such as EIO once the program has gone
    }
}

void Daemon::catch_up_to_base(int si) {
    const std::uint64_t base = session(si).base;
    for_each_attached(si, [&](int, ClientRecord& c) {
        if (c.stream_pos < base) c.stream_pos = base;
    });
}

void Daemon::store_checkpoint(int ci, std::span<const char> payload) {
    ClientRecord& c = client(ci);
    const int si = c.session;
    SessionRecord& s = session(si);
    UniqueFd fresh = replace_file(s.log_path.c_str(),
                                  [&](int fd) { return pwrite_all(fd, payload.data(), payload.size(), 0); });
    if (fresh) {
        s.log_fd = std::move(fresh);
        s.base = s.size;
        s.size += payload.size();
        s.ck_len = payload.size();
        s.ck_cols = c.raw_cols;
        s.ck_rows = c.raw_rows;
        catch_up_to_base(si);
        write_meta(si);
    }
    c.stream_pos = s.size;
    send_frame(c.out_buf, "{\"op\":\"ok\",\"base\":%llu,\"size\":%llu}", static_cast<unsigned long long>(s.base),
               static_cast<unsigned long long>(s.size));
}

}  // namespace morv
