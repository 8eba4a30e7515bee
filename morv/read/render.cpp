/*
 * Reads terminal output as text: feed runs a state machine over the bytes and keeps one line as
 * cells, with the cursor in col_ and combining marks beside it. A line feed has end_line encode
 * the cells into lines_, while bells, OSC strings and alternate-screen switches go to marks_. The
 * machine's state lives in members, so a sequence or character may be cut between two calls. While
 * alternate_ is set, text and cursor moves are ignored. Lines and marks take their positions from
 * offset_, which feed keeps on the byte at hand.
 */
#include "morv/read/render.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/base/utf8.h"

namespace morv::read {

namespace {

// Cell values above 0x10FFFF, the last code point, so no character from the stream can equal them.
// A cell of 0 is one nothing was written to.
constexpr std::uint32_t kWideTail = 0xFFFFFFFF;
constexpr std::uint32_t kTab = 0xFFFFFFFE;
constexpr std::size_t kTabStop = 8;
constexpr std::uint32_t kReplacement = 0xFFFD;
// Longer parameter lists and string bodies are cut: nothing a terminal
// acts on needs more, and hostile output cannot make the reader grow.
constexpr std::size_t kMostParams = 64;
constexpr std::size_t kMostString = 4096;
// Cursor moves and inserts go no further right than this; only text itself
// makes a line longer.
constexpr std::size_t kMostColumn = 1 << 16;


// Both ends belong to the range. The tables must stay sorted and free of overlaps, because the
// lookup is a binary search.
struct Range {
    std::uint32_t first, last;
};

// Marks that combine with the character before them.
constexpr std::array kZeroWidth{
    Range{0x0300, 0x036F}, Range{0x0483, 0x0489}, Range{0x0591, 0x05BD}, Range{0x0610, 0x061A},
    Range{0x064B, 0x065F}, Range{0x0E31, 0x0E31}, Range{0x0E34, 0x0E3A}, Range{0x0E47, 0x0E4E},
    Range{0x1AB0, 0x1AFF}, Range{0x1DC0, 0x1DFF}, Range{0x200B, 0x200F}, Range{0x20D0, 0x20FF},
    Range{0xFE00, 0xFE0F}, Range{0xFE20, 0xFE2F}, Range{0xE0100, 0xE01EF},
};

// Wide and full-width characters.
constexpr std::array kWide{
    Range{0x1100, 0x115F},   Range{0x231A, 0x231B},   Range{0x2329, 0x232A},   Range{0x23E9, 0x23EC},
    Range{0x25FD, 0x25FE},   Range{0x2614, 0x2615},   Range{0x2648, 0x2653},   Range{0x26AA, 0x26AB},
    Range{0x26BD, 0x26BE},   Range{0x26C4, 0x26C5},   Range{0x2705, 0x2705},   Range{0x270A, 0x270B},
    Range{0x2728, 0x2728},   Range{0x274C, 0x274C},   Range{0x2753, 0x2755},   Range{0x2795, 0x2797},
    Range{0x2B1B, 0x2B1C},   Range{0x2E80, 0x303E},   Range{0x3041, 0x33FF},   Range{0x3400, 0x4DBF},
    Range{0x4E00, 0x9FFF},   Range{0xA000, 0xA4CF},   Range{0xA960, 0xA97F},   Range{0xAC00, 0xD7A3},
    Range{0xF900, 0xFAFF},   Range{0xFE10, 0xFE19},   Range{0xFE30, 0xFE6F},   Range{0xFF00, 0xFF60},
    Range{0xFFE0, 0xFFE6},   Range{0x1F004, 0x1F004}, Range{0x1F0CF, 0x1F0CF}, Range{0x1F18E, 0x1F18E},
    Range{0x1F191, 0x1F19A}, Range{0x1F200, 0x1F2FF}, Range{0x1F300, 0x1F64F}, Range{0x1F680, 0x1F6FF},
    Range{0x1F7E0, 0x1F7EB}, Range{0x1F900, 0x1F9FF}, Range{0x1FA70, 0x1FAFF}, Range{0x20000, 0x3FFFD},
};

template <std::size_t N>
bool in(const std::array<Range, N>& table, std::uint32_t c) {
    auto it = std::upper_bound(table.begin(), table.end(), c, [](std::uint32_t v, const Range& r) { return v < r.first; });
    return it != table.begin() && c <= std::prev(it)->last;
}

// The numbers of a CSI's parameters; a missing one reads as 0.
std::array<int, 4> params(std::string_view body) {
    std::array<int, 4> out{};
    if (!body.empty() && body.front() >= '<' && body.front() <= '?') body.remove_prefix(1);
    std::size_t i = 0;
    for (std::size_t at = 0; at <= body.size() && i < out.size(); ++i) {
        std::size_t end = body.find_first_of(";:", at);
        if (end == std::string_view::npos) end = body.size();
        // from_chars leaves the value alone when there is no number or it does not fit an int, so
        // such a parameter stays 0: ";7" gives 0, 7, 0, 0.
        std::from_chars(body.data() + at, body.data() + end, out[i]);
        at = end + 1;
    }
    return out;
}

// Every private mode named in a CSI ? ... h/l.
template <typename F>
void each_param(std::string_view body, F f) {
    body.remove_prefix(1);
    while (!body.empty()) {
        std::size_t end = body.find(';');
        if (end == std::string_view::npos) end = body.size();
        int v = 0;
        std::from_chars(body.data(), body.data() + end, v);
        f(v);
        body.remove_prefix(std::min(end + 1, body.size()));
    }
}

}  // namespace

int char_width(std::uint32_t c) {
    if (c < 0x300) return 1;
    if (in(kZeroWidth, c)) return 0;
    return in(kWide, c) ? 2 : 1;
}

std::vector<std::string> wrap_rows(std::string_view text, int cols) {
    // Starting with one row makes empty text take a row as well.
    std::vector<std::string> rows(1);
    if (cols < 1) cols = 1;
    int used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // One character and the bytes it takes.
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        n = std::min(n, text.size() - i);
        // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E4 B8 AD
        // gives 0x4, then 0x138, then 0x4E2D.
        std::uint32_t c = n == 1 ? lead : lead & (0x3F >> (n - 1));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        int w = char_width(c);
        // A wide character does not split: with 5 columns and 4 used, 4 + 2 > 5 moves it to a new
        // row and leaves the last column empty. A combining mark has width 0 and stays with its
        // character even on a full row.
        if (w > 0 && used + w > cols) {
            rows.emplace_back();
            used = 0;
        }
        rows.back().append(text.substr(i, n));
        used += w;
        i += n;
    }
    return rows;
}

