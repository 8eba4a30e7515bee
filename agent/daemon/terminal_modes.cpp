#include "agent/daemon/terminal_modes.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace morv {

namespace {

constexpr char kEsc = 0x1b;

// The next number of a parameter list such as "?1049;1000", from at; moves
// at past it and its separator. A missing number reads as 0.
int next_param(std::string_view params, std::size_t& at) {
    int v = 0;
    while (at < params.size() && params[at] >= '0' && params[at] <= '9') {
        if (v < 100000) v = v * 10 + (params[at] - '0');
        ++at;
    }
    if (at < params.size() && (params[at] == ';' || params[at] == ':')) ++at;
    return v;
}

}  // namespace

void TerminalModes::feed(std::span<const char> bytes) noexcept {
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
        switch (state_) {
            case State::Ground: {
                // Nearly everything is text: only an escape starts a sequence.
                const void* esc = std::memchr(p, kEsc, static_cast<std::size_t>(end - p));
                if (!esc) return;
                p = static_cast<const char*>(esc) + 1;
                state_ = State::Esc;
                break;
            }
            case State::Esc: {
                char c = *p++;
                if (c == '[') {
                    state_ = State::Csi;
                    param_len_ = 0;
                    params_overflow_ = false;
                } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                    state_ = State::String;
                } else if (c >= 0x20 && c <= 0x2f) {
                    state_ = State::EscIntermediate;
                } else if (c != kEsc) {
                    on_esc(c);
                    state_ = State::Ground;
                }
                break;
            }
            case State::EscIntermediate: {
                char c = *p++;
                if (c == kEsc)
                    state_ = State::Esc;
                else if (c < 0x20 || c > 0x2f)
                    state_ = State::Ground;
                break;
            }
            case State::Csi: {
                char c = *p++;
                if (c >= 0x40 && c <= 0x7e) {
                    if (!params_overflow_) {
                        // The final byte is kept behind the parameters.
                        params_[param_len_++] = c;
                        on_csi();
                    }
                    state_ = State::Ground;
                } else if (c >= 0x20 && c <= 0x3f) {
                    if (param_len_ + 1 < kMostParams)
                        params_[param_len_++] = c;
                    else
                        params_overflow_ = true;
                } else if (c == kEsc) {
                    state_ = State::Esc;
                } else if (c == 0x18 || c == 0x1a) {
                    state_ = State::Ground;  // CAN and SUB cancel the sequence
                }
                // Any other control acts on its own and the sequence goes on.
                break;
            }
            case State::String: {
                while (p < end && *p != '\a' && *p != kEsc) ++p;
                if (p == end) return;
                state_ = *p++ == '\a' ? State::Ground : State::StringEsc;
                break;
            }
            case State::StringEsc: {
                // ESC \ ends the string; an escape followed by anything else
                // starts a sequence of its own.
                if (*p == '\\') {
                    ++p;
                    state_ = State::Ground;
                } else {
                    state_ = State::Esc;
                }
                break;
            }
        }
    }
}

void TerminalModes::on_esc(char final) noexcept {
    if (final == '=') keypad_ = true;
    if (final == '>') keypad_ = false;
    if (final == 'c') reset();
}

void TerminalModes::on_csi() noexcept {
    const char final = params_[param_len_ - 1];
    const std::string_view params(params_, param_len_ - 1);
    const char lead = params.empty() ? 0 : params.front();
    if (lead == '?' && (final == 'h' || final == 'l')) {
        for (std::size_t at = 1; at < params.size();) set_private(next_param(params, at), final == 'h');
    } else if (final == 'r' && (lead == 0 || (lead >= '0' && lead <= ';'))) {
        // No numbers, or a top of at most 1 with no bottom: the whole screen.
        std::size_t at = 0;
        int top = next_param(params, at), bottom = next_param(params, at);
        if (top <= 1 && bottom == 0)
            region_.clear();
        else
            region_.assign(params);
    } else if (final == 'q' && params.ends_with(' ')) {
        std::size_t at = 0;
        if (next_param(params, at) == 0)
            cursor_shape_.clear();
        else
            cursor_shape_.assign(params);
    } else if (final == 'm' && lead == '>') {
        std::size_t at = 1;
        if (next_param(params, at) == 4) {
            if (at < params.size() && next_param(params, at) != 0)
                modify_keys_.assign(params);
            else
                modify_keys_.clear();
        }
    } else if (final == 'p' && params == "!") {
        // A soft reset: the settings it names go back to their power-on state.
        for (int m : {1, 6, 7, 25})
            for (Mode& mode : modes_)
                if (mode.number == m) mode.on = mode.fresh;
        keypad_ = false;
        region_.clear();
    }
}

void TerminalModes::set_private(int number, bool on) noexcept {
    for (Mode& m : modes_)
        if (m.number == number) m.on = on;
}

void TerminalModes::reset() noexcept {
    modes_ = kFresh;
    keypad_ = false;
    region_.clear();
    cursor_shape_.clear();
    modify_keys_.clear();
}

void TerminalModes::describe(FixedText<512>& out) const noexcept {
    char buf[512];
    std::size_t n = 0;
    auto put = [&](std::string_view s) {
        if (n + s.size() >= sizeof buf) return;
        std::memcpy(buf + n, s.data(), s.size());
        n += s.size();
    };
    auto put_mode = [&](const Mode& m) {
        char text[16];
        int len = std::snprintf(text, sizeof text, "\x1b[?%u%c", static_cast<unsigned>(m.number), m.on ? 'h' : 'l');
        if (len > 0) put(std::string_view(text, static_cast<std::size_t>(len)));
    };
    // The one alternate screen in force; the others only say the same.
    for (const Mode& m : modes_) {
        if ((m.number == 1049 || m.number == 1047 || m.number == 47) && m.on) {
            put_mode(m);
            break;
        }
    }
    for (const Mode& m : modes_)
        if (m.number != 1049 && m.number != 1047 && m.number != 47 && m.on != m.fresh) put_mode(m);
    if (keypad_) put("\x1b=");
    auto put_csi = [&](const auto& params, char final) {
        if (params.empty()) return;
        put("\x1b[");
        put(params.view());
        put(std::string_view(&final, 1));
    };
    put_csi(region_, 'r');
    put_csi(cursor_shape_, 'q');
    put_csi(modify_keys_, 'm');
    out.assign(std::string_view(buf, n));
}

}  // namespace morv
