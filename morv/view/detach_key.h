// The key that takes a shown session off this terminal: pressed once it
// detaches, pressed twice in a row it is typed into the session itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morv::cli {

constexpr unsigned char kDefaultDetachKey = 0x1c;  // Ctrl-\ .
// The detach key pressed again within this time is sent to the program.
constexpr std::uint64_t kDoubleKeyMs = 500;

// Parses "^\\", "^a", "^?" or a single character.
std::optional<unsigned char> parse_detach_key(std::string_view key);

// Reads typed keys for the detach key. A single press is held back until the
// next key shows what it was: the same key again sends it once, anything
// else (or kDoubleKeyMs of nothing, which the owner times) means detach.
class DetachKey {
public:
    explicit DetachKey(unsigned char key) : key_(static_cast<char>(key)) {}

    char key() const { return key_; }
    // A single press is waiting for what comes next.
    bool pressed() const { return pressed_; }
    void forget() { pressed_ = false; }

    // Passes on every typed byte meant for the program, in order, through
    // pass(std::string_view); true when the keys mean detach, and then the
    // keys after the press are dropped.
    template <typename Pass>
    bool feed(std::string_view keys, Pass&& pass);

private:
    char key_;
    bool pressed_ = false;
};

template <typename Pass>
bool DetachKey::feed(std::string_view keys, Pass&& pass) {
    while (!keys.empty()) {
        if (pressed_) {
            pressed_ = false;
            if (keys.front() != key_) return true;
            pass(keys.substr(0, 1));
            keys.remove_prefix(1);
            continue;
        }
        auto k = keys.find(key_);
        std::size_t typed = k == std::string_view::npos ? keys.size() : k;
        if (typed > 0) pass(keys.substr(0, typed));
        if (k == std::string_view::npos) return false;
        pressed_ = true;
        keys.remove_prefix(k + 1);
    }
    return false;
}

}  // namespace morv::cli
