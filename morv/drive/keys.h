// Key names as `morv send --keys` takes them, and the bytes a terminal sends
// for each: what a program reading its terminal sees when that key is pressed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace morv::drive {

// The cursor-key mode the program has asked for: a full-screen program that
// turned on application cursor keys expects ESC O A for Up, a shell ESC [ A.
enum class CursorKeys { normal, application };

struct KeyBytes {
    std::string bytes;  // what to type, when every name was known
    std::string bad;    // the first word that names no key; empty when all did
    bool ok() const { return bad.empty(); }
};

// The bytes of the keys named by words, in order. A single character names
// itself; "C-" and "M-" prefixes add control and meta (ESC first) and may be
// combined ("C-M-x"). On an unknown word nothing is returned but its name, so
// that a caller sends all of the keys or none.
KeyBytes key_bytes(std::span<const std::string> words, CursorKeys mode);

// The list of plain names, for the help text and the completion.
std::string_view key_names();

}  // namespace morv::drive
