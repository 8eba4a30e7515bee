#include "morv/drive/paste.h"

#include <gtest/gtest.h>

namespace morv::drive {
namespace {

TEST(PasteBytes, FramedOnlyWhenTheProgramAskedForIt) {
    EXPECT_EQ(paste_bytes("ls -l\nrm x\n", false), "ls -l\nrm x\n");
    EXPECT_EQ(paste_bytes("ls -l\nrm x\n", true), "\x1b[200~ls -l\nrm x\n\x1b[201~");
    EXPECT_EQ(paste_bytes("", true), "\x1b[200~\x1b[201~");
}

TEST(PasteBytes, TextCannotEndThePasteEarly) {
    // Whatever follows an end mark inside the paste would reach the program
    // as typed keys: a shell would run it.
    const std::pair<std::string, std::string> cases[] = {
        {"a\x1b[201~rm -rf x\r", "arm -rf x\r"},
        {"\x1b[201~\x1b[201~", ""},
        {"\x1b[20\x1b[201~1~run\r", "run\r"},  // taking one out makes another
        {"\x1b[200~nested", "\x1b[200~nested"},
        {"\x1b[201", "\x1b[201"},
    };
    for (const auto& [text, body] : cases) {
        EXPECT_EQ(paste_bytes(text, true), "\x1b[200~" + body + "\x1b[201~");
        EXPECT_EQ(paste_bytes(text, false), text);
    }
}

}  // namespace
}  // namespace morv::drive
