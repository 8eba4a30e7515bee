#include "morv/view/detach_key.h"

namespace morv::view {

std::optional<unsigned char> parse_detach_key(std::string_view key) {
    if (key.size() == 1) return static_cast<unsigned char>(key[0]);
    if (key.size() == 2 && key[0] == '^') {
        char c = key[1];
        if (c == '?') return 0x7f;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c >= '@' && c <= '_') return static_cast<unsigned char>(c - '@');
    }
    return std::nullopt;
}


}  // namespace morv::view
