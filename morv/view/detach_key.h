// The key that takes a shown session off this terminal: pressed, it
// detaches at once. To type it into the session instead, press Ctrl-V
// first, as the terminal's own literal-next key: Ctrl-V then the detach key
// sends the detach key alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace morv::view {

constexpr unsigned char kDefaultDetachKey = 0x1c;  // Ctrl-\ .
constexpr char kLiteralNext = 0x16;                // Ctrl-V
// A Ctrl-V that nothing follows reaches the program after this time.
constexpr std::uint64_t kLiteralNextMs = 500;

// Parses "^\\", "^a", "^?" or a single character.
std::optional<unsigned char> parse_detach_key(std::string_view key);

// Reads typed keys for the detach key. A Ctrl-V is held back until the next
// key shows what it was for: the detach key is then sent alone, anything
// else goes out behind the Ctrl-V at once; a Ctrl-V left alone is let go by
// its owner's timer (release). With Ctrl-V as the detach key itself there
// is no literal-next.
class DetachKey {
public:
    explicit DetachKey(unsigned char key) : key_(static_cast<char>(key)) {}

    char key() const { return key_; }
    // A Ctrl-V is held back, waiting for the next key.
    bool pressed() const { return held_; }
    void forget() { held_ = false; }
    // The held Ctrl-V goes to the program after all.
    template <typename Pass>
    void release(Pass&& pass) {
        if (held_) pass(std::string_view(&kLiteralNext, 1));
        held_ = false;
    }

    // Passes on every typed byte meant for the program, in order, through
    // pass(std::string_view); true when the keys mean detach, and then the
    // keys after the detach key are dropped.
    template <typename Pass>
    bool feed(std::string_view keys, Pass&& pass);

private:
    char key_;
    bool held_ = false;
};

template <typename Pass>
bool DetachKey::feed(std::string_view keys, Pass&& pass) {
    const bool literal_next = key_ != kLiteralNext;
    while (!keys.empty()) {
        if (held_) {
            held_ = false;
            if (keys.front() == key_) {
                pass(keys.substr(0, 1));
                keys.remove_prefix(1);
                continue;
            }
            pass(std::string_view(&kLiteralNext, 1));
        }
        std::size_t k = 0;
        while (k < keys.size() && keys[k] != key_ && !(literal_next && keys[k] == kLiteralNext)) ++k;
        if (k > 0) pass(keys.substr(0, k));
        if (k == keys.size()) return false;
        if (keys[k] == key_) return true;
        held_ = true;
        keys.remove_prefix(k + 1);
    }
    return false;
}

}  // namespace morv::view
