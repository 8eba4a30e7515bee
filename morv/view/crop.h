// A window whose size is not the session's. The program draws for the
// session's terminal, so its output, passed through, would land in the wrong
// places here; instead morv draws the window itself from the picture: the
// part of the session's screen that fits and holds the cursor, or, in a
// bigger window, all of it at the top left with the rest blank. Only the rows
// that changed since the last drawing are sent again, and the modes the
// program turns on (mouse, keys, the alternate screen) still reach the
// user's terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/tty/screen.h"
#include "morv/view/session_view.h"

namespace morv::view {

// The session's cell shown in the window's top-left corner.
struct CropOffset {
    int top = 0;
    int left = 0;
    bool operator==(const CropOffset&) const = default;
};

// Which part of a screen of screen_rows x screen_cols a window of rows x cols
// shows. Where the window is smaller, the part holds the cursor: from the
// top left while the cursor is within reach of it; else across, centred on
// the cursor (or at the far edge), and down, with the cursor on the bottom
// row (or at the far edge). A hidden cursor shows the top left.
CropOffset crop_offset(int screen_rows, int screen_cols, int rows, int cols, std::pair<int, int> cursor,
                       bool cursor_visible);

class Crop {
public:
    // shown: the modes the user's terminal has when the crop starts.
    explicit Crop(const tty::ModeTracker& shown) : shown_(shown) {}

    // What brings a window of rows x cols up to date with the picture: the
    // program's mode changes, the rows that differ from what the window
    // shows, the cursor. Empty when nothing changed.
    std::string draw(tty::Screen& picture, int rows, int cols);
    // What the window shows is not known any more (what was queued for it
    // was dropped): the next draw sends everything.
    void forget() { drawn_.clear(); }
    // Something else was written over a row of the window (a notice): the
    // next drawing draws it again.
    void cover_row(int row) {
        if (row >= 0 && row < static_cast<int>(drawn_.size())) drawn_[static_cast<std::size_t>(row)].assign(1, '\0');
    }
    // What hands a window of the picture's own size back to the program's
    // output: its modes, its scroll region, and the whole screen.
    std::string leave(tty::Screen& picture);

    CropOffset offset() const { return offset_; }
    // Typed keys with the mouse reports in them (the SGR form and the
    // classic one) moved from the window's cells to the session's.
    std::string to_session(std::string_view keys) const;

private:
    std::string change_modes(tty::Screen& picture);

    tty::ModeTracker shown_;               // the modes the user's terminal has
    std::vector<std::string> drawn_;  // what each row of the window shows; empty: unknown
    int rows_ = 0, cols_ = 0;         // the window drawn_ was drawn for
    CropOffset offset_;
    std::pair<int, int> cursor_{-1, -1};  // where the window's cursor was left
    bool cursor_shown_ = false;
};

// A shown session's window while its size may not be the session's: the
// picture keeps the session's size as the agent last told it, and while the
// window's differs, the window is drawn from the picture (a Crop) instead of
// passing the stream through, at most one drawing a frame.
class CroppedWindow {
public:
    // window: the window's rows and columns as they are now.
    CroppedWindow(tty::Screen& picture, SessionView& view, std::function<std::pair<int, int>()> window);

    // The session's terminal size as the agent says it; 0 by 0 (the terminal
    // is gone) leaves the screen as it was. told: a state frame said it (an
    // older agent's do not, and the window's size is then the session's).
    void session_size(std::int64_t rows, std::int64_t cols);
    void sizes_told() { told_ = true; }
    // A resize this window sent: the session has its size now, for an agent
    // that does not say so.
    void resized(int rows, int cols);
    // The picture takes the session's size, where it is known, else the window's.
    void fit_picture();
    // The window's size is not the picture's.
    bool differs() const;

    bool active() const { return crop_.has_value(); }
    Crop& crop() { return *crop_; }
    const Crop& crop() const { return *crop_; }
    // Starts drawing the window (with_modes: the terminal still has the
    // user's own modes), once what is queued for the terminal has gone.
    void start(bool with_modes);
    // Hands the window back to the stream, drawn whole once.
    void leave();
    // Output for the window: into the picture, drawn at the next frame.
    void output(std::string_view bytes);
    void changed() { dirty_ = true; }
    // After the terminal's screen was covered or its queue dropped.
    void redraw_whole();
    // Each round: a drawing when one is due and the terminal has taken the last.
    void after_round();
    // The last drawing, on the way out.
    void finish() {
        if (crop_ && dirty_) draw();
    }

private:
    void draw();

    tty::Screen& picture_;
    SessionView& view_;
    std::function<std::pair<int, int>()> window_;
    int session_rows_ = 0, session_cols_ = 0;  // 0 until the agent says
    bool told_ = false;                        // its state frames say the size
    std::optional<Crop> crop_;                 // while morv draws the window itself
    bool dirty_ = false;                       // the picture changed since the window was drawn
    std::uint64_t drawn_at_ = 0;
    Timers::Id next_drawing_;                  // the next drawing of the window is due
};

}  // namespace morv::view