// start and alternate let a reader join a stream in the middle: offsets count from start, and text
// is ignored from the first byte if a full-screen program is on.
TextRenderer::TextRenderer(std::uint64_t start, bool alternate)
    : offset_(start), line_start_(start), alternate_(alternate) {}

void TextRenderer::feed(std::string_view bytes) {
    const char* const begin = bytes.data();
    const char* p = begin;
    const char* const end = p + bytes.size();
    const std::uint64_t base = offset_;
    while (p < end) {
        offset_ = base + static_cast<std::uint64_t>(p - begin);
        auto b = static_cast<unsigned char>(*p);
        switch (state_) {
            case State::Ground: {
                if (b >= 0x20 && b < 0x7F && utf8_left_ == 0) {
                    // Text, the common case, a run at a time.
                    const char* run = p;
                    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x7F) ++p;
                    if (alternate_) continue;
                    if (col_ == cells_.size() && combining_.empty()) {
                        cells_.insert(cells_.end(), reinterpret_cast<const unsigned char*>(run),
                                      reinterpret_cast<const unsigned char*>(p));
                        col_ = cells_.size();
                    } else {
                        for (const char* q = run; q < p; ++q) put(static_cast<unsigned char>(*q));
                    }
                    continue;
                }
                ++p;
                if (b >= 0x80) {
                    if (b < 0xC0 && utf8_left_ > 0) {
                        utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
                        if (--utf8_left_ == 0) {
                            // Overlong forms, values past the last code point and surrogates are
                            // shown as one U+FFFD. E0 80 80 decodes to 0, below the 0x800 a
                            // three-byte character needs.
                            bool bad = utf8_code_ < utf8_min_ || utf8_code_ > 0x10FFFF ||
                                       (utf8_code_ >= 0xD800 && utf8_code_ <= 0xDFFF);
                            put(bad ? kReplacement : utf8_code_);
                        }
                        continue;
                    }
                    if (utf8_left_ > 0) put(kReplacement);  // a character cut short
                    utf8_left_ = 0;
                    if (b >= 0xC2 && b <= 0xDF) {
                        utf8_code_ = b & 0x1F, utf8_left_ = 1, utf8_min_ = 0x80;
                    } else if (b >= 0xE0 && b <= 0xEF) {
                        utf8_code_ = b & 0x0F, utf8_left_ = 2, utf8_min_ = 0x800;
                    } else if (b >= 0xF0 && b <= 0xF4) {
                        utf8_code_ = b & 0x07, utf8_left_ = 3, utf8_min_ = 0x10000;
                    } else {
                        put(kReplacement);
                    }
                    continue;
                }
                // ASCII or a control arrived where a continuation byte was due. The cut character
                // is put first, so it lands before whatever b does.
                if (utf8_left_ > 0) {
                    put(kReplacement);
                    utf8_left_ = 0;
                }
                if (b == 0x7F) {
                    // DEL shows nothing
                } else if (b >= 0x20) {  // a printable ASCII byte right after a cut character
                    put(b);
                } else if (b == 0x1B) {
                    state_ = State::Esc;
                    // Kept for the mark, which points at the ESC and not at the byte that ends the
                    // sequence.
                    seq_start_ = offset_;
                } else {
                    control(b);
                }
                break;
            }
            case State::Esc: {
                ++p;
                if (b == '[') {
                    state_ = State::Csi;
                    seq_.clear();
                } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
                    state_ = State::String;
                    // The other kinds run through the same states so that their bodies do not show
                    // as text, but nothing of them is stored.
                    string_is_osc_ = b == ']';
                    seq_.clear();
                } else if (in_sequence_control(b)) {
                    // dealt with
                } else if (b < 0x30) {
                    state_ = State::EscIntermediate;
                } else {
                    state_ = State::Ground;
                    on_esc(static_cast<char>(b));
                }
                break;
            }
            case State::EscIntermediate: {
                ++p;
                if (in_sequence_control(b)) break;
                // The final byte is swallowed, so ESC ( B prints no B.
                if (b >= 0x30) state_ = State::Ground;  // a charset designation and the like
                break;
            }
            case State::Csi: {
                ++p;
                if (in_sequence_control(b)) break;
                // Past the length limit, bytes are still consumed up to the final one, so a long
                // sequence does not spill into the text.
                if (b >= 0x40 && b <= 0x7E) {
                    state_ = State::Ground;
                    on_csi(static_cast<char>(b));
                } else if (seq_.size() < kMostParams) {
                    seq_ += static_cast<char>(b);
                }
                break;
            }
            case State::String: {
                // The body up to its end, a run at a time.
                const char* run = p;
                while (p < end && *p != '\a' && *p != 0x1B && *p != 0x18 && *p != 0x1A) ++p;
                if (string_is_osc_ && seq_.size() < kMostString)
                    seq_.append(run, std::min(static_cast<std::size_t>(p - run), kMostString - seq_.size()));
                // No terminator yet: the state stays String and the next call goes on with the
                // body.
                if (p == end) break;
                char c = *p++;
                if (c == '\a') {
                    state_ = State::Ground;
                    on_string_end();
                } else if (c == 0x1B) {
                    state_ = State::StringEsc;
                } else {
                    state_ = State::Ground;  // cancelled
                }
                break;
            }
            case State::StringEsc: {
                if (b == '\\') {
                    ++p;
                    state_ = State::Ground;
                    on_string_end();
                } else {
                    // Any other escape ends the string unfinished and starts
                    // a sequence of its own.
                    state_ = State::Esc;
                    // p has not moved, so the Esc state reads this byte again. The ESC itself was
                    // the byte before, hence the - 1.
                    seq_start_ = offset_ - 1;
                }
                break;
            }
        }
    }
    offset_ = base + bytes.size();
}

