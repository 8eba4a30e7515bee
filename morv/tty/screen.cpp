#include "morv/tty/screen.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <type_traits>

#include "common/base/utf8.h"

extern "C" {
#include <vterm.h>
}

namespace morv::tty {

namespace {

// Queued output is read at the latest when this much has gathered; the
// larger the piece, the more of it its plain runs let libvterm skip.
constexpr std::size_t kMostQueued = 4 << 20;
// libvterm is handed at most this much per call: given a few megabytes of
// escape sequences at once, it overruns its stack.
constexpr std::size_t kMostPerWrite = 64 << 10;


// Appends text and numbers in turn, without temporaries.
template <typename... Parts>
void put(std::string& out, const Parts&... parts) {
    // A char counts as integral and comes out as its code, so single characters must be passed as
    // strings. 24 bytes hold any 64-bit number with its sign.
    auto one = [&out](const auto& part) {
        if constexpr (std::is_integral_v<std::decay_t<decltype(part)>>) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, part);
            out.append(buf, static_cast<std::size_t>(r.ptr - buf));
        } else {
            out.append(part);
        }
    };
    (one(parts), ...);
}

// Writes nothing for a default colour, because sgr_of starts from a reset. Index 3 as foreground
// gives ;33, index 12 gives ;94 (90 + 12 - 8), and index 200 as background gives ;48;5;200.
void put_colour(std::string& sgr, const VTermColor& c, bool fg) {
    if (fg ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
    if (VTERM_COLOR_IS_INDEXED(&c)) {
        int i = c.indexed.idx;
        if (i < 8)
            put(sgr, ";", (fg ? 30 : 40) + i);
        else if (i < 16)
            put(sgr, ";", (fg ? 90 : 100) + i - 8);
        else
            put(sgr, fg ? ";38;5;" : ";48;5;", i);
    } else {
        put(sgr, fg ? ";38;2;" : ";48;2;", int{c.rgb.red}, ";", int{c.rgb.green}, ";", int{c.rgb.blue});
    }
}

struct Pen {
    VTermScreenCellAttrs attrs{};
    VTermColor fg{}, bg{};
};

// Default colours also carry a concrete value, so they are compared by their default flags alone;
// a default never equals an explicit colour of the same shade.
bool same_colour(const VTermColor& a, const VTermColor& b) {
    if ((a.type & VTERM_COLOR_DEFAULT_MASK) || (b.type & VTERM_COLOR_DEFAULT_MASK))
        return (a.type & VTERM_COLOR_DEFAULT_MASK) == (b.type & VTERM_COLOR_DEFAULT_MASK);
    if (a.type != b.type) return false;
    if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
    return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

// Compares the attributes that sgr_of writes. One added there must be added here and to the pen
// that paint reads back, or its changes go unwritten.
bool same_pen(const Pen& a, const Pen& b) {
    return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline &&
           a.attrs.italic == b.attrs.italic && a.attrs.blink == b.attrs.blink && a.attrs.reverse == b.attrs.reverse &&
           a.attrs.strike == b.attrs.strike && same_colour(a.fg, b.fg) && same_colour(a.bg, b.bg);
}

// The leading reset makes each result complete in itself, whatever pen was active before.
std::string sgr_of(const Pen& p) {
    std::string s = "\x1b[0";
    if (p.attrs.bold) s += ";1";
    if (p.attrs.italic) s += ";3";
    if (p.attrs.underline == VTERM_UNDERLINE_DOUBLE)
        s += ";21";
    else if (p.attrs.underline)
        s += ";4";
    if (p.attrs.blink) s += ";5";
    if (p.attrs.reverse) s += ";7";
    if (p.attrs.strike) s += ";9";
    put_colour(s, p.fg, true);
    put_colour(s, p.bg, false);
    return s + "m";
}

// A cell that shows nothing on a cleared screen.
bool blank(const VTermScreenCell& c) {
    // Bold and the foreground colour do not count, since a space shows neither.
    return (c.chars[0] == 0 || c.chars[0] == ' ') && VTERM_COLOR_IS_DEFAULT_BG(&c.bg) && !c.attrs.reverse &&
           !c.attrs.underline && !c.attrs.strike;
}

// The last cell of the row's columns [from, to) that shows anything; -1 when
// none does.
int last_shown(VTermScreen* s, int row, int from, int to) {
    VTermScreenCell cell;
    for (int col = to - 1; col >= from; --col)
        if (vterm_screen_get_cell(s, VTermPos{row, col}, &cell) && !blank(cell)) return col;
    return -1;
}

int last_shown(VTermScreen* s, int row, int cols) { return last_shown(s, row, 0, cols); }

// The row's cells from first up to last, each pen change as SGR from the pen
// before. A wide character cut by either edge (right_edge is the first column
// past the part drawn) shows as a blank of its colours: half of one cannot be
// drawn.
void put_cells(VTermScreen* s, int row, int first, int last, int right_edge, Pen& current, std::string& out) {
    VTermScreenCell cell;
    for (int col = first; col <= last; ++col) {
        if (!vterm_screen_get_cell(s, VTermPos{row, col}, &cell)) break;
        if (cell.width == 0) continue;  // the right half of a wide character
        Pen pen{cell.attrs, cell.fg, cell.bg};
        if (!same_pen(pen, current)) {
            out += sgr_of(pen);
            current = pen;
        }
        // libvterm marks the right half of a wide character with a cell of
        // its own; at the left edge it is all there is of it.
        const bool cut = cell.chars[0] == static_cast<std::uint32_t>(-1) || col + cell.width > right_edge;
        if (cut || cell.chars[0] == 0) {
            out += ' ';
            continue;
        }
        for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) append_utf8(out, cell.chars[i]);
        if (cell.width > 1) col += cell.width - 1;
    }
}

void put_cells(VTermScreen* s, int row, int last, Pen& current, std::string& out) {
    put_cells(s, row, 0, last, INT_MAX, current, out);
}

// The pen the program writes with next.
Pen state_pen(VTermState* st) {
    Pen pen;
    VTermValue v;
    vterm_state_get_penattr(st, VTERM_ATTR_BOLD, &v);
    pen.attrs.bold = v.boolean;
    vterm_state_get_penattr(st, VTERM_ATTR_UNDERLINE, &v);
    pen.attrs.underline = static_cast<unsigned>(v.number) & 3;
    vterm_state_get_penattr(st, VTERM_ATTR_ITALIC, &v);
    pen.attrs.italic = v.boolean;
    vterm_state_get_penattr(st, VTERM_ATTR_BLINK, &v);
    pen.attrs.blink = v.boolean;
    vterm_state_get_penattr(st, VTERM_ATTR_REVERSE, &v);
    pen.attrs.reverse = v.boolean;
    vterm_state_get_penattr(st, VTERM_ATTR_STRIKE, &v);
    pen.attrs.strike = v.boolean;
    vterm_state_get_penattr(st, VTERM_ATTR_FOREGROUND, &v);
    pen.fg = v.color;
    vterm_state_get_penattr(st, VTERM_ATTR_BACKGROUND, &v);
    pen.bg = v.color;
    return pen;
}

// Rows and columns count from 0 here and from 1 in the sequence: cup(0, 0) gives 1;1.
std::string cup(int row, int col) {
    std::string out;
    put(out, "\x1b[", row + 1, ";", col + 1, "H");
    return out;
}

// The numbers of a CSI body such as "?1049;25"; missing ones read as 0.
std::vector<int> params(std::string_view body) {
    // "?1049;25" gives 1049 and 25, and "5;" gives 5 and 0. The result is never empty, as an empty
    // body gives a single 0. A number too large for int also reads as 0, because from_chars then
    // leaves v alone.
    std::vector<int> out;
    while (!body.empty() && (body.front() < '0' || body.front() > ';')) body.remove_prefix(1);
    std::size_t at = 0;
    while (at <= body.size()) {
        std::size_t end = body.find_first_of(";:", at);
        if (end == std::string_view::npos) end = body.size();
        int v = 0;
        std::from_chars(body.data() + at, body.data() + end, v);
        out.push_back(v);
        at = end + 1;
    }
    return out;
}

void write_in_slices(VTerm* vt, const char* bytes, std::size_t n) {
    for (std::size_t at = 0; at < n; at += kMostPerWrite)
        vterm_input_write(vt, bytes + at, std::min(kMostPerWrite, n - at));
}

}  // namespace

