#include "morv/drive/mark_reader.h"

#include "morv/drive/marks.h"

namespace morv::drive {
namespace {

constexpr std::string_view kEndHead = "\x1b]133;D;";
constexpr std::size_t kStatusDigits = 3;  // a shell's status is at most 255

}  // namespace

MarkReader::MarkReader(std::string_view key, Begin begin)
    : start_(start_mark(key)), end_tail_(";morv=" + std::string(key) + "\x07"),
      phase_(begin == Begin::at_once ? Phase::running : Phase::before) {}

// Whether the bytes at `at` are the end mark, could still become it with
// more bytes, or are something else; length is the mark's length when full.
MarkReader::Match MarkReader::match_end(std::string_view at, std::size_t& length) {
    auto prefix_of = [](std::string_view have, std::string_view want) {
        std::size_t n = std::min(have.size(), want.size());
        return have.substr(0, n) == want.substr(0, n);
    };
    if (!prefix_of(at, kEndHead)) return Match::none;
    if (at.size() <= kEndHead.size()) return Match::partial;
    std::size_t pos = kEndHead.size();
    int status = 0;
    while (pos < at.size() && pos - kEndHead.size() < kStatusDigits && at[pos] >= '0' && at[pos] <= '9') {
        status = status * 10 + (at[pos] - '0');
        ++pos;
    }
    if (pos == kEndHead.size() && pos < at.size()) return Match::none;  // no digit
    if (pos == at.size()) return Match::partial;
    std::string_view rest = at.substr(pos);
    if (!prefix_of(rest, end_tail_)) return Match::none;
    if (rest.size() < end_tail_.size()) return Match::partial;
    length = pos + end_tail_.size();
    status_ = status;
    return Match::full;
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
        std::size_t at = data.find(start_);
        if (at == std::string::npos) {
            // Keep what may be the start of the mark, nothing more.
            std::size_t keep = std::min(data.size(), start_.size() - 1);
            held_ = data.substr(data.size() - keep);
            return;
        }
        phase_ = Phase::running;
        from = at + start_.size();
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
