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
#include "agent/daemon/session_log.h"
#include "common/wire/frame.h"

namespace morv {

ssize_t read_log(const SessionRecord& s, std::uint64_t at, char* buf, std::size_t n) noexcept {
    return retry_eintr([&] { return ::pread(s.log_fd.get(), buf, n, static_cast<off_t>(at - s.base)); });
}

namespace {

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
    UniqueFd fd = create_fresh(tmp.c_str(), O_WRONLY);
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

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// One number of line 1 at p: blanks, then digits (after a "-" where signed),
// ending at a blank or the end. Plain digits only: a scan would also take a
// "+", a "-" on an unsigned field, or wrap a value that does not fit.
bool read_number(const char*& p, const char* end, bool is_signed, std::uint64_t limit, std::uint64_t& magnitude,
                 bool& negative) {
    while (p < end && is_blank(*p)) ++p;
    negative = is_signed && p < end && *p == '-';
    if (negative) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    std::uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        auto d = static_cast<std::uint64_t>(*p - '0');
        if (v > (limit - d) / 10) return false;
        v = v * 10 + d;
    }
    if (p < end && !is_blank(*p)) return false;
    magnitude = v;
    return true;
}

// The next line as fgets into a buffer of cap bytes would give it (at most
// cap - 1 bytes, through the first line feed), seen as a C text; nothing at
// the end of the text.
bool next_line(std::string_view& rest, std::size_t cap, std::string_view& line) {
    if (rest.empty()) return false;
    std::size_t n = rest.size() < cap - 1 ? rest.size() : cap - 1;
    if (std::size_t lf = rest.substr(0, n).find('\n'); lf != std::string_view::npos) n = lf + 1;
    line = rest.substr(0, n);
    rest.remove_prefix(n);
    line = line.substr(0, line.find('\0'));
    return true;
}

std::string_view before_line_feed(std::string_view s) { return s.substr(0, s.find('\n')); }

}  // namespace

bool parse_meta(std::string_view text, SavedMeta& out) noexcept {
    std::string_view rest = text, line1, label, pane;
    if (!next_line(rest, 256, line1)) return false;
    const char* p = line1.data();
    const char* end = p + line1.size();
    std::uint64_t v[5] = {};
    bool negative[5] = {};
    for (int i = 0; i < 5; ++i) {
        const bool is_signed = i >= 3;
        // INT_MIN has one more unit of magnitude than INT_MAX; it is settled below.
        const std::uint64_t limit = is_signed ? 2147483648u : UINT64_MAX;
        if (!read_number(p, end, is_signed, limit, v[i], negative[i])) return false;
        if (is_signed && !negative[i] && v[i] > 2147483647u) return false;
    }
    auto as_int = [&](int i) {
        return negative[i] ? static_cast<int>(-static_cast<std::int64_t>(v[i])) : static_cast<int>(v[i]);
    };
    out.base = v[0];
    out.size = v[1];
    out.ck_len = v[2];
    out.ck_cols = as_int(3);
    out.ck_rows = as_int(4);
    out.label.assign(next_line(rest, 256, label) ? before_line_feed(label) : std::string_view{});
    out.pane.assign(next_line(rest, 64, pane) ? before_line_feed(pane) : std::string_view{});
    return true;
}

bool meta_fits_log(const SavedMeta& m, std::uint64_t log_len) noexcept {
    std::uint64_t need = m.size - m.base;  // unsigned: a base above size asks for more than any log holds
    if (m.ck_len > need) need = m.ck_len;
    return log_len >= need && log_len <= UINT64_MAX - m.base;
}