// ---- modes ----

ModeTracker::Mode* ModeTracker::find(int number) {
    for (Mode& m : modes_)
        if (m.number == number) return &m;
    return nullptr;
}

const ModeTracker::Mode* ModeTracker::find(int number) const {
    for (const Mode& m : modes_)
        if (m.number == number) return &m;
    return nullptr;
}

void ModeTracker::set_private(int mode, bool on) {
    if (Mode* m = find(mode)) {
        m->on = on;
        if (on && (mode == 47 || mode == 1047 || mode == 1049)) alt_used_ = true;
        ++changes_;
    }
}

void ModeTracker::reset() {
    for (Mode& m : modes_) m.on = m.fresh;
    keypad_ = cursor_shape_ = modify_keys_ = false;
    ++changes_;
}

// 47, 1047 and 1049 must stay in modes_, as must 25 for cursor_visible: the result of find is used
// without a null test.
bool ModeTracker::alt_screen() const { return find(47)->on || find(1047)->on || find(1049)->on; }

bool ModeTracker::cursor_visible() const { return find(25)->on; }

bool ModeTracker::on(int number) const {
    const Mode* m = find(number);
    return m && m->on;
}

std::string ModeTracker::undo() const {
    std::string out;
    // The alternate screen first: leaving it brings back the user's screen,
    // and 1049 also brings back the cursor saved on the way in.
    for (int alt : {1049, 1047, 47})
        if (find(alt)->on) put(out, "\x1b[?", alt, "l");
    for (const Mode& m : modes_) {
        if (m.number == 47 || m.number == 1047 || m.number == 1049 || m.on == m.fresh) continue;
        // Goes back to the fresh value: a mode that starts on and is now off is written with h.
        put(out, "\x1b[?", m.number, m.fresh ? "h" : "l");
    }
    if (keypad_) out += "\x1b>";
    if (cursor_shape_) out += "\x1b[0 q";
    if (modify_keys_) out += "\x1b[>4m";
    return out + "\x1b[0m";
}

