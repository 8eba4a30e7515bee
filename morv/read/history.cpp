#include "morv/read/history.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/fd.h"

namespace morv::read {

namespace {

// The file's contents: the key's three fields, each ended by a NUL byte,
// which none of them can hold, then the offset and the alternate-screen flag.
std::string record(const SessionKey& key) {
    std::string out = key.host;
    out += '\0';
    out += key.agent_dir;
    out += '\0';
    out += key.session;
    out += '\0';
    return out;
}

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool write_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Makes dir and its missing parents, private to the user.
bool make_dirs(const std::string& dir) {
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at < dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::string HistoryCache::default_dir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/morv/history";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/morv/history";
    return {};
}

std::string HistoryCache::path_of(const SessionKey& key) const {
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(fnv1a(record(key))));
    return dir_ + name;
}

std::optional<HistoryCache::Seen> HistoryCache::load(const SessionKey& key) const {
    if (dir_.empty()) return std::nullopt;
    UniqueFd fd(::open(path_of(key).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > (1 << 16)) return std::nullopt;
    }
    std::string head = record(key);
    // Another key with the same hash, or a damaged file, reads as unknown.
    if (!text.starts_with(head) || !text.ends_with('\n')) return std::nullopt;
    // "OFFSET ALTERNATE\n"
    const char* at = text.data() + head.size();
    const char* end = text.data() + text.size() - 1;
    Seen seen;
    auto r = std::from_chars(at, end, seen.offset);
    if (r.ec != std::errc{} || r.ptr == at || end - r.ptr != 2 || r.ptr[0] != ' ' || (r.ptr[1] != '0' && r.ptr[1] != '1'))
        return std::nullopt;
    seen.alternate = r.ptr[1] == '1';
    return seen;
}

void HistoryCache::store(const SessionKey& key, Seen seen) const {
    if (dir_.empty() || !make_dirs(dir_)) return;
    std::string path = path_of(key);
    // Each process writes its own temporary file, so two clients storing at
    // once leave one whole record, the later one.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    std::string text = record(key) + std::to_string(seen.offset) + (seen.alternate ? " 1\n" : " 0\n");
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return;
    bool ok = write_all(fd.get(), text);
    fd.reset();
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::size_t lines_on_screen(const std::vector<TextLine>& lines, const std::vector<std::string>& screen_rows,
                            int cols, std::optional<std::size_t> unfinished_row) {
    auto rows_of = [cols](const TextLine& l) {
        std::vector<std::string> rows = wrap_rows(l.text, cols);
        for (std::string& r : rows) r = trimmed(std::move(r));
        return rows;
    };
    // Do the rows of the last k lines end exactly above row `end`?
    auto ends_at = [&](std::size_t k, std::size_t end) {
        std::vector<std::string> rows;
        for (std::size_t i = lines.size() - k; i < lines.size(); ++i)
            for (std::string& row : rows_of(lines[i])) rows.push_back(std::move(row));
        return rows.size() <= end && std::equal(rows.begin(), rows.end(), screen_rows.begin() + static_cast<std::ptrdiff_t>(end - rows.size()));
    };
    if (unfinished_row && *unfinished_row <= screen_rows.size()) {
        // Every line takes a row at least, so no more than the rows above fit.
        for (std::size_t k = std::min(lines.size(), *unfinished_row); k > 0; --k)
            if (ends_at(k, *unfinished_row)) return k;
    }
    // Does the screen from row `at` on start with exactly the rows of the
    // last k lines?
    auto shows = [&](std::size_t k, std::size_t at) {
        for (std::size_t i = lines.size() - k; i < lines.size(); ++i)
            for (const std::string& row : rows_of(lines[i])) {
                if (at >= screen_rows.size() || screen_rows[at] != row) return false;
                ++at;
            }
        return true;
    };
    for (std::size_t k = std::min(lines.size(), screen_rows.size()); k > 0; --k) {
        if (shows(k, 0)) return k;
        // The top rows may be the end of a longer line that scrolled partly
        // away; that line stays history, written whole.
        if (k == lines.size()) continue;
        std::vector<std::string> before = rows_of(lines[lines.size() - k - 1]);
        for (std::size_t cut = 1; cut < before.size() && cut < screen_rows.size(); ++cut)
            if (std::equal(before.end() - static_cast<std::ptrdiff_t>(cut), before.end(), screen_rows.begin()) &&
                shows(k, cut))
                return k;
    }
    return 0;
}

std::size_t unfinished_row(const TextLine& current, int cursor_row, int cols) {
    const std::size_t rows = wrap_rows(current.text, cols).size();
    const auto row = static_cast<std::size_t>(std::max(cursor_row, 0));
    return row + 1 >= rows ? row + 1 - rows : 0;
}

std::vector<TextLine> history_above(std::vector<TextLine> lines, const std::vector<std::string>& screen_rows,
                                    int cols, std::size_t most, std::optional<std::size_t> unfinished_row) {
    lines.resize(lines.size() - lines_on_screen(lines, screen_rows, cols, unfinished_row));
    if (lines.size() > most) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(most));
    return lines;
}

std::string history_bytes(const std::vector<TextLine>& lines, int rows) {
    if (lines.empty()) return {};
    std::string out;
    for (const TextLine& l : lines) {
        out += l.text;
        out += "\r\n";
    }
    // From any row, rows - 1 line feeds scroll away exactly the rows above
    // the cursor and leave the screen blank.
    out.append(static_cast<std::size_t>(std::max(rows, 1) - 1), '\n');
    return out;
}

}  // namespace morv::read
