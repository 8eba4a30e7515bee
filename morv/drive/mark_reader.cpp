#include "morv/drive/mark_reader.h"

#include "morv/drive/marks.h"

namespace morv::drive {
namespace {

constexpr std::string_view kStartHead = "\x1b]133;C";
constexpr std::string_view kEndHead = "\x1b]133;D";
constexpr std::size_t kStatusDigits = 3;  // a shell's status is at most 255
// A mark of a shell's own integration: its parameters up to BEL or ST.
constexpr std::size_t kLongestParameters = 512;

bool prefix_of(std::string_view have, std::string_view want) {
    std::size_t n = std::min(have.size(), want.size());
    return have.substr(0, n) == want.substr(0, n);
}

// The rest of an operating system command from `from` to its terminator
// (BEL or ESC \): full with the length up to behind it, partial when the
// bytes end first, none for anything that cannot be such a mark.
MarkReader::Match osc_rest(std::string_view at, std::size_t from, std::size_t& length) {
    for (std::size_t i = from; i < at.size(); ++i) {
        if (i - from > kLongestParameters) return MarkReader::Match::none;
        auto c = static_cast<unsigned char>(at[i]);
        if (c == 0x07) {
            length = i + 1;
            return MarkReader::Match::full;
        }
        if (c == 0x1b) {
            if (i + 1 == at.size()) return MarkReader::Match::partial;
            if (at[i + 1] != '\\') return MarkReader::Match::none;
            length = i + 2;
            return MarkReader::Match::full;
        }
        if (c < 0x20 || c == 0x7f) return MarkReader::Match::none;
    }
    return MarkReader::Match::partial;
}

}  // namespace

MarkReader::MarkReader(std::string_view key, Begin begin)
    : start_(key.empty() ? std::string() : start_mark(key)),
      end_tail_(key.empty() ? std::string() : ";morv=" + std::string(key) + "\x07"),
      phase_(begin == Begin::at_once ? Phase::running : Phase::before) {}

MarkReader::Match MarkReader::match_start(std::string_view at, std::size_t& length) const {
    if (!start_.empty()) {
        if (!prefix_of(at, start_)) return Match::none;
        if (at.size() < start_.size()) return Match::partial;
        length = start_.size();
        return Match::full;
    }
    if (!prefix_of(at, kStartHead)) return Match::none;
    if (at.size() <= kStartHead.size()) return Match::partial;
    char next = at[kStartHead.size()];
    if (next != ';' && next != '\x07' && next != '\x1b') return Match::none;
    return osc_rest(at, kStartHead.size(), length);
}

// Whether the bytes at `at` are the end mark, could still become it with
// more bytes, or are something else; length is the mark's length when full.
MarkReader::Match MarkReader::match_end(std::string_view at, std::size_t& length) {
    if (!prefix_of(at, kEndHead)) return Match::none;
    if (at.size() <= kEndHead.size()) return Match::partial;
    std::size_t pos = kEndHead.size();
    bool keyed = !end_tail_.empty();
    if (at[pos] != ';') {
        // A shell's own mark may leave the status out.
        if (keyed || (at[pos] != '\x07' && at[pos] != '\x1b')) return Match::none;
        Match m = osc_rest(at, pos, length);
        if (m == Match::full) status_ = 0;
        return m;
    }
    ++pos;
    std::size_t digits = pos;
    int status = 0;
    while (pos < at.size() && pos - digits < kStatusDigits && at[pos] >= '0' && at[pos] <= '9') {
        status = status * 10 + (at[pos] - '0');
        ++pos;
    }
    if (pos == at.size()) return Match::partial;
    if (pos == digits && keyed) return Match::none;  // no status
    Match m;
    if (keyed) {
        std::string_view rest = at.substr(pos);
        if (!prefix_of(rest, end_tail_)) return Match::none;
        if (rest.size() < end_tail_.size()) return Match::partial;
        length = pos + end_tail_.size();
        m = Match::full;
    } else {
        if (at[pos] != ';' && at[pos] != '\x07' && at[pos] != '\x1b') return Match::none;
        m = osc_rest(at, pos, length);
    }
    if (m == Match::full) status_ = status;
    return m;
}

void MarkReader::feed(std::string_view block, std::string& out) {
    if (phase_ == Phase::ended) {
        fed_ += block.size();
        return;
    }
    std::string data = std::move(held_);
    held_.clear();
    std::uint64_t data_at = fed_ - data.size();  // stream position of data[0]
    data.append(block);
    fed_ += block.size();

    std::size_t from = 0;
    if (phase_ == Phase::before) {
        std::size_t length = 0;
        Match m = Match::none;
        std::size_t esc = 0;
        for (; (esc = data.find('\x1b', esc)) != std::string::npos; ++esc) {
            if ((m = match_start(std::string_view(data).substr(esc), length)) != Match::none) break;
        }
        if (m != Match::full) {
            // Keep what may be the start of the mark, nothing more.
            if (m == Match::partial) held_ = data.substr(esc);
            return;
        }
        phase_ = Phase::running;
        from = esc + length;
        output_start_ = data_at + from;
    }

    for (std::size_t esc = from; (esc = data.find('\x1b', esc)) != std::string::npos; ++esc) {
        std::size_t length = 0;
        Match m = match_end(std::string_view(data).substr(esc), length);
        if (m == Match::none) continue;
        out.append(data, from, esc - from);
        if (m == Match::partial) {
            held_ = data.substr(esc);
        } else {
            phase_ = Phase::ended;
            output_end_ = data_at + esc + length;
        }
        return;
    }
    out.append(data, from, std::string::npos);
}

}  // namespace morv::drive
