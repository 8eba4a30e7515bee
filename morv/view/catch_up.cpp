#include "morv/view/catch_up.h"

#include <algorithm>

#include "common/base/clock.h"

namespace morv::view {

namespace {

// A frame is drawn as soon as the output slows to what the terminal could
// take as it comes (a round of the loop brings at most a screenful) or stops
// for kSettleMs, and every kFrameMs while it floods on. The catch-up ends
// once no more than that has come for kQuietMs.
constexpr std::uint64_t kSettleMs = 1;
constexpr std::uint64_t kFrameMs = 20;
constexpr std::uint64_t kQuietMs = 50;

}  // namespace

std::string over_bottom_row(int rows, std::string_view line) {
    std::string out = "\x1b" "7\x1b[" + std::to_string(rows) + ";1H\x1b[0;7m";
    out += line;
    return out + "\x1b[0m\x1b[K\x1b" "8";
}

CatchUp::CatchUp(tty::Screen& picture, SessionView& view, std::function<std::uint64_t()> position,
                 std::function<std::string(std::uint64_t, std::uint64_t)> missed_line)
    : picture_(picture), view_(view), position_(std::move(position)), missed_line_(std::move(missed_line)) {
    frame_ = view_.timers().add("next frame of a catch-up", [this] {
        if (active_) round();
    });
    quiet_ = view_.timers().add("catch-up quiet", [this] {
        if (active_) end();
    });
}

void CatchUp::jump(std::uint64_t at, std::size_t n, const std::function<std::string()>& put_back) {
    // The first byte the terminal does not get: the oldest one still waiting
    // for it, or else the output coming in now.
    const std::optional<std::uint64_t> waiting = view_.drop_screen();
    if (!waiting && n == 0) return;
    const std::uint64_t first = waiting ? std::min(*waiting, at) : at;
    const std::string line = missed_line_(first, at + n - first);
    // What was dropped may end inside an escape sequence or a string: CAN
    // ends it on every terminal of this family. It may also have changed the
    // program's modes, which the terminal then never heard of.
    std::string out = "\x18\x1b[0m" + put_back() + picture_.settle_modes();
    if (picture_.alternate()) {
        // A full-screen program: its screen, with the line over its bottom
        // row until the program draws there again.
        out += picture_.paint(true);
        out += over_bottom_row(picture_.rows(), line);
    } else {
        // The line stays in the terminal's own history where the gap is: the
        // rows below it scroll it up there before the screen is drawn.
        out += "\r\n" + line + "\r\n" + std::string(static_cast<std::size_t>(picture_.rows()), '\n');
        out += picture_.paint(true);
    }
    view_.show(out);
}

void CatchUp::start(const std::function<std::string()>& put_back) {
    const std::optional<std::uint64_t> waiting = view_.drop_screen();
    const std::uint64_t pos = position_();
    active_ = true;
    held_from_ = waiting ? std::min(*waiting, pos) : pos;
    // What was dropped may end inside an escape sequence or a string: CAN
    // ends it on every terminal of this family. The rows it left on the
    // screen go up into the terminal's history, as its output would have
    // scrolled them, and the picture takes their place. It may also have
    // changed the program's modes, which the terminal then never heard of.
    // (Appended piece by piece: an optimised build's g++ 12 reads
    // "\r" + std::string(...) as an overlapping copy, and -Werror stops it.)
    std::string out = "\x18\x1b[0m";
    out += put_back();
    out += picture_.settle_modes();
    if (!picture_.alternate()) out.append("\r").append(static_cast<std::size_t>(picture_.rows()), '\n');
    out += picture_.paint(true);
    view_.show(out);
    // The next frame may follow at once: what the typing did is on its way.
    frame_at_ = 0;
    frame_wanted_ = false;
    slowing_ = false;
    round_output_ = 0;
    held_at_ = now_ms();
    view_.timers().after(quiet_, kQuietMs);
}

void CatchUp::round() {
    const std::uint64_t now = now_ms();
    if (round_output_ > 0) {
        frame_wanted_ = true;
        held_at_ = now;
        slowing_ = round_output_ <= static_cast<std::size_t>(picture_.rows()) * static_cast<std::size_t>(picture_.cols());
        if (!slowing_) view_.timers().after(quiet_, kQuietMs);
        round_output_ = 0;
    }
    // One frame at a time: the next waits until the terminal has taken the
    // last, so that frames never pile up in front of the newest.
    if (!frame_wanted_ || !view_.screen_idle()) return;
    if (!slowing_ && now < held_at_ + kSettleMs && now < frame_at_ + kFrameMs) {
        // The picture reads what came while the frame waits, not after.
        picture_.flush();
        return view_.timers().at(frame_, std::min(held_at_ + kSettleMs, frame_at_ + kFrameMs));
    }
    // Modes the program changed between frames, both ways.
    view_.show(picture_.settle_modes() + picture_.paint(true));
    frame_at_ = now;
    frame_wanted_ = false;
}

void CatchUp::end() {
    active_ = false;
    view_.timers().cancel(frame_);
    view_.timers().cancel(quiet_);
    const std::uint64_t missed = position_() - held_from_;
    if (missed == 0) {
        if (frame_wanted_) view_.show(picture_.settle_modes() + picture_.paint(true));
        return;
    }
    const std::string line = missed_line_(held_from_, missed);
    std::string out = picture_.settle_modes();
    if (picture_.alternate()) {
        // Over the bottom row of the full-screen program, until it draws there again.
        out += picture_.paint(true);
        out += over_bottom_row(picture_.rows(), line);
    } else {
        // The line goes into the terminal's history where the gap is, right
        // behind the rows the catch-up began with: on a cleared screen it is
        // the top row that the next line feed at the bottom scrolls away.
        out += "\x1b[0m\x1b[H\x1b[2J" + line + "\x1b[" + std::to_string(picture_.rows()) + ";1H\n";
        out += picture_.paint(true);
    }
    view_.show(out);
}

}  // namespace morv::view
