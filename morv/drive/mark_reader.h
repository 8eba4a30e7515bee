// Finds one command's output and exit status in a session's output stream,
// between the start and end marks that carry one key (see marks.h). The
// stream arrives in blocks cut anywhere, a mark's bytes included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morv::drive {

class MarkReader {
public:
    enum class Match { none, partial, full };

    // key: the marks of one run or of morv's hooks; empty: the marks of a
    // shell's own integration, whatever their parameters (an end mark
    // without a status reads as 0), for commands a person types there.
    // Where the command's output begins: behind the start mark, or (for a
    // shell whose hooks write only the end mark) with the first byte fed.
    enum class Begin { at_start_mark, at_once };
    explicit MarkReader(std::string_view key, Begin begin = Begin::at_start_mark);

    // Reads the next block of the stream and appends to out what of it the
    // command wrote: nothing before the start mark (the echo of the typed
    // line, the prompt it was typed at), nothing from the end mark on (the
    // next prompt). A possible beginning of the end mark at the end of a
    // block is held back until the next block tells what it is, so out
    // never holds part of a mark and never loses a byte of output.
    void feed(std::string_view block, std::string& out);

    bool started() const { return phase_ != Phase::before; }
    bool ended() const { return phase_ == Phase::ended; }
    int status() const { return status_; }  // once ended
    // Stream positions, counted in the bytes fed: just behind the start mark,
    // and just behind the end mark.
    std::uint64_t output_start() const { return output_start_; }
    std::uint64_t output_end() const { return output_end_; }

private:
    enum class Phase { before, running, ended };
    Match match_start(std::string_view at, std::size_t& length) const;
    Match match_end(std::string_view at, std::size_t& length);

    std::string start_;     // the whole start mark; empty for any
    std::string end_tail_;  // the end mark behind its status: ";morv=KEY" BEL; empty for any
    Phase phase_ = Phase::before;
    std::string held_;      // bytes of a block's end that may begin a mark
    std::uint64_t fed_ = 0; // stream bytes fed so far, held ones included
    std::uint64_t output_start_ = 0;
    std::uint64_t output_end_ = 0;
    int status_ = -1;
};

}  // namespace morv::drive
