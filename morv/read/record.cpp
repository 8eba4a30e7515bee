/*
 * Turns the agent's JSON record of commands and times into values, and those values into table
 * rows, JSON lines and asciicast events. Members that are missing or of the wrong type fall back
 * to defaults. parse_time makes wall-clock milliseconds from text, and offset_at maps such a time
 * to a stream offset through the marks that read_times kept. The other way round, timed_pieces
 * cuts a stretch of output at the marks and dates each piece with time_of. CastWriter expects its
 * calls in stream order: header, output for each piece, then finish.
 */
#include "morv/read/record.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace morv::read {

namespace {

// Missing, non-integer and negative members all read as 0, and so does a value too large for a
// signed 64-bit integer.
std::uint64_t unsigned_of(const nlohmann::ordered_json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return 0;
    const auto v = it->get<std::int64_t>();
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

bool flag_of(const nlohmann::ordered_json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string local_time(std::uint64_t ms) {
    std::time_t t = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// The line on one row of a table: its line feeds and other controls shown
// as the shell would echo them back, cut to a terminal's width.
std::string one_row(std::string_view line) {
    std::string out;
    for (char ch : line) {
        auto c = static_cast<unsigned char>(ch);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else {
            out += ch;
        }
    }
    return out;
}

// The length of the UTF-8 character that starts with c; 0 for a byte that
// starts none.
std::size_t utf8_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c >= 0xc2 && c <= 0xdf) return 2;
    if (c >= 0xe0 && c <= 0xef) return 3;
    if (c >= 0xf0 && c <= 0xf4) return 4;
    return 0;
}

// Takes at most max_digits leading digits off s and leaves the rest for the caller's next check:
// "123" with a limit of 2 leaves "3". Without a digit, s is unchanged. Eighteen digits keep v
// below 10^18, within 64 bits.
bool read_number(std::string_view& s, unsigned long long& v, std::size_t max_digits = 18) {
    std::size_t n = 0;
    v = 0;
    while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') v = v * 10 + static_cast<unsigned>(s[n++] - '0');
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
}

// "HH:MM" or "HH:MM:SS" into tm; the rest must be empty.
bool read_clock(std::string_view s, std::tm& tm) {
    unsigned long long h = 0, m = 0, sec = 0;
    if (!read_number(s, h, 2) || s.empty() || s[0] != ':') return false;
    s.remove_prefix(1);
    if (!read_number(s, m, 2)) return false;
    if (!s.empty()) {
        if (s[0] != ':') return false;
        s.remove_prefix(1);
        if (!read_number(s, sec, 2) || !s.empty()) return false;
    }
    // tm is written only once every part has passed, so a refused text leaves it as it was.
    if (h > 23 || m > 59 || sec > 60) return false;
    tm.tm_hour = static_cast<int>(h);
    tm.tm_min = static_cast<int>(m);
    tm.tm_sec = static_cast<int>(sec);
    return true;
}

}  // namespace

std::optional<CommandInfo> read_command(const nlohmann::ordered_json& o) {
    if (!o.is_object()) return std::nullopt;
    CommandInfo c;
    c.n = unsigned_of(o, "n");
    // 0 stands for a missing or unusable index, so numbering starts at 1 and such an entry is
    // dropped.
    if (c.n == 0) return std::nullopt;
    if (auto it = o.find("line"); it != o.end() && it->is_string()) c.line = it->get<std::string>();
    c.start_ms = unsigned_of(o, "start");
    c.end_ms = unsigned_of(o, "end");
    if (auto it = o.find("status"); it != o.end() && it->is_number_integer()) c.status = it->get<int>();
    c.from = unsigned_of(o, "from");
    // A missing or smaller end is raised to from, so to - from cannot wrap below zero: from 500
    // without a to gives the empty range [500, 500).
    c.to = std::max(unsigned_of(o, "to"), c.from);
    c.ended = flag_of(o, "ended");
    c.running = flag_of(o, "running");
    return c;
}

std::uint64_t wall_now_ms() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string status_text(const CommandInfo& c) {
    if (c.running) return "running";
    if (!c.ended) return "?";
    return std::to_string(c.status);
}

std::string duration_text(const CommandInfo& c, std::uint64_t now_ms) {
    std::uint64_t end = c.running ? now_ms : c.end_ms;
    // No known end, or an end before the start, as when the clock was set back, gives no duration;
    // this also keeps the unsigned subtraction below from wrapping.
    if (end == 0 || end < c.start_ms) return "-";
    const std::uint64_t ms = end - c.start_ms;
    char buf[32];
    if (ms < 10000) {
        std::snprintf(buf, sizeof buf, "%.1fs", static_cast<double>(ms) / 1000.0);
    } else if (ms < 60000) {
        std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(ms / 1000));
    } else if (ms < 3600000) {
        std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(ms / 60000),
                      static_cast<unsigned long long>(ms / 1000 % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lluh%02llum", static_cast<unsigned long long>(ms / 3600000),
                      static_cast<unsigned long long>(ms / 60000 % 60));
    }
    return buf;
}

