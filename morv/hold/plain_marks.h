// What a `morv hold` shell's hooks write reaches the user's terminal as the
// convention's marks without their key: a shell mark carries morv=KEY, which
// is dropped, and every other byte passes as it came, marks with no key or
// another one included (they are the output of some program, and count for
// nothing). The key stays with the session (hold.h), never in a terminal.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace morv::hold {

class PlainMarks {
public:
    // No key: everything passes untouched.
    explicit PlainMarks(std::string key = {}) : key_(std::move(key)) {}

    // The next block of the program's output as the terminal is to get it.
    // What may be the first bytes of a mark at the block's end is held back
    // until the next block tells what it is.
    std::string pass(std::string_view block);
    // What is held back, as it came: the output ends here.
    std::string flush() { return std::exchange(held_, {}); }

private:
    std::string key_;
    std::string held_;
};

}  // namespace morv::hold
