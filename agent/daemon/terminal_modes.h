// The modes a terminal keeps from what a program wrote to it long ago: the
// alternate screen, mouse and focus reports, bracketed paste, application
// keys, cursor visibility, the scroll region. A client that is sent only the
// end of a long log learns them from here, as if it had read all of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base/text.h"

namespace morv {

class TerminalModes {
public:
    // Follows the output, in pieces cut anywhere.
    void feed(std::span<const char> bytes) noexcept;

    // The escape sequences that put a terminal in its power-on state into
    // these modes: empty when nothing differs from that state. The alternate
    // screen comes first, so that what follows applies to it.
    void describe(FixedText<512>& out) const noexcept;

private:
    // Reads one complete control sequence.
    void on_csi() noexcept;
    void on_esc(char final) noexcept;
    void reset() noexcept;
    void set_private(int number, bool on) noexcept;

    struct Mode {
        std::uint16_t number;
        bool fresh;  // a terminal's power-on setting
        bool on;
    };
    static constexpr std::array<Mode, 18> kFresh = {{
        {1, false, false},    {5, false, false},    {6, false, false},    {7, true, true},
        {25, true, true},     {1049, false, false}, {1047, false, false}, {47, false, false},
        {1000, false, false}, {1001, false, false}, {1002, false, false}, {1003, false, false},
        {1004, false, false}, {1005, false, false}, {1006, false, false}, {1015, false, false},
        {1016, false, false}, {2004, false, false},
    }};
    std::array<Mode, 18> modes_ = kFresh;
    bool keypad_ = false;  // ESC = (application keypad) rather than ESC >

    // Sequences kept as the program last wrote them (their parameter and
    // intermediate bytes), empty while the setting is the power-on one.
    static constexpr std::size_t kMostParams = 32;
    FixedText<kMostParams + 1> region_;        // CSI top ; bottom r
    FixedText<kMostParams + 1> cursor_shape_;  // CSI n SP q
    FixedText<kMostParams + 1> modify_keys_;   // CSI > 4 ; n m

    // Where in a sequence the last piece ended.
    enum class State : std::uint8_t { Ground, Esc, EscIntermediate, Csi, String, StringEsc };
    State state_ = State::Ground;
    char params_[kMostParams] = {};
    std::size_t param_len_ = 0;
    bool params_overflow_ = false;  // too long to be one this reads: ignored
};

}  // namespace morv
