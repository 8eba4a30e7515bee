// Fixed-capacity NUL-terminated text. Every bounded text of the agent lives in
// one of these so that the cut happens exactly at the byte limit the protocol
// gives, and never by accident somewhere else.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace morv {

template <std::size_t N>
class FixedText {
    static_assert(N >= 1, "room for the NUL is required");

public:
    // Bytes including the terminating NUL; the text itself holds at most N - 1.
    static constexpr std::size_t kCapacity = N;

    FixedText() noexcept { buf_[0] = '\0'; }
    explicit FixedText(std::string_view s) noexcept { assign(s); }

    // Copies s, cut to N - 1 bytes. A NUL inside s ends the text there, as it
    // would for any C reader of the buffer.
    void assign(std::string_view s) noexcept {
        std::size_t n = s.size() < N - 1 ? s.size() : N - 1;
        if (n == 0) {
            clear();
            return;
        }
        const void* nul = std::memchr(s.data(), '\0', n);
        if (nul) n = static_cast<std::size_t>(static_cast<const char*>(nul) - s.data());
        std::memcpy(buf_, s.data(), n);
        buf_[n] = '\0';
        len_ = n;
    }

    // Bounded formatting: a longer result is cut to N - 1 bytes.
    void format(const char* fmt, ...) noexcept __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vformat(fmt, ap);
        va_end(ap);
    }
    void vformat(const char* fmt, va_list ap) noexcept __attribute__((format(printf, 2, 0))) {
        int r = std::vsnprintf(buf_, N, fmt, ap);
        if (r < 0) {
            buf_[0] = '\0';
            len_ = 0;
        } else {
            len_ = static_cast<std::size_t>(r) < N ? static_cast<std::size_t>(r) : N - 1;
        }
    }

    void clear() noexcept {
        buf_[0] = '\0';
        len_ = 0;
    }

    // For callers that fill the buffer themselves (readlink, read): write at
    // most N - 1 bytes into raw(), then commit the length.
    char* raw() noexcept { return buf_; }
    void commit(std::size_t n) noexcept {
        len_ = n < N - 1 ? n : N - 1;
        buf_[len_] = '\0';
    }

    const char* c_str() const noexcept { return buf_; }
    std::string_view view() const noexcept { return {buf_, len_}; }
    std::size_t size() const noexcept { return len_; }
    bool empty() const noexcept { return len_ == 0; }

    friend bool operator==(const FixedText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    char buf_[N];
    std::size_t len_ = 0;
};

}  // namespace morv
