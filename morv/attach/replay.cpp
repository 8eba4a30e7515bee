#include "morv/attach/replay.h"

#include <algorithm>

namespace morv::attach {

namespace {

// Without a record of how far this user got, the history written on a fresh
// attach is read from no further back than this; the lines the default
// keeps take far less.
constexpr std::uint64_t kUnseenTail = 4 << 20;
// A fresh attach reads only the end of the log, with the modes the rest left
// on: enough for a few full redraws of the screen in colour, and for each
// line of history asked for, room for a line of this many screen widths.
constexpr std::uint64_t kLeastTail = 64 << 10;
constexpr std::uint64_t kTailBytesPerCell = 32;
constexpr std::uint64_t kTailWidthsPerLine = 4;

std::uint64_t unum(const link::Frame& f, std::string_view key) {
    const std::int64_t v = f.num(key);
    return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace

std::uint64_t Replay::tail(int rows, int cols) const {
    const std::uint64_t r = rows > 0 ? static_cast<std::uint64_t>(rows) : 24;
    const std::uint64_t c = cols > 0 ? static_cast<std::uint64_t>(cols) : 80;
    const std::uint64_t tail = std::max(kLeastTail, r * c * kTailBytesPerCell);
    const auto lines = std::min<std::uint64_t>(this->lines(), std::uint64_t{1} << 32);
    return tail + lines * c * kTailWidthsPerLine;
}

void Replay::begin(const link::Frame& reply, tty::Screen& picture) {
    running_ = true;
    from_ = unum(reply, "from");
    base_ = unum(reply, "base");
    end_ = unum(reply, "size");
    // Only the end of the log comes: the picture first takes the modes the
    // output before it left on.
    if (const link::Json* modes = reply.get("modes"); modes && modes->is_string()) {
        tail_only_ = true;
        picture.feed(modes->get_ref<const std::string&>());
    }
    plan_history(reply);
}

// Where the history starts: where this user's terminal left the session,
// else a tail of the log; all of the log for a number of lines asked for.
void Replay::plan_history(const link::Frame& reply) {
    if (lines() == 0) return;
    std::uint64_t from = from_;
    // A checkpoint is a picture of a screen, not lines.
    if (reply.num("ckLen") > 0 && from_ == base_) from += unum(reply, "ckLen");
    history_wanted_ = true;
    history_from_ = from;
    // The end of the log may start inside a line, whose start is not read.
    history_cut_ = tail_only_ && from_ > base_;
    if (lines_) return;
    if (auto seen = cache_.load(key_)) {
        // Past the end, the offset is of another session of that name, and
        // all this one holds is new; before the oldest byte read, all is new too.
        if (seen->offset >= from && seen->offset <= end_) {
            history_from_ = seen->offset;
            history_alternate_ = seen->alternate;
            history_cut_ = false;
        }
    } else if (end_ > from + kUnseenTail) {
        history_from_ = end_ - kUnseenTail;
        history_cut_ = true;
    }
}

// Into the picture and, from history_from_ on, into the history's text.
void Replay::feed(std::string_view bytes, std::uint64_t at, tty::Screen& picture) {
    if (history_wanted_ && !history_text_ && at + bytes.size() > history_from_) {
        auto lead = static_cast<std::size_t>(history_from_ > at ? history_from_ - at : 0);
        picture.feed(bytes.substr(0, lead));
        // Where the text starts in the middle of the log, the picture knows
        // whether a full-screen program had the terminal there.
        bool alternate = history_cut_ ? picture.alternate() : history_alternate_;
        history_text_.emplace(at + lead, alternate);
        // Where this terminal left the session, the output goes on with the
        // line the cursor was on. (From a cut, that line's start is not read.)
        if (!history_cut_ && !alternate) history_text_->continue_line(picture.text_before_cursor());
        bytes.remove_prefix(lead);
    }
    picture.feed(bytes);
    if (!history_text_) return;
    history_text_->feed(bytes);
    history_text_->take_marks();
    for (read::TextLine& l : history_text_->take_lines()) history_.push_back(std::move(l));
    // Only the last lines can be written; a screenful more tells which of
    // them the screen shows.
    std::size_t keep = lines() + static_cast<std::size_t>(picture.rows());
    if (history_.size() > 2 * keep) history_.erase(history_.begin(), history_.end() - static_cast<std::ptrdiff_t>(keep));
}

std::string Replay::finish(tty::Screen& picture, int window_rows) {
    running_ = false;
    history_wanted_ = false;
    if (!history_text_) return {};
    for (read::TextLine& l : history_text_->take_lines()) history_.push_back(std::move(l));
    if (history_cut_ && !history_.empty() && history_.front().offset == history_from_) history_.erase(history_.begin());
    const std::size_t below = read::unfinished_row(history_text_->current(), picture.cursor().first, picture.cols());
    auto kept = read::history_above(std::move(history_), picture.text(), picture.cols(), lines(), below);
    history_text_.reset();
    history_.clear();
    return read::history_bytes(kept, window_rows);
}

}  // namespace morv::attach
