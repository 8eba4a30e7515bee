// What `morv run` and `morv wait --command` print of a command's output:
// the program's own bytes, or the text a terminal shows of them, line by line
// as the lines end, so that output of any size goes out as it comes. It goes
// through a spool: standard output may take it as slowly as it likes, and
// every byte still reaches it once, in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morv/agent_link/session_watch.h"
#include "morv/drive/mark_reader.h"
#include "morv/drive/spool.h"
#include "morv/read/render.h"

namespace morv::drive {

// The pseudo-terminal's output processing turns every line feed a program
// writes into CR LF. Each CR LF in the stream is one of those (a CR that
// the program wrote before its own line feed comes out as CR CR LF), so
// turning every CR LF back into LF gives the program's bytes exactly. A CR
// at the end of a block waits for the next one to tell what it is.
class LineFeeds {
public:
    std::string undo(std::string_view bytes);
    std::string finish();  // the CR held at the very end, if any

private:
    bool held_cr_ = false;
};

class OutputWriter {
public:
    explicit OutputWriter(bool raw) : raw_(raw), spool_(1, Spool::limit_from_environment()) {
        text_.keep_tabs_and_blanks();
    }
    // False once standard output cannot take more: it broke, or more waits
    // for it than the spool may hold (full() says which).
    bool write(std::string_view bytes);
    // Output lost from the log before it could be read.
    void lost(std::uint64_t bytes);
    // The last line, when it has no line feed of its own (as it is, without
    // one); then waits until standard output has taken everything. False
    // when it broke.
    bool finish();
    bool full() const { return full_; }
    std::string problem() { return spool_.problem(); }

private:
    bool put(std::string_view bytes);
    bool put_lines();
    bool raw_;
    LineFeeds line_feeds_;
    read::TextRenderer text_;
    std::uint64_t lost_ = 0;
    bool full_ = false;
    Spool spool_;  // last: its writer is stopped before the rest goes
};

// How a run or wait ends whose standard output took no more: past the
// spool's bound (said, with where the rest is), or gone (141, quietly).
int output_failed_status(OutputWriter& out, std::uint64_t stopped_at);

// One command's output read between its marks and printed as it comes;
// done at the end mark, or when the session's program ends first.
struct CommandOutput : link::SessionWatch::Handler {
    CommandOutput(MarkReader reader, bool raw) : marks(std::move(reader)), out(raw) {}
    void output(std::string_view bytes, std::uint64_t offset) override;
    void skipped(std::uint64_t from, std::uint64_t to) override;
    void state(const read::SessionState& s) override { exited = s.exited; }
    bool done() const override { return marks.ended() || exited || broken; }

    // How a run or wait that printed this ends: the command's status, or
    // that of standard output's trouble.
    int status_if_output_failed();

    MarkReader marks;
    OutputWriter out;
    bool exited = false;
    bool broken = false;  // standard output takes no more: see out.full()
    std::optional<std::uint64_t> stopped_at;  // the stream offset of the first block not printed
};

}  // namespace morv::drive
