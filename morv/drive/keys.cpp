#include "morv/drive/keys.h"

#include <array>
#include <optional>

namespace morv::drive {
namespace {

struct NamedKey {
    std::string_view name;
    std::string_view normal;       // with normal cursor keys
    std::string_view application;  // with application cursor keys; empty: same as normal
};

// As an xterm sends them; Home and End follow the cursor-key mode there too.
constexpr std::array<NamedKey, 25> kNamedKeys{{
    {"Enter", "\r", ""},
    {"Tab", "\t", ""},
    {"Escape", "\x1b", ""},
    {"Space", " ", ""},
    {"BSpace", "\x7f", ""},
    {"Up", "\x1b[A", "\x1bOA"},
    {"Down", "\x1b[B", "\x1bOB"},
    {"Right", "\x1b[C", "\x1bOC"},
    {"Left", "\x1b[D", "\x1bOD"},
    {"Home", "\x1b[H", "\x1bOH"},
    {"End", "\x1b[F", "\x1bOF"},
    {"PageUp", "\x1b[5~", ""},
    {"PageDown", "\x1b[6~", ""},
    {"F1", "\x1bOP", ""},
    {"F2", "\x1bOQ", ""},
    {"F3", "\x1bOR", ""},
    {"F4", "\x1bOS", ""},
    {"F5", "\x1b[15~", ""},
    {"F6", "\x1b[17~", ""},
    {"F7", "\x1b[18~", ""},
    {"F8", "\x1b[19~", ""},
    {"F9", "\x1b[20~", ""},
    {"F10", "\x1b[21~", ""},
    {"F11", "\x1b[23~", ""},
    {"F12", "\x1b[24~", ""},
}};

std::optional<std::string> plain_key(std::string_view name, CursorKeys mode) {
    for (const NamedKey& k : kNamedKeys) {
        if (k.name != name) continue;
        if (mode == CursorKeys::application && !k.application.empty()) return std::string(k.application);
        return std::string(k.normal);
    }
    // A printable character stands for the key that types it.
    if (name.size() == 1 && name[0] >= 0x20 && name[0] < 0x7f) return std::string(name);
    return std::nullopt;
}

// The control code of a character, as a terminal's Ctrl key makes it.
std::optional<char> control_of(std::string_view name) {
    if (name == "Space") return '\0';
    if (name.size() != 1) return std::nullopt;
    char c = name[0];
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    if (c >= '@' && c <= '_') return static_cast<char>(c - '@');  // C-@ C-A..C-Z C-[ C-\ C-] C-^ C-_
    if (c == '?') return '\x7f';
    return std::nullopt;
}

std::optional<std::string> one_key(std::string_view word, CursorKeys mode) {
    bool meta = false, control = false;
    // "C-" and "M-" in either order; the rest must still name a key ("M--" is meta and "-").
    while (word.size() > 2 && word[1] == '-' && (word[0] == 'C' || word[0] == 'M')) {
        bool& flag = word[0] == 'C' ? control : meta;
        if (flag) return std::nullopt;
        flag = true;
        word.remove_prefix(2);
    }
    std::string bytes;
    if (control) {
        std::optional<char> c = control_of(word);
        if (!c) return std::nullopt;
        bytes.assign(1, *c);
    } else {
        std::optional<std::string> k = plain_key(word, mode);
        if (!k) return std::nullopt;
        bytes = std::move(*k);
    }
    if (meta) bytes.insert(0, 1, '\x1b');
    return bytes;
}

}  // namespace

KeyBytes key_bytes(std::span<const std::string> words, CursorKeys mode) {
    KeyBytes out;
    for (const std::string& w : words) {
        std::optional<std::string> k = one_key(w, mode);
        if (!k) return KeyBytes{{}, w.empty() ? std::string("\"\"") : w};
        out.bytes += *k;
    }
    return out;
}

std::string_view key_names() {
    return "Enter Tab Escape Space BSpace Up Down Left Right Home End PageUp PageDown F1-F12 C-x M-x";
}

}  // namespace morv::drive
