#include "morv/view/crop.h"

#include <algorithm>

#include "common/base/clock.h"

namespace morv::view {

namespace {

// A window drawn by morv is drawn again at most this often while output
// flows; output after a pause is drawn at once.
constexpr std::uint64_t kFrameMs = 15;

std::string cup(int row, int col) { return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H"; }

// Along one dimension: the first of length cells shown out of size, for the
// cursor at at.
int first_shown(int size, int length, int at, bool centred) {
    if (length >= size || at < length) return 0;
    if (at > size - length) return size - length;
    return centred ? at - length / 2 : at - length + 1;
}

// The numbers of the SGR mouse report "ESC [ < button ; column ; row M" (or
// m) at the start of keys, and its length; 0 when keys do not start with a
// whole one.
std::size_t sgr_report(std::string_view keys, int (&v)[3], char& final) {
    if (!keys.starts_with("\x1b[<")) return 0;
    std::size_t i = 3;
    for (int n = 0; n < 3; ++n) {
        const std::size_t start = i;
        v[n] = 0;
        while (i < keys.size() && i - start < 6 && keys[i] >= '0' && keys[i] <= '9') v[n] = v[n] * 10 + (keys[i++] - '0');
        if (i == start || i >= keys.size()) return 0;
        const char end = keys[i++];
        if (n < 2 ? end != ';' : end != 'M' && end != 'm') return 0;
        final = end;
    }
    return i;
}

}  // namespace

CropOffset crop_offset(int screen_rows, int screen_cols, int rows, int cols, std::pair<int, int> cursor,
                       bool cursor_visible) {
    if (!cursor_visible) return {};
    return {first_shown(screen_rows, rows, cursor.first, false), first_shown(screen_cols, cols, cursor.second, true)};
}

std::string Crop::change_modes(tty::Screen& picture) {
    const bool alternate = picture.alternate();
    const tty::ModeTracker& now = picture.modes_so_far();
    std::string out;
    if (alternate != shown_.alt_screen()) {
        // Into the alternate screen or back: what the window showed is gone,
        // or stale.
        out += alternate ? "\x1b[?1049h" : "\x1b[?1049l";
        drawn_.clear();
    }
    out += now.change_from(shown_);
    shown_ = now;
    return out;
}

std::string Crop::draw(tty::Screen& picture, int rows, int cols) {
    rows = std::max(rows, 1);
    cols = std::max(cols, 1);
    std::string out = change_modes(picture);
    const std::pair<int, int> cursor = picture.cursor();
    const bool visible = picture.cursor_visible();
    const CropOffset at = crop_offset(picture.rows(), picture.cols(), rows, cols, cursor, visible);
    if (rows != rows_ || cols != cols_ || at != offset_) drawn_.clear();
    rows_ = rows;
    cols_ = cols;
    offset_ = at;

    std::string body;
    if (drawn_.empty()) {
        // What the stream may have left in force that would move or change
        // the text drawn: a scroll region, origin mode, insert mode, another
        // character set.
        body += "\x1b[r\x1b[?6l\x1b[4l\x1b(B\x0f";
        // No row's text is a NUL: every row is drawn.
        drawn_.assign(static_cast<std::size_t>(rows), std::string(1, '\0'));
        cursor_ = {-1, -1};
    }
    for (int r = 0; r < rows; ++r) {
        const int row = at.top + r;
        std::string text = row < picture.rows() ? picture.styled_part(row, at.left, cols) : std::string();
        std::string& shown = drawn_[static_cast<std::size_t>(r)];
        if (text == shown) continue;
        // Cleared first, so that no pending wrap at the last column can
        // take a character with it.
        body += cup(r, 0);
        body += "\x1b[0m\x1b[2K";
        body += text;
        shown = std::move(text);
    }
    const std::pair<int, int> place{cursor.first - at.top, cursor.second - at.left};
    if (body.empty() && place == cursor_ && visible == cursor_shown_) return out;
    out += "\x1b[?25l";
    out += body;
    out += cup(place.first, place.second);
    if (visible) out += "\x1b[?25h";
    cursor_ = place;
    cursor_shown_ = visible;
    return out;
}

std::string Crop::to_session(std::string_view keys) const {
    // The terminal sends reports only while the program has asked for them;
    // what else looks like one is typing.
    const bool reporting = shown_.on(1000) || shown_.on(1001) || shown_.on(1002) || shown_.on(1003);
    if (offset_ == CropOffset{} || !reporting) return std::string(keys);
    std::string out;
    out.reserve(keys.size());
    std::size_t at = 0;
    while (at < keys.size()) {
        const std::size_t esc = std::min(keys.find('\x1b', at), keys.size());
        out.append(keys.substr(at, esc - at));
        if (esc == keys.size()) break;
        const std::string_view rest = keys.substr(esc);
        int v[3];
        char final = 0;
        if (const std::size_t n = sgr_report(rest, v, final)) {
            out += "\x1b[<" + std::to_string(v[0]) + ";" + std::to_string(v[1] + offset_.left) + ";" +
                   std::to_string(v[2] + offset_.top) + final;
            at = esc + n;
        } else if (rest.starts_with("\x1b[M") && rest.size() >= 6 && static_cast<unsigned char>(rest[4]) < 0x80 &&
                   static_cast<unsigned char>(rest[5]) < 0x80) {
            // ESC [ M button column row, each a byte of 32 plus the number.
            auto moved = [](char c, int by) { return static_cast<char>(std::min(static_cast<unsigned char>(c) + by, 255)); };
            out += rest.substr(0, 4);
            out += moved(rest[4], offset_.left);
            out += moved(rest[5], offset_.top);
            at = esc + 6;
        } else {
            out += '\x1b';
            at = esc + 1;
        }
    }
    return out;
}

std::string Crop::leave(tty::Screen& picture) {
    std::string out = change_modes(picture);
    out += picture.scroll_region();
    out += picture.paint(false);
    return out;
}

CroppedWindow::CroppedWindow(tty::Screen& picture, SessionView& view, std::function<std::pair<int, int>()> window)
    : picture_(picture), view_(view), window_(std::move(window)) {
    next_drawing_ = view_.timers().add("window drawn again", [this] { after_round(); });
}

void CroppedWindow::session_size(std::int64_t rows, std::int64_t cols) {
    if (cols <= 0 || rows <= 0 || cols > 0xffff || rows > 0xffff) return;
    session_rows_ = static_cast<int>(rows);
    session_cols_ = static_cast<int>(cols);
}

void CroppedWindow::resized(int rows, int cols) {
    if (!told_) session_rows_ = rows, session_cols_ = cols;
}

void CroppedWindow::fit_picture() {
    const auto [rows, cols] =
        session_rows_ > 0 && session_cols_ > 0 ? std::pair{session_rows_, session_cols_} : window_();
    if (rows != picture_.rows() || cols != picture_.cols()) picture_.resize(rows, cols);
}

bool CroppedWindow::differs() const {
    const auto [rows, cols] = window_();
    return rows != picture_.rows() || cols != picture_.cols();
}

void CroppedWindow::start(bool with_modes) {
    // Everything queued for the terminal goes out before the first drawing,
    // so the terminal has the picture's modes by then, or still the user's own.
    picture_.flush();
    crop_.emplace(with_modes ? tty::ModeTracker{} : picture_.modes_so_far());
    draw();
}

void CroppedWindow::leave() {
    view_.show(crop_->leave(picture_));
    crop_.reset();
    dirty_ = false;
}

void CroppedWindow::output(std::string_view bytes) {
    picture_.feed(bytes);
    dirty_ = true;
}

void CroppedWindow::draw() {
    const auto [rows, cols] = window_();
    view_.show(crop_->draw(picture_, rows, cols));
    dirty_ = false;
    drawn_at_ = now_ms();
}

void CroppedWindow::redraw_whole() {
    if (!crop_) return view_.show(picture_.paint(false));
    crop_->forget();
    draw();
}

void CroppedWindow::after_round() {
    if (!crop_ || !dirty_ || view_.done() || !view_.screen_idle()) return;
    // One drawing at a time, at most one a frame: a terminal slow to take
    // them gets fewer (its write wakes the loop again).
    const std::uint64_t now = now_ms();
    if (now - drawn_at_ >= kFrameMs)
        draw();
    else
        view_.timers().at(next_drawing_, drawn_at_ + kFrameMs);
}

}  // namespace morv::view