std::vector<std::vector<std::string>> command_rows(const std::vector<CommandInfo>& commands, std::uint64_t now_ms) {
    std::vector<std::vector<std::string>> rows{{"#", "STARTED", "TOOK", "STATUS", "COMMAND"}};
    for (const CommandInfo& c : commands)
        rows.push_back({std::to_string(c.n), c.start_ms ? local_time(c.start_ms) : "-", duration_text(c, now_ms),
                        status_text(c), one_row(c.line)});
    return rows;
}

std::string command_json(const CommandInfo& c) {
    nlohmann::ordered_json j = {{"n", c.n},         {"line", c.line}, {"start", c.start_ms}, {"end", c.end_ms},
                                {"status", c.status}, {"from", c.from}, {"to", c.to},        {"ended", c.ended},
                                {"running", c.running}};
    // An indent of -1 keeps the object on one line. The replace handler turns bytes that are not
    // UTF-8 into U+FFFD, where the default one would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<CommandInfo> pick_command(const std::vector<CommandInfo>& commands, long long n) {
    if (n < 0) {
        // Counts by position from the end: of 5 commands, -2 takes index 3. Positive numbers are
        // matched against n instead, so they hold even when the list does not begin at 1.
        const auto back = static_cast<std::size_t>(-n);
        if (back > commands.size()) return std::nullopt;
        return commands[commands.size() - back];
    }
    for (const CommandInfo& c : commands)
        if (c.n == static_cast<std::uint64_t>(n)) return c;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_time(std::string_view text, std::uint64_t now_ms) {
    if (text.empty()) return std::nullopt;
    if (text[0] == '@') {
        std::string_view s = text.substr(1);
        unsigned long long v = 0;
        if (!read_number(s, v, 12) || !s.empty()) return std::nullopt;
        return static_cast<std::uint64_t>(v) * 1000;
    }
    // A span back from now: numbers each with its unit.
    {
        std::string_view s = text;
        std::uint64_t span = 0;
        bool any = false;
        while (!s.empty()) {
            unsigned long long v = 0;
            // Each number needs a unit, and one misfit drops the whole span reading: "14:05" stops
            // at the colon and goes on to the clock forms below.
            if (!read_number(s, v, 9) || s.empty()) {
                any = false;
                break;
            }
            std::uint64_t unit = 0;
            switch (s[0]) {
                case 's': unit = 1000; break;
                case 'm': unit = 60000; break;
                case 'h': unit = 3600000; break;
                case 'd': unit = 86400000; break;
                default: break;
            }
            if (unit == 0) {
                any = false;
                break;
            }
            s.remove_prefix(1);
            span += v * unit;
            any = true;
        }
        // "1h30m" adds 3,600,000 and 1,800,000 to 5,400,000 ms back from now. A span longer than
        // now_ms itself gives 0 instead of wrapping.
        if (any) return span > now_ms ? 0 : now_ms - span;
    }
    // Today's local date fills tm first, so a bare clock time only has to replace the hours,
    // minutes and seconds.
    std::time_t now = static_cast<std::time_t>(now_ms / 1000);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::string_view s = text;
    if (s.size() > 10 && s[4] == '-' && s[7] == '-' && (s[10] == ' ' || s[10] == 'T')) {
        unsigned long long y = 0, mo = 0, d = 0;
        std::string_view date = s.substr(0, 10);
        if (!read_number(date, y, 4) || date.empty() || date[0] != '-') return std::nullopt;
        date.remove_prefix(1);
        if (!read_number(date, mo, 2) || date.empty() || date[0] != '-') return std::nullopt;
        date.remove_prefix(1);
        if (!read_number(date, d, 2) || !date.empty() || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
        tm.tm_year = static_cast<int>(y) - 1900;
        tm.tm_mon = static_cast<int>(mo) - 1;
        tm.tm_mday = static_cast<int>(d);
        s.remove_prefix(11);
    }
    if (!read_clock(s, tm)) return std::nullopt;
    // localtime_r set this flag for the present moment. With -1, mktime works out daylight saving
    // for the date asked for, which may lie in the other half of the year.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t) * 1000;
}

std::vector<TimeMark> read_times(const nlohmann::ordered_json& array) {
    std::vector<TimeMark> out;
    if (!array.is_array()) return out;
    for (const auto& e : array) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_number_unsigned() || !e[1].is_number_unsigned()) continue;
        TimeMark t{e[0].get<std::uint64_t>(), e[1].get<std::uint64_t>()};
        // An entry that steps back in time or offset is left out, so the list ascends in both, as
        // the binary searches below require. After (10, 0) and (20, 500), the entry (15, 600) is
        // dropped.
        if (out.empty() || (t.ms >= out.back().ms && t.offset >= out.back().offset)) out.push_back(t);
    }
    return out;
}

