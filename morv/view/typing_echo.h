// Guessed echo in a session shown on this terminal (morv/view/predict.h),
// around the stream the session passes through: the guesses are put back
// before each piece of it and drawn again behind it, their deadline is a
// timer of the view's loop, and the link's round trip is measured by pings
// the session sends for it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "morv/view/predict.h"
#include "morv/view/session_view.h"

namespace morv::view {

class TypingEcho {
public:
    // While guessing may be on, the round trip is measured this often.
    static constexpr std::uint64_t kMeasureMs = 1000;

    // ping: sends one request whose answer the session reports with answered().
    TypingEcho(PredictMode mode, SessionView& view, tty::Screen& picture, std::function<void()> ping);

    // A new link: its round trip is measured afresh. On this host (direct)
    // adaptive guessing stays off: the echo is as quick as a guess.
    void linked(bool direct);
    void answered();
    void line_discipline(bool echo, bool canonical) { predictor_.line_discipline(echo, canonical); }

    // Keys as they went to the program: input_end is the input stream's
    // offset just past them. They are guessed at in draw(), once the link
    // has them: the program's echo never waits for a guess.
    void typed(std::string_view keys, std::uint64_t input_end);
    void acknowledged(std::uint64_t in) { predictor_.acknowledged(in); }
    // Around each piece of the stream passed through to the terminal. While
    // nothing is drawn over it, the guesses are judged only after the
    // round's output has gone to the terminal (after_round), so that an
    // echo never waits for them.
    void before_output();
    void after_output(std::optional<std::uint64_t> in);
    void after_round();
    // Draws the guesses as they stand, before the screen's queue goes out.
    void draw();
    // The terminal is about to be drawn some other way (a jump to the
    // screen, a window drawn by morv, a resize, a lost link, the way out):
    // what puts the cells guessed at back, and every guess forgotten. The
    // caller writes it where the drawing starts.
    std::string forget();

    const Predictor& predictor() const { return predictor_; }

private:
    void measure();

    PredictMode mode_;
    Predictor predictor_;
    SessionView& view_;
    tty::Screen& picture_;
    std::function<void()> ping_;
    bool linked_ = false;
    std::optional<std::uint64_t> ping_at_;  // a ping is out since then
    // Output came that the guesses have not been judged against yet, and
    // the agent's count of the input the program had, as it said last.
    bool unjudged_ = false;
    std::string unguessed_;  // keys typed this round, not guessed at yet
    std::uint64_t unguessed_end_ = 0;
    std::optional<std::uint64_t> unjudged_in_;
    Timers::Id judge_;    // the next guess is due to be judged
    Timers::Id measure_;  // the next ping
};

}  // namespace morv::view