bool Daemon::open_log(int si, int& error) {
    SessionRecord& s = session(si);
    struct stat st {};
    if (::lstat(s.log_path.c_str(), &st) == 0) {
        FixedText<1400> mpath;
        meta_path(mpath, s);
        // Not blocking: whatever sits at the path must not stall the loop.
        UniqueFd m(open_cloexec(mpath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
        char text[kMetaReadLimit];
        ssize_t n = m ? retry_eintr([&] { return ::pread(m.get(), text, sizeof text, 0); }) : -1;
        m.reset();
        SavedMeta saved;
        if (n >= 0 && parse_meta(std::string_view(text, static_cast<std::size_t>(n)), saved)) {
            UniqueFd fd(open_cloexec(s.log_path.c_str(), O_RDWR | O_NOFOLLOW));
            struct stat now {};
            if (fd && ::fstat(fd.get(), &now) == 0 && meta_fits_log(saved, static_cast<std::uint64_t>(now.st_size))) {
                s.base = saved.base;
                s.size = saved.base + static_cast<std::uint64_t>(now.st_size);
                s.ck_len = saved.ck_len;
                s.ck_cols = saved.ck_cols;
                s.ck_rows = saved.ck_rows;
                s.label.assign(saved.label.view());
                s.pane.assign(saved.pane.view());
                s.revived = true;
                s.log_fd = std::move(fd);
                revive_records(si);
            }
        }
    }
    if (!s.log_fd) {
        // A link at the log's path is refused: output must not land in whatever it names.
        s.log_fd.reset(open_cloexec(s.log_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
        if (!s.log_fd) {
            error = errno;
            return false;
        }
        ::fchmod(s.log_fd.get(), 0600);
        remove_records(si);  // a stream that starts again has no past
        // Written now, not at the first trim or checkpoint: a daemon killed
        // before then must still leave a session that can be revived.
        write_meta(si);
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

void Daemon::drain_pty(int si, DrainBudget budget) {
    SessionRecord& s = session(si);
    // Reads are gathered into one block: one log write and one frame per
    // client for what came in many small reads.
    char* block = drain_block_.data();
    std::uint64_t taken = 0;
    int reads = 0;
    bool drained = false;
    while (s.master_fd && !drained && taken < budget.bytes && reads < budget.reads) {
        std::size_t got = 0;
        while (got < drain_block_.size() && reads < budget.reads) {
            ++reads;
            ssize_t n = ::read(s.master_fd.get(), block + got, drain_block_.size() - got);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            drained = true;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            s.master_fd.reset();  // end of file, or an error such as EIO once the program has gone
            break;
        }
        if (got == 0) break;
        taken += got;
        take_output(si, block, got);
    }
    // Nothing more comes after the end: a mark's beginning is only output.
    if (!s.master_fd) release_held(si);
}

void Daemon::take_block(int si, const char* bytes, std::size_t n) {
    SessionRecord& s = session(si);
    if (!s.log_fd) return;  // dropped for everybody: the stream does not count it
    const std::uint64_t at = s.size;
    std::array<bool, kMaxClients> handed{};
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        if (c.stream_pos != at || c.out_buf.pending() > kClientBacklog) return;
        queue_output(c, bytes, n);
        // An error is found by the loop's own flush.
        flush_client(ci);
        handed[static_cast<std::size_t>(ci)] = true;
    });
    if (append_output(si, bytes, n) == n) return;
    // The log kept less (a full disk, a file-size limit): the stream counts
    // only what it kept, and those who were handed the whole block learn
    // where the stream really goes on.
    for_each_attached(si, [&](int ci, ClientRecord& c) {
        if (!handed[static_cast<std::size_t>(ci)]) return;
        c.stream_pos = s.size;
        c.announce_from = true;
    });
}

std::size_t Daemon::append_output(int si, const char* bytes, std::size_t n) {
    SessionRecord& s = session(si);
    if (!s.log_fd) return 0;
    const std::uint64_t half = options_.log_cap / 2;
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
            trim_records(si);
        }
    }
    // What could not be stored is lost for every client alike.
    const std::size_t stored = pwrite_some(s.log_fd.get(), bytes, n, static_cast<off_t>(s.size - s.base));
    s.size += stored;
    return stored;
}

void Daemon::catch_up_to_base(int si) {
    const std::uint64_t base = session(si).base;
    for_each_attached(si, [&](int, ClientRecord& c) {
        if (c.stream_pos >= base) return;
        c.stream_pos = base;
        c.announce_from = true;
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
        trim_records(si);
    }
    c.stream_pos = s.size;
    c.announce_from = false;  // the reply says where it goes on
    send_frame(c.out_buf, "{\"op\":\"ok\",\"base\":%llu,\"size\":%llu}", static_cast<unsigned long long>(s.base),
               static_cast<unsigned long long>(s.size));
}

}  // namespace morv
