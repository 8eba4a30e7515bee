#include "morv/hold/plain_marks.h"

#include <algorithm>
#include <utility>

namespace morv::hold {

namespace {

constexpr std::string_view kHead = "\x1b]133;";
// A longer sequence is no mark of the hooks' (the agent's bound too).
constexpr std::size_t kLongestMark = 16384;

// Where the mark beginning at the front of text ends (one past its BEL or
// string terminator): npos when it has not ended yet, 0 when it is none.
std::size_t mark_end(std::string_view text) {
    for (std::size_t i = kHead.size(); i < text.size() && i <= kLongestMark; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == 0x07) return i + 1;
        if (c == 0x1b) {
            if (i + 1 == text.size()) return std::string_view::npos;
            return text[i + 1] == '\\' ? i + 2 : 0;
        }
        if (c < 0x20 || c == 0x7f) return 0;
    }
    return text.size() > kLongestMark ? 0 : std::string_view::npos;
}

// Letters compared as a terminal may have turned them: with `stty olcuc`
// the shell's marks come out upper-case, key and parameter names too.
bool same_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::string PlainMarks::pass(std::string_view block) {
    // Every mark, and every head of one held back, starts with ESC: most
    // blocks of output have none and pass as they are.
    if (key_.empty() || (held_.empty() && block.find('\x1b') == std::string_view::npos)) return std::string(block);
    std::string text = std::exchange(held_, {});
    text.append(block);
    const std::string field = "morv=" + key_;
    std::string out;
    std::size_t copied = 0;
    for (std::size_t at = 0; (at = text.find(kHead, at)) != std::string::npos;) {
        const std::size_t end = mark_end(std::string_view(text).substr(at));
        if (end == std::string_view::npos) {
            held_ = text.substr(at);
            text.resize(at);
            break;
        }
        if (end == 0) {
            ++at;
            continue;
        }
        // The fields behind the mark's letter, this key's dropped.
        const std::size_t stop = text[at + end - 1] == '\x07' ? at + end - 1 : at + end - 2;
        std::string kept;
        bool keyed = false;
        for (std::size_t f = at + kHead.size(); f <= stop;) {
            std::size_t semi = text.find(';', f);
            if (semi == std::string::npos || semi > stop) semi = stop;
            const std::string_view item = std::string_view(text).substr(f, semi - f);
            if (same_letters(item, field)) {
                keyed = true;
            } else {
                kept.append(kept.empty() ? "" : ";").append(item);
            }
            f = semi + 1;
        }
        if (keyed) {
            out.append(text, copied, at - copied).append(kHead).append(kept).append("\x07");
            copied = at + end;
        }
        at += end;
    }
    if (held_.empty()) {
        // The block may end in the first bytes of a mark's head.
        for (std::size_t k = std::min(kHead.size() - 1, text.size() - copied); k > 0; --k) {
            if (std::string_view(text).substr(text.size() - k) == kHead.substr(0, k)) {
                held_ = text.substr(text.size() - k);
                text.resize(text.size() - k);
                break;
            }
        }
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace morv::hold
