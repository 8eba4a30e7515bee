// Keeping the user's terminal close to a session whose output it takes
// slower than it comes. The session's reader takes everything into the
// picture at once and the terminal gets it at its own pace; one that falls
// kJumpMs behind is jumped to the current screen, behind one line naming
// what it was not shown. Typing into a flood (kTypedJumpMs behind) starts a
// catch-up instead: the stream is held back from the terminal, which is
// drawn from the picture while the output goes on, since what was in flight
// behind the typing would otherwise reach it at its pace, in front of what
// the typing did. When the output stops, the line naming everything the
// terminal was not given goes into its history where the gap is, and the
// stream passes through again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "morv/tty/screen.h"
#include "morv/view/session_view.h"

namespace morv::view {

inline constexpr std::uint64_t kJumpMs = 1000;
inline constexpr std::uint64_t kTypedJumpMs = 100;

// A line in reverse video over the bottom row of a screen of rows rows, the
// cursor left where it was: the screen's own output takes the row back.
std::string over_bottom_row(int rows, std::string_view line);

class CatchUp {
public:
    // position: the stream offset of the next byte the reader takes;
    // missed_line: the line that names missed bytes from offset first.
    CatchUp(tty::Screen& picture, SessionView& view, std::function<std::uint64_t()> position,
            std::function<std::string(std::uint64_t first, std::uint64_t missed)> missed_line);

    // Drops what the terminal has not been shown yet and draws the current
    // screen instead, behind one line that names the bytes it missed (those
    // waiting, and n more from offset at that are in the picture only).
    // put_back: what puts cells drawn over the stream back as the picture
    // has them (after whatever was dropped has been ended).
    void jump(std::uint64_t at, std::size_t n, const std::function<std::string()>& put_back);

    // The catch-up: its start, the output that comes meanwhile (into the
    // picture only), each round (a frame from the picture when one is due),
    // and its end.
    bool active() const { return active_; }
    void start(const std::function<std::string()>& put_back);
    void output(std::size_t n) { round_output_ += n; }
    void round();
    void end();
    // The window changed: the next frame draws it.
    void redraw() { frame_wanted_ = true; }

private:
    tty::Screen& picture_;
    SessionView& view_;
    std::function<std::uint64_t()> position_;
    std::function<std::string(std::uint64_t, std::uint64_t)> missed_line_;
    bool active_ = false;
    std::uint64_t held_from_ = 0;    // the first stream offset the terminal has not been given
    bool frame_wanted_ = false;      // the picture has changed since the last frame
    std::uint64_t frame_at_ = 0;     // when the last frame was drawn
    std::uint64_t held_at_ = 0;      // when output last came
    std::size_t round_output_ = 0;   // output that came in this round
    bool slowing_ = false;           // the last round with output brought at most a screenful
    Timers::Id frame_;               // the next frame is due
    Timers::Id quiet_;               // output has stopped for long enough to end
};

}  // namespace morv::view