std::uint64_t offset_at(const std::vector<TimeMark>& times, std::uint64_t ms, std::uint64_t end) {
    auto it = std::lower_bound(times.begin(), times.end(), ms, [](const TimeMark& t, std::uint64_t v) { return t.ms < v; });
    return it == times.end() ? end : it->offset;
}

std::uint64_t time_of(const std::vector<TimeMark>& times, std::uint64_t offset) {
    if (times.empty()) return 0;
    auto it = std::upper_bound(times.begin(), times.end(), offset,
                               [](std::uint64_t v, const TimeMark& t) { return v < t.offset; });
    // Takes the entry before the first one past offset; of several with the same offset that is
    // the last. For marks at 0 and 50, offset 49 takes the first and 50 the second.
    return it == times.begin() ? times.front().ms : std::prev(it)->ms;
}

std::vector<std::pair<std::size_t, std::uint64_t>> timed_pieces(const std::vector<TimeMark>& times,
                                                                std::uint64_t offset, std::size_t n) {
    std::vector<std::pair<std::size_t, std::uint64_t>> out;
    std::uint64_t at = offset;
    const std::uint64_t end = offset + n;
    while (at < end) {
        auto next = std::upper_bound(times.begin(), times.end(), at,
                                     [](std::uint64_t v, const TimeMark& t) { return v < t.offset; });
        // next lies strictly past at, so each turn moves forward. 30 bytes from offset 40 with
        // marks at 0 and 50 give pieces of 10 and 20. Without marks there is one piece, timed 0.
        const std::uint64_t stop = next == times.end() ? end : std::min(end, next->offset);
        out.emplace_back(static_cast<std::size_t>(stop - at), time_of(times, at));
        at = stop;
    }
    return out;
}

CastWriter::CastWriter(int cols, int rows, std::uint64_t start_ms, std::string title)
    : cols_(cols > 0 ? cols : 80), rows_(rows > 0 ? rows : 24), start_ms_(start_ms), title_(std::move(title)) {}

std::string CastWriter::header() const {
    nlohmann::ordered_json h = {{"version", 2}, {"width", cols_}, {"height", rows_}, {"timestamp", start_ms_ / 1000}};
    if (!title_.empty()) h["title"] = title_;
    return h.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string CastWriter::event(std::string_view bytes, std::uint64_t ms) const {
    const double t = ms > start_ms_ ? static_cast<double>(ms - start_ms_) / 1000.0 : 0.0;
    char at[32];
    std::snprintf(at, sizeof at, "%.3f", t);
    nlohmann::json text = std::string(bytes);
    return std::string("[") + at + ", \"o\", " + text.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "]\n";
}

std::string CastWriter::output(std::string_view bytes, std::uint64_t ms) {
    std::string piece = std::exchange(held_, {});
    piece.append(bytes);
    // A character begun at the end waits for the piece that ends it.
    std::size_t cut = piece.size();
    // An unfinished character has at most three bytes. For 'a' 0xE2 0x82, the first step meets a
    // continuation byte, the second finds 0xE2 with length 3 > 2, and the cut falls after 'a'. A
    // complete character, or a byte that starts none, leaves the cut at the end.
    for (std::size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
        const auto c = static_cast<unsigned char>(piece[piece.size() - back]);
        if ((c & 0xc0) == 0x80) continue;
        const std::size_t len = utf8_length(c);
        if (len > back) cut = piece.size() - back;
        break;
    }
    held_ = piece.substr(cut);
    piece.resize(cut);
    return piece.empty() ? std::string() : event(piece, ms);
}

// For after the last output: a character still unfinished cannot be completed now, and event turns
// its bytes into U+FFFD.
std::string CastWriter::finish(std::uint64_t ms) {
    std::string rest = std::exchange(held_, {});
    return rest.empty() ? std::string() : event(rest, ms);
}

}  // namespace morv::read