// Handles a control byte inside a sequence and returns true if b was one. An ordinary control
// takes effect without changing the state, so a line feed in the middle of a CSI ends the line and
// the parameters go on after it.
bool TextRenderer::in_sequence_control(unsigned char b) {
    if (b == 0x1B) {  // a new sequence abandons this one
        state_ = State::Esc;
        seq_start_ = offset_;
    } else if (b == 0x18 || b == 0x1A) {  // CAN and SUB cancel it
        state_ = State::Ground;
    } else if (b < 0x20) {
        control(b);  // acts at once, the sequence goes on
    } else {
        return false;
    }
    return true;
}

void TextRenderer::put(std::uint32_t c) {
    // C1 controls written as characters: a terminal might act on them.
    if (alternate_ || (c >= 0x80 && c < 0xA0)) return;
    int w = char_width(c);
    if (w == 0) {
        // The mark belongs to the cell left of the cursor; at column 0 there is none and it is
        // dropped.
        if (col_ > 0) combining_.emplace_back(col_ - 1, c);
        return;
    }
    std::size_t end = col_ + static_cast<std::size_t>(w);
    // A cursor moved past the end leaves a gap of 0 cells, which encode writes as blanks.
    if (cells_.size() < end) cells_.resize(end, 0);
    // Half of a wide character that is overwritten leaves a blank.
    if (cells_[col_] == kWideTail && col_ > 0) cells_[col_ - 1] = ' ';
    // Say columns 4 and 5 hold a wide character: writing at 5 blanks 4, and writing a narrow one
    // at 4 blanks 5, so neither half is left alone.
    if (end < cells_.size() && cells_[end] == kWideTail) cells_[end] = ' ';
    if (!combining_.empty())
        std::erase_if(combining_, [&](const auto& m) { return m.first >= col_ && m.first < end; });
    cells_[col_] = c;
    if (w == 2) cells_[col_ + 1] = kWideTail;
    col_ = end;
}