std::string ModeTracker::change_from(const ModeTracker& shown) const {
    std::string out;
    for (const Mode& m : modes_) {
        if (m.number == 47 || m.number == 1047 || m.number == 1049 || m.number == 25) continue;
        if (const Mode* was = shown.find(m.number); was && was->on != m.on) put(out, "\x1b[?", m.number, m.on ? "h" : "l");
    }
    if (keypad_ != shown.keypad_) out += keypad_ ? "\x1b=" : "\x1b>";
    return out;
}

std::string ModeTracker::settle() const {
    // Leaving the alternate screen restores the cursor saved on the way in;
    // saved just before, on a terminal that was not there it stays put.
    std::string out = !alt_screen() && alt_used_ ? "\x1b" "7\x1b[?1049l" : "";
    for (const Mode& m : modes_) {
        if (m.number == 47 || m.number == 1047 || m.number == 1049 || m.number == 25) continue;
        put(out, "\x1b[?", m.number, m.on ? "h" : "l");
    }
    out += keypad_ ? "\x1b=" : "\x1b>";
    return out;
}

// Leaves out the three alternate-screen modes; paint enters that screen itself, with 1049 for
// whichever of them is on.
std::string ModeTracker::redo() const {
    std::string out;
    for (const Mode& m : modes_) {
        if (m.number == 47 || m.number == 1047 || m.number == 1049 || m.on == m.fresh) continue;
        put(out, "\x1b[?", m.number, m.on ? "h" : "l");
    }
    if (keypad_) out += "\x1b=";
    return out;
}

