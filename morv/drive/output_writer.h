// What `morv run` and `morv wait --command` print of a command's output:
// the exact bytes, or the text a terminal shows of them, line by line as the
// lines end, so that output of any size goes out as it comes.
#pragma once

#include <cstdint>
#include <string_view>

#include "morv/drive/mark_reader.h"
#include "morv/drive/watch.h"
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

// One command's output read between its marks and printed as it comes;
// done at the end mark, or when the session's program ends first.
struct CommandOutput : SessionWatch::Handler {
    CommandOutput(MarkReader reader, bool raw) : marks(std::move(reader)), out(raw) {}
    void output(std::string_view bytes, std::uint64_t offset) override;
    void skipped(std::uint64_t from, std::uint64_t to) override;
    void state(const read::SessionState& s) override { exited = s.exited; }
    bool done() const override { return marks.ended() || exited || broken; }

    MarkReader marks;
    OutputWriter out;
    bool exited = false;
    bool broken = false;  // standard output cannot be written
};

}  // namespace morv::drive
