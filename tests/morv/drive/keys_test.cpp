/*
 * Checks how key_bytes turns a list of key words into the bytes sent to a program. One table holds
 * lists that must be accepted, each tried with normal and with application cursor keys; the other
 * holds lists that must be refused. Success or refusal shows in ok(), and a refusal leaves bytes
 * empty and puts the offending word in bad.
 */
#include "morv/drive/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morv::drive {
namespace {

// The two strings differ only where a row has an arrow, Home or End: "\x1b[" becomes "\x1bO". F1
// and F4 use the "\x1bO" form in both modes.
struct KeyCase {
    std::vector<std::string> words;
    std::string normal;       // with normal cursor keys
    std::string application;  // with application cursor keys
};

TEST(KeyBytes, NamedKeysInBothCursorModes) {
    // Control keeps a letter's low five bits, so c (0x63) and C (0x43) both give 0x03. Meta puts
    // an ESC in front: C-M-x is 0x1b, then 0x18. The NUL rows need std::string(1, '\0'), since a
    // plain "\0" literal would convert to an empty string.
    const std::vector<KeyCase> cases = {
        {{"Enter"}, "\r", "\r"},
        {{"Tab"}, "\t", "\t"},
        {{"Escape"}, "\x1b", "\x1b"},
        {{"Space"}, " ", " "},
        {{"BSpace"}, "\x7f", "\x7f"},
        {{"Up"}, "\x1b[A", "\x1bOA"},
        {{"Down"}, "\x1b[B", "\x1bOB"},
        {{"Right"}, "\x1b[C", "\x1bOC"},
        {{"Left"}, "\x1b[D", "\x1bOD"},
        {{"Home"}, "\x1b[H", "\x1bOH"},
        {{"End"}, "\x1b[F", "\x1bOF"},
        {{"PageUp"}, "\x1b[5~", "\x1b[5~"},
        {{"PageDown"}, "\x1b[6~", "\x1b[6~"},
        {{"F1"}, "\x1bOP", "\x1bOP"},
        {{"F4"}, "\x1bOS", "\x1bOS"},
        {{"F5"}, "\x1b[15~", "\x1b[15~"},
        {{"F10"}, "\x1b[21~", "\x1b[21~"},
        {{"F11"}, "\x1b[23~", "\x1b[23~"},
        {{"F12"}, "\x1b[24~", "\x1b[24~"},
        // Control and meta.
        {{"C-c"}, "\x03", "\x03"},
        {{"C-C"}, "\x03", "\x03"},
        {{"C-a"}, "\x01", "\x01"},
        {{"C-z"}, "\x1a", "\x1a"},
        {{"C-["}, "\x1b", "\x1b"},
        {{"C-\\"}, "\x1c", "\x1c"},
        {{"C-@"}, std::string(1, '\0'), std::string(1, '\0')},
        {{"C-Space"}, std::string(1, '\0'), std::string(1, '\0')},
        {{"C-?"}, "\x7f", "\x7f"},
        {{"M-x"}, "\x1bx", "\x1bx"},
        {{"M-Enter"}, "\x1b\r", "\x1b\r"},
        {{"M-Up"}, "\x1b\x1b[A", "\x1b\x1bOA"},
        {{"C-M-x"}, "\x1b\x18", "\x1b\x18"},
        {{"M-C-x"}, "\x1b\x18", "\x1b\x18"},
        {{"M--"}, "\x1b-", "\x1b-"},
        // A printable character names itself; words are keys in order.
        {{"q"}, "q", "q"},
        {{"-"}, "-", "-"},
        {{"i", "h", "i", "Escape", ":", "w", "q", "Enter"}, "ihi\x1b:wq\r", "ihi\x1b:wq\r"},
        {{"Up", "Up", "Enter"}, "\x1b[A\x1b[A\r", "\x1bOA\x1bOA\r"},
        {{}, "", ""},
    };
    for (const KeyCase& c : cases) {
        // The last row has no words, so words[0] would read past the end.
        std::string shown = c.words.empty() ? "(none)" : c.words[0];
        KeyBytes n = key_bytes(c.words, CursorKeys::normal);
        KeyBytes a = key_bytes(c.words, CursorKeys::application);
        ASSERT_TRUE(n.ok()) << shown << ": " << n.bad;
        ASSERT_TRUE(a.ok()) << shown << ": " << a.bad;
        EXPECT_EQ(n.bytes, c.normal) << shown;
        EXPECT_EQ(a.bytes, c.application) << shown;
    }
}

TEST(KeyBytes, AnUnknownWordSendsNothingAndIsNamed) {
    // One bad word refuses the whole list: in Up, Dwn, Enter even the valid Up yields no bytes. An
    // empty word is reported as two quotes, so the name stays visible in a message.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"Enterr"}, "Enterr"},
        {{"enter"}, "enter"},
        {{"F13"}, "F13"},
        {{"F0"}, "F0"},
        {{"C-"}, "C-"},
        {{"C-1"}, "C-1"},
        {{"C-Up"}, "C-Up"},
        {{"C-C-c"}, "C-C-c"},
        {{"M-M-x"}, "M-M-x"},
        {{"ab"}, "ab"},
        {{"\x01"}, "\x01"},
        {{"\xc3\xa9"}, "\xc3\xa9"},
        {{""}, "\"\""},
        {{"Up", "Dwn", "Enter"}, "Dwn"},
        {{"C-c", "Bogus"}, "Bogus"},
    };
    for (const auto& [words, bad] : cases) {
        KeyBytes k = key_bytes(words, CursorKeys::normal);
        EXPECT_FALSE(k.ok()) << bad;
        EXPECT_EQ(k.bad, bad);
        EXPECT_EQ(k.bytes, "") << bad;
    }
}

}  // namespace
}  // namespace morv::drive