// ---- screen ----

Screen::Screen(int rows, int cols) : rows_(std::max(rows, 1)), cols_(std::max(cols, 1)) {
    vt_ = vterm_new(rows_, cols_);
    vterm_set_utf8(vt_, 1);
    // Answers to the program's queries would go back to the program: this is
    // a picture of its terminal, not its terminal.
    vterm_output_set_callback(vt_, [](const char*, size_t, void*) {}, nullptr);
    vterm_screen_reset(vterm_obtain_screen(vt_), 1);
}

Screen::~Screen() { vterm_free(vt_); }

void Screen::feed(std::string_view bytes) {
    queued_.append(bytes);
    if (queued_.size() >= kMostQueued) flush();
}

void Screen::flush() {
    if (queued_.empty()) return;
    read(queued_);
    queued_.clear();
}

void Screen::resize(int rows, int cols) {
    // The queued bytes were written for the old size, and read takes rows_ to decide what it may
    // skip, so they go in before the size changes.
    flush();
    rows_ = std::max(rows, 1);
    cols_ = std::max(cols, 1);
    vterm_set_size(vt_, rows_, cols_);
}

// Scans the piece for the modes it sets and for its plain runs; then gives
// libvterm all of it except, in each run with more line feeds than it takes
// to scroll every row away twice, the lines before the last of those: of
// them only the colours. Both leave the same screen, and bulk output costs
// libvterm a few dozen lines per piece instead of every line.
void Screen::read(std::string_view bytes) {
    piece_ = bytes;
    skips_.clear();
    in_run_ = state_ == State::Ground && !region_set_;
    run_start_ = 0;
    run_lines_.clear();
    run_colours_.clear();
    scan(bytes);
    end_run(bytes.size());
    // The second screen is made only once a program asks for it, before
    // libvterm reads the request: most sessions never do, and it is as
    // large as the first.
    if (alternate_asked_ && !alternate_made_) {
        vterm_screen_enable_altscreen(vterm_obtain_screen(vt_), 1);
        alternate_made_ = true;
    }
    std::size_t at = 0;
    for (Skip& k : skips_) {
        write_in_slices(vt_, bytes.data() + at, k.from - at);
        k.colours += '\r';
        write_in_slices(vt_, k.colours.data(), k.colours.size());
        at = k.to;
    }
    write_in_slices(vt_, bytes.data() + at, bytes.size() - at);
}

void Screen::end_run(std::size_t at) {
    // From the top row, rows_ - 1 line feeds reach the bottom and rows_ more push out everything
    // that was shown. For 24 rows that is 47, within the 48 kept.
    auto keep = static_cast<std::size_t>(2 * rows_);
    if (in_run_ && run_lines_.size() > keep) {
        // run_lines_ holds the offset after each counted line feed. With 100 of them and keep at
        // 48, index 51 is the end of the 52nd line, and 48 line feeds follow it.
        Skip k{run_start_, run_lines_[run_lines_.size() - 1 - keep], {}};
        for (auto [from, to] : run_colours_)
            if (to <= k.to) k.colours.append(piece_.substr(from, to - from));
        skips_.push_back(std::move(k));
    }
    in_run_ = false;
    run_lines_.clear();
    run_colours_.clear();
    run_start_ = at;
}

void Screen::interrupt(std::size_t at) {
    if (in_run_) end_run(at);
}