void TextRenderer::control(unsigned char c) {
    switch (c) {
        case '\n':
        case '\v':
        case '\f':
            // end_line also puts the cursor at column 0, so a bare line feed acts like CR LF.
            if (!alternate_) end_line();
            break;
        case '\r':
            if (!alternate_) col_ = 0;
            break;
        case '\b':
            if (!alternate_ && col_ > 0) --col_;
            break;
        case '\t':
            if (alternate_) break;
            if (keep_) {
                std::size_t stop = std::min((col_ / kTabStop + 1) * kTabStop, kMostColumn);
                if (cells_.size() < stop) cells_.resize(stop, 0);
                // Cells already written keep their text, as a tab only moves over them. From
                // column 3 the stop is (3 / 8 + 1) * 8 = 8, so empty cells 3 to 7 are marked.
                for (std::size_t i = col_; i < stop; ++i)
                    if (cells_[i] == 0) cells_[i] = kTab;
            }
            move_to((col_ / kTabStop + 1) * kTabStop);
            break;
        case '\a': marks_.push_back({StreamMark::Kind::Bell, offset_, {}}); break;
        default: break;  // shifts, NUL and the like show nothing
    }
}

void TextRenderer::end_line() {
    lines_.push_back({line_start_, encode(0, cells_.size())});
    cells_.clear();
    combining_.clear();
    col_ = 0;
    line_start_ = offset_ + 1;
}

