#include "morv/view/typing_echo.h"

#include <algorithm>
#include <utility>

#include "common/base/clock.h"

namespace morv::view {

TypingEcho::TypingEcho(PredictMode mode, SessionView& view, tty::Screen& picture, std::function<void()> ping)
    : mode_(mode), predictor_(mode), view_(view), picture_(picture), ping_(std::move(ping)) {
    judge_ = view_.timers().add("a guessed echo to judge", [this] {
        predictor_.judge(picture_, now_ms());
        draw();
    });
    measure_ = view_.timers().add("the round trip measured", [this] { measure(); });
}

void TypingEcho::linked(bool direct) {
    predictor_.set_mode(mode_ == PredictMode::Adaptive && direct ? PredictMode::Never : mode_);
    linked_ = true;
    ping_at_.reset();
    if (mode_ != PredictMode::Never && !direct)
        measure();
    else
        view_.timers().cancel(measure_);
}

void TypingEcho::measure() {
    // One ping at a time: an answer is then the answer to it.
    if (linked_ && !ping_at_) {
        ping_at_ = now_ms();
        ping_();
    }
    view_.timers().after(measure_, kMeasureMs);
}

void TypingEcho::answered() {
    if (!ping_at_) return;
    predictor_.round_trip(now_ms() - *ping_at_);
    ping_at_.reset();
}

void TypingEcho::typed(std::string_view keys, std::uint64_t input_end) {
    unguessed_ += keys;
    unguessed_end_ = input_end;
}

void TypingEcho::before_output() { view_.show(predictor_.put_back(picture_)); }

void TypingEcho::after_output(std::optional<std::uint64_t> in) {
    // What is drawn must be judged before the terminal gets the output, so
    // that a confirmed guess turns into it in the same write.
    if (predictor_.drawn()) return predictor_.output(picture_, now_ms(), in);
    unjudged_ = true;
    if (in) unjudged_in_ = std::max(unjudged_in_.value_or(0), *in);
}

void TypingEcho::after_round() {
    if (!unjudged_) return;
    unjudged_ = false;
    predictor_.output(picture_, now_ms(), std::exchange(unjudged_in_, std::nullopt));
    draw();
}

void TypingEcho::draw() {
    if (!unguessed_.empty()) {
        predictor_.typed(picture_, unguessed_, unguessed_end_, now_ms());
        unguessed_.clear();
    }
    view_.show(predictor_.draw(picture_));
    if (auto at = predictor_.deadline())
        view_.timers().at(judge_, *at);
    else
        view_.timers().cancel(judge_);
}

std::string TypingEcho::forget() {
    unjudged_ = false;
    unjudged_in_.reset();
    unguessed_.clear();
    std::string out = predictor_.put_back(picture_);
    predictor_.forget();
    view_.timers().cancel(judge_);
    return out;
}

}  // namespace morv::view