// Goes on from state_, which may be inside a sequence. seq_start is null for a sequence begun in
// an earlier piece; no run is open then, so the 0 passed to interrupt has no effect.
void Screen::scan(std::string_view bytes) {
    const char* base = bytes.data();
    const char* p = base;
    const char* end = p + bytes.size();
    const char* seq_start = nullptr;  // where the escape sequence being read began in this piece
    auto off = [&](const char* q) { return static_cast<std::size_t>(q - base); };
    // Back in plain text after something else: a new run may start here.
    auto resume = [&] {
        if (!in_run_ && !region_set_) {
            in_run_ = true;
            run_start_ = off(p);
        }
    };
    while (p < end) {
        switch (state_) {
            case State::Ground: {
                // The common case, text, in a tight loop.
                const char* text = p;
                while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7f) ++p;
                // Bytes from 0x80 up count as text, so a UTF-8 character cut between two pieces
                // needs no state here.
                if (p > text) after_cr_ = false;
                if (p == end) return;
                char c = *p++;
                switch (c) {
                    case '\n':
                        // A bare line feed keeps the column, which would depend on the skipped
                        // text, so a cut is made only where a carriage return came directly
                        // before.
                        if (after_cr_ && in_run_) run_lines_.push_back(off(p));
                        after_cr_ = false;
                        break;
                    case '\r': after_cr_ = true; break;
                    // These leave the run open: what they do to the cursor ends with the next
                    // carriage return.
                    case '\t':
                    case '\b':
                    case '\a':
                    case 0x7f: after_cr_ = false; break;
                    case 0x1b:
                        state_ = State::Esc;
                        seq_start = p - 1;
                        after_cr_ = false;
                        break;
                    default:
                        // Other controls, such as a character set shift, can have effects that
                        // outlast the scrolled lines, so libvterm must get them.
                        interrupt(off(p - 1));
                        after_cr_ = false;
                        resume();
                }
                break;
            }
            case State::Esc: {
                char c = *p++;
                if (c == '[') {
                    // The run stays open for now, since this may turn out to be a colour.
                    state_ = State::Csi;
                    csi_.clear();
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    interrupt(seq_start ? off(seq_start) : 0);
                    state_ = State::String;
                } else if (c >= 0x20 && c <= 0x2f) {
                    interrupt(seq_start ? off(seq_start) : 0);
                    state_ = State::EscIntermediate;
                } else if (c == 0x1b) {
                    seq_start = p - 1;
                } else {
                    interrupt(seq_start ? off(seq_start) : 0);
                    on_esc(c);
                    state_ = State::Ground;
                    resume();
                }
                break;
            }
            case State::EscIntermediate: {
                char c = *p++;
                if (c == 0x1b) {
                    state_ = State::Esc;
                    seq_start = p - 1;
                } else if (c < 0x20 || c > 0x2f) {
                    state_ = State::Ground;
                    resume();
                }
                break;
            }
            case State::Csi: {
                char c = *p++;
                if (c >= 0x40 && c <= 0x7e) {
                    state_ = State::Ground;
                    // A body that begins with > or ? can also end in m without being a colour;
                    // >4;2m has to reach on_csi.
                    bool colour = c == 'm' && (csi_.empty() || (csi_[0] >= '0' && csi_[0] <= ';'));
                    // A colour begun in an earlier piece has no start offset here, so it takes the
                    // other branch, where on_csi does nothing with it.
                    if (colour && seq_start && in_run_) {
                        // Colours keep the run plain; they are all libvterm
                        // needs of a skipped part.
                        run_colours_.emplace_back(off(seq_start), off(p));
                    } else {
                        interrupt(seq_start ? off(seq_start) : 0);
                        on_csi(csi_, c);
                        resume();
                    }
                    seq_start = nullptr;
                } else if (c == 0x1b) {
                    interrupt(seq_start ? off(seq_start) : 0);
                    state_ = State::Esc;
                    seq_start = p - 1;
                } else if (static_cast<unsigned char>(c) >= 0x20) {
                    // The cap keeps an endless sequence from growing csi_. What lies beyond it is
                    // lost to the mode tracking, but libvterm reads the bytes themselves.
                    if (csi_.size() < 64) csi_ += c;
                } else {
                    // A control inside a sequence acts at once.
                    interrupt(seq_start ? off(seq_start) : 0);
                }
                break;
            }
            case State::String: {
                while (p < end && *p != '\a' && *p != 0x1b) ++p;
                if (p == end) break;
                if (*p++ == '\a') {
                    state_ = State::Ground;
                    resume();
                } else {
                    // The ESC and the backslash that end a string may fall into different pieces,
                    // so the wait between them is a state of its own.
                    state_ = State::StringEsc;
                }
                break;
            }
            case State::StringEsc: {
                char c = *p++;
                if (c == '\\') {
                    state_ = State::Ground;
                    resume();
                } else if (c != 0x1b) {
                    state_ = State::String;
                }
                break;
            }
        }
    }
}