std::string TextRenderer::encode(std::size_t from, std::size_t to) const {
    std::string out;
    // Here only cells nothing was written to are trimmed, so blanks that were printed at the end
    // survive; without keep_, every trailing blank goes, below.
    if (keep_) {
        while (to > from && cells_[to - 1] == 0) --to;
    }
    out.reserve(to - from);
    for (std::size_t i = from; i < to; ++i) {
        std::uint32_t c = cells_[i];
        if (c == kWideTail) continue;
        if (c == kTab) {
            // One tab for what is left of its columns when they still reach
            // the stop; blanks when something was written into their end.
            std::size_t end = i + 1;
            while (end < to && end % kTabStop != 0 && cells_[end] == kTab) ++end;
            // Tab cells 3 to 7 end at 8 and give one tab. With an x written at 6, cells 3 to 5
            // become three blanks, then comes the x, then cell 7 reaches the stop as a tab.
            if (end % kTabStop == 0) {
                out += '\t';
            } else {
                out.append(end - i, ' ');
            }
            i = end - 1;
            continue;
        }
        append_utf8(out, c == 0 ? ' ' : c);
        for (const auto& [at, mark] : combining_)
            if (at == i) append_utf8(out, mark);
    }
    if (!keep_) {
        while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    return out;
}

void TextRenderer::move_to(std::size_t col) { col_ = std::min(col, kMostColumn); }

void TextRenderer::on_esc(char final) {
    if (final == 'c') {  // a full reset
        // This comes before the column is cleared, because leaving the alternate screen restores
        // main_col_.
        set_alternate(false);
        col_ = 0;
        return;
    }
    if (alternate_) return;
    if (final == '7') saved_col_ = col_;
    if (final == '8') col_ = saved_col_;
    if (final == 'E' || final == 'D') {  // next line, index
        // Read before end_line, which zeroes col_. Index keeps the column, so text after it starts
        // with that many blanks on the new line.
        std::size_t keep = final == 'D' ? col_ : 0;
        end_line();
        col_ = keep;
    }
}

void TextRenderer::on_csi(char final) {
    std::string_view body = seq_;
    char lead = body.empty() ? 0 : body.front();
    if (lead == '?') {
        if (final == 'h' || final == 'l')
            each_param(body, [&](int mode) {
                if (mode == 47 || mode == 1047 || mode == 1049) set_alternate(final == 'h');
            });
        return;
    }
    if (alternate_ || (lead >= '<' && lead <= '>')) return;
    // Only sequences without intermediates move or erase.
    if (!body.empty() && body.back() >= 0x20 && body.back() <= 0x2F) return;
    auto v = params(body);
    std::size_t n = static_cast<std::size_t>(std::max(v[0], 1));
    std::size_t size = cells_.size();
    auto blank = [&](std::size_t from, std::size_t to) {
        to = std::min(to, size);
        for (std::size_t i = from; i < to; ++i) cells_[i] = 0;
        if (!combining_.empty())
            std::erase_if(combining_, [&](const auto& m) { return m.first >= from && m.first < to; });
    };
    switch (final) {
        // Only the current line is held, so erasing the display acts on it just as erasing the
        // line does; lines already ended stay in lines_.
        case 'K':
        case 'J':
            if (v[0] == 0) blank(col_, size);
            if (v[0] == 1) blank(0, col_ + 1);
            if (v[0] >= 2) blank(0, size);
            break;
        case 'C':
        case 'a': move_to(col_ + n); break;
        case 'D': col_ -= std::min(col_, n); break;
        case 'G':
        case '`': move_to(n - 1); break;
        case 'H':
        // Columns count from 1. The row is ignored, so text placed on another row lands in this
        // same line.
        case 'f': move_to(static_cast<std::size_t>(std::max(v[1], 1)) - 1); break;
        case 'E':
        case 'F': col_ = 0; break;
        case 'X': blank(col_, col_ + n); break;
        case 'P':
            if (col_ < size) {
                blank(col_, col_ + n);  // drops their combining marks
                cells_.erase(cells_.begin() + static_cast<std::ptrdiff_t>(col_),
                             cells_.begin() + static_cast<std::ptrdiff_t>(std::min(size, col_ + n)));
                for (auto& m : combining_)
                    if (m.first > col_) m.first -= std::min(n, m.first - col_);
            }
            break;
        case '@':
            if (col_ < size) {
                // Keeps inserts from growing the line past kMostColumn: with 65,530 cells, a count
                // of 100 inserts 6.
                n = std::min(n, kMostColumn - std::min(size, kMostColumn));
                cells_.insert(cells_.begin() + static_cast<std::ptrdiff_t>(col_), n, 0);
                for (auto& m : combining_)
                    if (m.first >= col_) m.first += n;
            }
            break;
        case 's':
            if (body.empty()) saved_col_ = col_;
            break;
        case 'u':
            if (body.empty()) col_ = saved_col_;
            break;
        default: break;  // colours, vertical moves, scroll regions: no text
    }
}

void TextRenderer::on_string_end() {
    if (!string_is_osc_) return;
    marks_.push_back({StreamMark::Kind::Osc, seq_start_, seq_});
    if (auto title = osc_title(seq_)) title_.assign(*title);
}

std::optional<std::string_view> osc_title(std::string_view body) {
    // OSC 0 and OSC 2 set the window title. "2;" alone gives an empty title, not nullopt.
    if (body.starts_with("0;") || body.starts_with("2;")) return body.substr(2);
    return std::nullopt;
}

void TextRenderer::set_alternate(bool on) {
    if (on == alternate_) return;
    marks_.push_back({StreamMark::Kind::AltScreen, seq_start_, on ? "1" : "0"});
    alternate_ = on;
    if (on) {
        main_col_ = col_;
    } else {
        col_ = main_col_;
        // A line the program's screen interrupted before it began starts
        // where the main screen comes back.
        if (cells_.empty()) line_start_ = offset_ + 1;
    }
}

void TextRenderer::skip_to(std::uint64_t offset) {
    if (!cells_.empty()) end_line();
    // The rest of an open sequence or character lies in the skipped bytes, so both are dropped.
    // The started line is ended first, since what comes next does not continue it.
    state_ = State::Ground;
    utf8_left_ = 0;
    col_ = 0;
    // Set after end_line, which moved line_start_ to just past the old offset.
    offset_ = line_start_ = offset;
}

void TextRenderer::finish() {
    if (cells_.empty()) return;
    end_line();
    // No line feed was read here, so the offset_ + 1 that end_line assumes is taken back.
    line_start_ = offset_;
}

// The text fills the cells and moves the cursor as if the stream had printed it. Both offsets are
// restored so that the bytes fed next keep their true positions.
void TextRenderer::continue_line(std::string_view text) {
    // Read as the stream's own text, but at no offset of the stream.
    const std::uint64_t offset = offset_, start = line_start_;
    feed(text);
    offset_ = offset;
    line_start_ = start;
}

TextLine TextRenderer::current() const { return {line_start_, encode(0, cells_.size())}; }

}  // namespace morv::read
