#include "morv/drive/output_writer.h"

#include <string>

#include "common/wire/frame.h"
#include "morv/cli/status.h"

namespace morv::drive {

bool OutputWriter::write(std::string_view bytes) {
    if (raw_) return write_all(1, bytes.data(), bytes.size());
    text_.feed(bytes);
    return put_lines();
}

bool OutputWriter::put_lines() {
    std::string out;
    for (const read::TextLine& l : text_.take_lines()) out += l.text + "\n";
    return write_all(1, out.data(), out.size());
}

void OutputWriter::lost(std::uint64_t bytes) {
    if (lost_ == 0) cli::failure("output was lost: the session's log was trimmed before it could be read", 0);
    lost_ += bytes;
    if (!raw_) text_.skip_to(text_.offset() + bytes);
}

bool OutputWriter::finish() {
    if (raw_) return true;
    text_.finish();
    return put_lines();
}

void CommandOutput::output(std::string_view bytes, std::uint64_t) {
    std::string got;
    marks.feed(bytes, got);
    if (!got.empty() && !out.write(got)) broken = true;
}

void CommandOutput::skipped(std::uint64_t from, std::uint64_t to) {
    if (marks.started()) out.lost(to - from);
}

}  // namespace morv::drive
