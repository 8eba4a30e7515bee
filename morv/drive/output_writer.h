// What `morv run` and `morv wait --command` print of a command's output:
// the exact bytes, or the text a terminal shows of them, line by line as the
// lines end, so that output of any size goes out as it comes.
#pragma once

#include <cstdint>
#include <string_view>

#include "morv/read/render.h"

namespace morv::drive {

class OutputWriter {
public:
    explicit OutputWriter(bool raw) : raw_(raw) {}
    // False once standard output cannot be written.
    bool write(std::string_view bytes);
    // Output lost from the log before it could be read.
    void lost(std::uint64_t bytes);
    // The last line, when it has no line feed of its own.
    bool finish();

private:
    bool put_lines();
    bool raw_;
    read::TextRenderer text_;
    std::uint64_t lost_ = 0;
};

}  // namespace morv::drive