void Screen::on_esc(char c) {
    if (c == '=') modes_.set_keypad(true);
    if (c == '>') modes_.set_keypad(false);
    if (c == 'c') {
        modes_.reset();
        insert_mode_ = origin_mode_ = false;
        region_set_ = false;
        region_.clear();
    }
}

void Screen::on_csi(std::string_view body, char final) {
    char lead = body.empty() ? 0 : body.front();
    if (lead == '?' && (final == 'h' || final == 'l')) {
        for (int m : params(body)) {
            if (m == 6) origin_mode_ = final == 'h';
            modes_.set_private(m, final == 'h');
            if (final == 'h' && (m == 47 || m == 1047 || m == 1049)) alternate_asked_ = true;
        }
    } else if ((final == 'h' || final == 'l') && lead >= '0' && lead <= '9') {
        for (int m : params(body))
            if (m == 4) insert_mode_ = final == 'h';
    } else if (final == 'q' && body.ends_with(' ')) {
        modes_.set_cursor_shape(true);
    } else if (lead == '>' && final == 'm') {
        auto v = params(body);
        if (!v.empty() && v[0] == 4) modes_.set_modify_keys(v.size() > 1 && v[1] != 0);
    } else if (final == 'r' && lead != '?') {
        auto v = params(body);
        bool whole = body.empty() || (v.size() == 2 && v[0] <= 1 && (v[1] == 0 || v[1] >= rows_));
        region_set_ = !whole;
        region_.assign(body);
    } else if (final == 'p' && body == "!") {
        // A soft reset: the modes it names go back to their defaults.
        for (int m : {1, 25, 7}) modes_.set_private(m, m != 1);
        modes_.set_keypad(false);
        insert_mode_ = origin_mode_ = false;
        region_set_ = false;
        region_.clear();
    }
}

std::string Screen::paint(bool with_modes) {
    flush();
    VTermScreen* s = vterm_obtain_screen(vt_);
    VTermState* st = vterm_obtain_state(vt_);
    std::string out = "\x1b[?25l";
    if (with_modes) {
        if (modes_.alt_screen()) out += "\x1b[?1049h";
        out += modes_.redo();
    }
    out += "\x1b[0m\x1b[H\x1b[2J";
    Pen current;
    vterm_state_get_default_colors(st, &current.fg, &current.bg);
    current.fg.type = VTERM_COLOR_DEFAULT_FG;
    current.bg.type = VTERM_COLOR_DEFAULT_BG;
    for (int row = 0; row < rows_; ++row) {
        int last = last_shown(s, row, cols_);
        if (last < 0) continue;
        out += cup(row, 0);
        put_cells(s, row, last, current, out);
    }
    // The pen the program writes with next.
    out += sgr_of(state_pen(st));
    auto [row, col] = cursor();
    out += cup(row, col);
    if (modes_.cursor_visible()) out += "\x1b[?25h";
    return out;
}

std::string Screen::undo() {
    // Queued bytes may still switch modes, and those must be undone too.
    flush();
    return modes_.undo();
}

