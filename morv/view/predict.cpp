#include "morv/view/predict.h"

#include <algorithm>
#include <tuple>

namespace morv::view {

namespace {

// A guess the program never answers (no output comes at all) is given up
// after twice the time its echo takes and this much more.
constexpr std::uint64_t kGiveUpMs = 1000;
// Without a measured round trip, an echo is taken to need this long.
constexpr std::uint64_t kUnmeasuredMs = 1000;
// The glitch trigger lets go after this many echoes in a row that came
// quicker than kSlowMs.
constexpr unsigned kQuickToRecover = 10;

std::string cup(int row, int col) { return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(col + 1) + "H"; }

bool blank(const tty::Cell& c) { return c.text == " " && c.width == 1; }

// The pen with underlining added: what an unconfirmed guess is drawn with
// on a very slow link.
std::string underlined(const std::string& pen) {
    if (pen.size() < 2 || pen.back() != 'm') return pen;
    return pen.substr(0, pen.size() - 1) + ";4m";
}

// Code points known to take one cell on every terminal: ASCII's printable
// ones, and the Latin, Greek and Cyrillic letters. Anything else (wide,
// combining, or of a width terminals disagree on) is not guessed.
bool narrow(std::uint32_t c) {
    return (c >= 0x20 && c < 0x7f) || (c >= 0xa0 && c < 0x300) || (c >= 0x370 && c < 0x530);
}

enum class KeyKind { Glyph, Backspace, Left, Right, Other };

struct Key {
    KeyKind kind;
    std::string_view bytes;
};

// The keys of one read, as the line editor takes them.
std::vector<Key> split_keys(std::string_view keys) {
    std::vector<Key> out;
    std::size_t at = 0;
    while (at < keys.size()) {
        const auto c = static_cast<unsigned char>(keys[at]);
        if (c == 0x1b) {
            // CSI C / CSI D, or SS3 C / SS3 D in application cursor mode;
            // any other sequence is one key that ends the epoch.
            if (at + 2 < keys.size() && (keys[at + 1] == '[' || keys[at + 1] == 'O') &&
                (keys[at + 2] == 'C' || keys[at + 2] == 'D')) {
                out.push_back({keys[at + 2] == 'C' ? KeyKind::Right : KeyKind::Left, keys.substr(at, 3)});
                at += 3;
                continue;
            }
            // The rest of the read goes with it: where the sequence ends
            // matters no more once the epoch has ended.
            out.push_back({KeyKind::Other, keys.substr(at)});
            return out;
        }
        if (c == 0x7f || c == 0x08) {
            out.push_back({KeyKind::Backspace, keys.substr(at, 1)});
            ++at;
            continue;
        }
        if (c < 0x20) {
            out.push_back({KeyKind::Other, keys.substr(at, 1)});
            ++at;
            continue;
        }
        // A character in UTF-8; one cut by the end of the read is not guessed.
        std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        std::uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1f : len == 3 ? c & 0x0f : c & 0x07;
        bool whole = len > 0 && at + len <= keys.size();
        for (std::size_t i = 1; whole && i < len; ++i) {
            const auto b = static_cast<unsigned char>(keys[at + i]);
            whole = (b & 0xc0) == 0x80;
            cp = cp << 6 | (b & 0x3f);
        }
        if (!whole) {
            out.push_back({KeyKind::Other, keys.substr(at)});
            return out;
        }
        out.push_back({narrow(cp) ? KeyKind::Glyph : KeyKind::Other, keys.substr(at, len)});
        at += len;
    }
    return out;
}

}  // namespace

std::optional<PredictMode> predict_mode(std::string_view word) {
    if (word == "adaptive") return PredictMode::Adaptive;
    if (word == "always") return PredictMode::Always;
    if (word == "never") return PredictMode::Never;
    return std::nullopt;
}

void Predictor::round_trip(std::uint64_t ms) {
    if (!srtt_) {
        srtt_ = ms;
        rttvar_ = ms / 2;
    } else {
        const std::uint64_t diff = ms > *srtt_ ? ms - *srtt_ : *srtt_ - ms;
        rttvar_ = (3 * rttvar_ + diff) / 4;
        srtt_ = (7 * *srtt_ + ms) / 8;
    }
    // Whether the link is slow goes by the least of the last few: an answer
    // that queued behind a burst of output (the first one, behind the
    // replay of the log) makes no link slow; the glitch trigger is there
    // for one that really slows down.
    recent_[recent_count_++ % recent_.size()] = ms;
    const std::size_t n = std::min(recent_count_, recent_.size());
    const std::uint64_t least = *std::min_element(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(n));
    if (least > kSlowMs) slow_ = true;
    if (least < kQuickMs) slow_ = false;
    if (least > kFlagMs) flag_ = true;
    if (least < kUnflagMs) flag_ = false;
}

void Predictor::line_discipline(bool echo, bool canonical) {
    echo_ = echo;
    canonical_ = canonical;
}

bool Predictor::allowed(tty::Screen& picture) const {
    if (mode_ == PredictMode::Never || (canonical_ && !echo_)) return false;
    if (picture.alternate() || !picture.cursor_visible() || !picture.plain_writes()) return false;
    const tty::ModeTracker& modes = picture.modes_so_far();
    for (int mouse : {1000, 1001, 1002, 1003})
        if (modes.on(mouse)) return false;
    // A cursor in the last column may be waiting to wrap, which moving it
    // away and back would undo.
    return picture.cursor().second < picture.cols() - 1;
}

bool Predictor::showing() const {
    switch (mode_) {
        case PredictMode::Always: return true;
        case PredictMode::Never: return false;
        case PredictMode::Adaptive: return slow_ || glitch_;
    }
    return false;
}

tty::Cell Predictor::guessed_cell(tty::Screen& picture, int row, int col) const {
    for (const Guess& g : guesses_)
        if (g.row == row && g.col == col) return g.cell;
    return picture.cell(row, col);
}

void Predictor::guess_cell(tty::Screen& picture, int row, int col, tty::Cell cell, const CursorGuess& key) {
    for (Guess& g : guesses_) {
        if (g.row != row || g.col != col) continue;
        g.cell = std::move(cell);
        g.epoch = key.epoch;
        g.input_end = key.input_end;
        g.sent_at = key.sent_at;
        g.had_at = 0;
        return;
    }
    guesses_.push_back(Guess{row, col, std::move(cell), picture.cell(row, col), key.epoch, key.input_end, key.sent_at, 0});
}

int Predictor::run_end(tty::Screen& picture, int row, int col) const {
    const int cols = picture.cols();
    for (int c = col; c < cols; ++c)
        if (blank(guessed_cell(picture, row, c)) && (c + 1 >= cols || blank(guessed_cell(picture, row, c + 1)))) return c;
    return cols;
}

bool Predictor::insert(tty::Screen& picture, std::string_view glyph, const CursorGuess& key) {
    const int row = key.row, col = key.col, cols = picture.cols();
    // The cursor lands at most on the last column, never past it.
    if (col > cols - 2) return false;
    const int end = run_end(picture, row, col);
    // What follows the cursor moves one cell right; pushed over the edge it
    // would wrap, which is the line editor's to decide.
    if (end >= cols) return false;
    const std::string pen = picture.pen();
    std::vector<tty::Cell> moved;
    for (int c = col; c < end; ++c) {
        tty::Cell cell = guessed_cell(picture, row, c);
        // Wide characters, and text in another pen (a suggestion the line
        // editor shows greyed out, which typing changes) are not guessed at.
        if (cell.width != 1 || (!blank(cell) && cell.pen != pen)) return false;
        moved.push_back(std::move(cell));
    }
    if (guessed_cell(picture, row, end).width != 1) return false;
    for (int c = end; c > col; --c) guess_cell(picture, row, c, moved[static_cast<std::size_t>(c - col - 1)], key);
    guess_cell(picture, row, col, tty::Cell{std::string(glyph), 1, pen}, key);
    cursor_ = key;
    cursor_->col = col + 1;
    return true;
}

bool Predictor::backspace(tty::Screen& picture, const CursorGuess& key) {
    const int row = key.row, col = key.col, cols = picture.cols();
    if (col <= 0) return false;
    const int end = run_end(picture, row, col);
    // A line that reaches the edge may go on on the next row, which would
    // move up.
    if (end >= cols) return false;
    const std::string pen = picture.pen();
    for (int c = col - 1; c <= end; ++c) {
        const tty::Cell cell = guessed_cell(picture, row, c);
        if (cell.width != 1 || (c >= col && !blank(cell) && cell.pen != pen)) return false;
    }
    for (int c = col - 1; c < end; ++c) guess_cell(picture, row, c, guessed_cell(picture, row, c + 1), key);
    guess_cell(picture, row, end - 1, tty::Cell{" ", 1, pen}, key);
    cursor_ = key;
    cursor_->col = col - 1;
    return true;
}

bool Predictor::move(tty::Screen& picture, int by, const CursorGuess& key) {
    const int col = key.col + by;
    if (col < 0 || col > picture.cols() - 2) return false;
    // A line editor stops at the end of the line.
    if (by > 0 && run_end(picture, key.row, key.col) == key.col) return false;
    if (guessed_cell(picture, key.row, std::min(col, key.col)).width != 1) return false;
    cursor_ = key;
    cursor_->col = col;
    return true;
}

void Predictor::stop(std::uint64_t input_end) {
    ++epoch_;
    stopped_until_ = std::max(stopped_until_.value_or(0), input_end);
}

void Predictor::typed(tty::Screen& picture, std::string_view keys, std::uint64_t input_end, std::uint64_t now) {
    if (mode_ == PredictMode::Never || keys.empty()) return;
    const std::vector<Key> split = split_keys(keys);
    const std::uint64_t start = input_end - std::min<std::uint64_t>(input_end, keys.size());
    // A paste is no typing: the line editor may take it any way.
    bool guessing = allowed(picture) && !stopped_until_ && split.size() <= kPasteChars;
    for (const Key& k : split) {
        const auto end = start + static_cast<std::uint64_t>(k.bytes.data() + k.bytes.size() - keys.data());
        if (!guessing) {
            if (k.kind == KeyKind::Other || stopped_until_ || split.size() > kPasteChars) stop(end);
            continue;
        }
        // From where the cursor is guessed to be, while this epoch's
        // guesses stand; else from where the program has it.
        CursorGuess key{0, 0, epoch_, end, now, 0};
        if (cursor_ && cursor_->epoch == epoch_) {
            key.row = cursor_->row;
            key.col = cursor_->col;
        } else {
            std::tie(key.row, key.col) = picture.cursor();
        }
        bool guessed = false;
        switch (k.kind) {
            case KeyKind::Glyph: guessed = insert(picture, k.bytes, key); break;
            case KeyKind::Backspace: guessed = backspace(picture, key); break;
            case KeyKind::Left: guessed = move(picture, -1, key); break;
            case KeyKind::Right: guessed = move(picture, 1, key); break;
            case KeyKind::Other: break;
        }
        if (!guessed) {
            guessing = false;
            stop(end);
        }
    }
}

void Predictor::new_epoch() {
    guesses_.clear();
    cursor_.reset();
    // Where the next keys land is known once the program has drawn again.
    stop(0);
}

void Predictor::forget() {
    new_epoch();
    drawn_.clear();
    cursor_drawn_ = false;
}

std::uint64_t Predictor::had_after() const {
    const std::uint64_t rtt = srtt_.value_or(kUnmeasuredMs);
    return rtt + std::max(rtt / 2, 4 * rttvar_);
}

void Predictor::mark_had(std::uint64_t now) {
    auto mark = [&](std::uint64_t input_end, std::uint64_t sent_at, std::uint64_t& had_at) {
        if (had_at) return;
        if (exact_) {
            if (input_done_ && *input_done_ >= input_end) had_at = now;
        } else if (now >= sent_at + had_after()) {
            had_at = sent_at + had_after();
        }
    };
    for (Guess& g : guesses_) mark(g.input_end, g.sent_at, g.had_at);
    if (cursor_) mark(cursor_->input_end, cursor_->sent_at, cursor_->had_at);
}

void Predictor::take_back() {
    bool seen = false;
    for (const Guess& g : guesses_) seen = seen || shown(g.epoch);
    if (seen) ++taken_back_;
    guesses_.clear();
    cursor_.reset();
    ++epoch_;
}

void Predictor::output(tty::Screen& picture, std::uint64_t now, std::optional<std::uint64_t> input_done) {
    if (input_done) acknowledged(*input_done);
    // The program has answered the key that ended the epoch (without the
    // agent's count, any output stands for that answer: the guesses that
    // follow are not shown before one is echoed anyway).
    if (stopped_until_ && (!exact_ || *input_done_ >= *stopped_until_)) stopped_until_.reset();
    judge(picture, now);
}

void Predictor::acknowledged(std::uint64_t in) {
    exact_ = true;
    input_done_ = std::max(input_done_.value_or(0), in);
}

void Predictor::judge(tty::Screen& picture, std::uint64_t now) {
    if (guesses_.empty() && !cursor_) return;
    if (!allowed(picture)) {
        // Not wrong, only not to be shown here (a password prompt, a
        // full-screen program): gone without a word.
        guesses_.clear();
        cursor_.reset();
        stop(0);
        return;
    }
    mark_had(now);
    const auto [row, col] = picture.cursor();
    // The line has moved (output scrolled it, or the program went on
    // elsewhere): the guesses stand where it was.
    if (cursor_ && cursor_->row != row) return take_back();
    const auto due = [&](std::uint64_t had_at, std::uint64_t sent_at) {
        return (had_at && now >= had_at + kSettleMs) || now >= sent_at + 2 * had_after() + kGiveUpMs;
    };
    bool wrong = false;
    std::erase_if(guesses_, [&](const Guess& g) {
        const tty::Cell now_there = picture.cell(g.row, g.col);
        if (now_there.text == g.cell.text && now_there.width == g.cell.width) {
            // The same as before proves nothing until the program has had the key.
            if (now_there.text == g.was.text) return g.had_at != 0;
            ++confirmed_;
            confirmed_epoch_ = std::max(confirmed_epoch_, g.epoch);
            if (glitch_ && now - g.sent_at < kSlowMs && ++quick_in_a_row_ >= kQuickToRecover) glitch_ = false;
            if (now - g.sent_at >= kSlowMs) quick_in_a_row_ = 0;
            return true;
        }
        if (due(g.had_at, g.sent_at)) wrong = true;
        return false;
    });
    if (!wrong && cursor_) {
        const bool there = cursor_->col == col;
        if (there && cursor_->had_at)
            cursor_.reset();
        else if (!there && due(cursor_->had_at, cursor_->sent_at))
            wrong = true;
    }
    if (wrong) return take_back();
    // A key that waits this long for its echo is a slow link whatever was measured.
    if (mode_ == PredictMode::Adaptive && !glitch_)
        for (const Guess& g : guesses_)
            if (now >= g.sent_at + kGlitchMs) {
                glitch_ = true;
                quick_in_a_row_ = 0;
            }
}

std::optional<std::uint64_t> Predictor::deadline() const {
    std::optional<std::uint64_t> next;
    // glitch: a cell's key that waits kGlitchMs turns showing on (a
    // cursor's alone does not, see judge()).
    auto consider = [&](std::uint64_t had_at, std::uint64_t sent_at, bool glitch) {
        std::uint64_t at = sent_at + 2 * had_after() + kGiveUpMs;
        if (had_at)
            at = had_at + kSettleMs;
        else if (!exact_)
            at = sent_at + had_after() + kSettleMs;
        if (glitch && mode_ == PredictMode::Adaptive && !glitch_) at = std::min(at, sent_at + kGlitchMs);
        next = next ? std::min(*next, at) : at;
    };
    for (const Guess& g : guesses_) consider(g.had_at, g.sent_at, true);
    if (cursor_) consider(cursor_->had_at, cursor_->sent_at, false);
    return next;
}

std::string Predictor::draw(tty::Screen& picture) {
    // Nothing to draw or take away: the picture is not even read (bulk
    // output is read by the picture at its own pace).
    if (guesses_.empty() && !cursor_ && drawn_.empty() && !cursor_drawn_) return {};
    std::vector<Drawn> want;
    std::optional<std::pair<int, int>> cursor;
    if (showing() && allowed(picture)) {
        for (const Guess& g : guesses_) {
            if (!shown(g.epoch)) continue;
            tty::Cell cell = g.cell;
            if (flag_ && !blank(cell)) cell.pen = underlined(cell.pen);
            if (cell != picture.cell(g.row, g.col)) want.push_back(Drawn{g.row, g.col, std::move(cell)});
        }
        if (cursor_ && shown(cursor_->epoch)) cursor = std::pair{cursor_->row, cursor_->col};
    }
    return sync(picture, std::move(want), cursor);
}

std::string Predictor::put_back(tty::Screen& picture) { return sync(picture, {}, std::nullopt); }

std::string Predictor::sync(tty::Screen& picture, std::vector<Drawn> want, std::optional<std::pair<int, int>> cursor) {
    if (want.empty() && !cursor && drawn_.empty() && !cursor_drawn_) return {};
    std::string out;
    std::string pen;
    std::pair<int, int> at{-1, -1};
    auto put = [&](int row, int col, const tty::Cell& cell) {
        if (at != std::pair{row, col}) out += cup(row, col);
        if (cell.pen != pen) out += pen = cell.pen;
        out += cell.text;
        at = {row, col + 1};
    };
    auto find = [](const std::vector<Drawn>& in, int row, int col) -> const Drawn* {
        for (const Drawn& d : in)
            if (d.row == row && d.col == col) return &d;
        return nullptr;
    };
    for (const Drawn& d : drawn_)
        if (!find(want, d.row, d.col)) put(d.row, d.col, picture.cell(d.row, d.col));
    for (const Drawn& w : want) {
        const Drawn* d = find(drawn_, w.row, w.col);
        if (!d || d->cell != w.cell) put(w.row, w.col, w.cell);
    }
    // The program's own pen and cursor again, for what it writes next.
    if (!pen.empty()) out += picture.pen();
    const std::pair<int, int> real = picture.cursor();
    const std::pair<int, int> to = cursor.value_or(real);
    if (!out.empty() || cursor_drawn_ || to != real) out += cup(to.first, to.second);
    drawn_ = std::move(want);
    cursor_drawn_ = to != real;
    return out;
}

}  // namespace morv::view