// Blank rows at the bottom are dropped and those above stay as empty strings, so the result can be
// shorter than rows_, or empty for a blank screen.
std::vector<std::string> Screen::text() {
    flush();
    VTermScreen* s = vterm_obtain_screen(vt_);
    std::vector<std::string> rows;
    // Room for a row at its largest: 4 bytes of UTF-8 per code point, and VTERM_MAX_CHARS_PER_CELL
    // code points in each cell.
    std::string buf(static_cast<std::size_t>(cols_) * 4 * VTERM_MAX_CHARS_PER_CELL, '\0');
    for (int row = 0; row < rows_; ++row) {
        std::size_t n = vterm_screen_get_text(s, buf.data(), buf.size(), VTermRect{row, row + 1, 0, cols_});
        std::string line(buf.data(), n);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        rows.push_back(line);
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
}

// Unlike text, gives exactly rows_ entries. Each row starts from the default pen and ends with a
// reset if it left that pen, so it can be printed on its own.
std::vector<std::string> Screen::styled_rows() {
    flush();
    VTermScreen* s = vterm_obtain_screen(vt_);
    Pen fresh;
    vterm_state_get_default_colors(vterm_obtain_state(vt_), &fresh.fg, &fresh.bg);
    fresh.fg.type = VTERM_COLOR_DEFAULT_FG;
    fresh.bg.type = VTERM_COLOR_DEFAULT_BG;
    std::vector<std::string> rows;
    for (int row = 0; row < rows_; ++row) {
        std::string line;
        Pen current = fresh;
        put_cells(s, row, last_shown(s, row, cols_), current, line);
        if (!same_pen(current, fresh)) line += "\x1b[0m";
        rows.push_back(std::move(line));
    }
    return rows;
}

std::string Screen::styled_part(int row, int left, int width) {
    flush();
    std::string line;
    if (row < 0 || row >= rows_ || left < 0 || left >= cols_ || width <= 0) return line;
    VTermScreen* s = vterm_obtain_screen(vt_);
    Pen fresh;
    vterm_state_get_default_colors(vterm_obtain_state(vt_), &fresh.fg, &fresh.bg);
    fresh.fg.type = VTERM_COLOR_DEFAULT_FG;
    fresh.bg.type = VTERM_COLOR_DEFAULT_BG;
    const int right = std::min(left + width, cols_);
    Pen current = fresh;
    put_cells(s, row, left, last_shown(s, row, left, right), right, current, line);
    if (!same_pen(current, fresh)) line += "\x1b[0m";
    return line;
}

std::string Screen::scroll_region() {
    flush();
    return region_set_ ? "\x1b[" + region_ + "r" : std::string("\x1b[r");
}

std::string Screen::text_before_cursor() {
    const auto [row, col] = cursor();
    if (col <= 0) return {};
    std::string text(static_cast<std::size_t>(col) * 4 * VTERM_MAX_CHARS_PER_CELL, '\0');
    text.resize(vterm_screen_get_text(vterm_obtain_screen(vt_), text.data(), text.size(), VTermRect{row, row + 1, 0, col}));
    return text;
}

bool Screen::cursor_visible() {
    flush();
    return modes_.cursor_visible();
}

std::pair<int, int> Screen::cursor() {
    flush();
    VTermPos pos;
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return {std::clamp(pos.row, 0, rows_ - 1), std::clamp(pos.col, 0, cols_ - 1)};
}

Cell Screen::cell(int row, int col) {
    flush();
    Cell out;
    VTermScreenCell c;
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_ ||
        !vterm_screen_get_cell(vterm_obtain_screen(vt_), VTermPos{row, col}, &c))
        return out;
    out.pen = sgr_of(Pen{c.attrs, c.fg, c.bg});
    // libvterm marks the right half of a wide character with a cell of its own.
    if (c.chars[0] == static_cast<std::uint32_t>(-1)) {
        out.width = 0;
        return out;
    }
    out.width = c.width;
    if (c.chars[0] == 0) return out;
    out.text.clear();
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i]; ++i) append_utf8(out.text, c.chars[i]);
    return out;
}

std::string Screen::pen() {
    flush();
    return sgr_of(state_pen(vterm_obtain_state(vt_)));
}

}  // namespace morv::tty
