#include "morv/drive/output_writer.h"

#include <csignal>
#include <string>

#include "morv/tty/failure.h"

namespace morv::drive {

std::string LineFeeds::undo(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 1);
    if (held_cr_ && !bytes.empty()) {
        held_cr_ = false;
        if (bytes.front() != '\n') out += '\r';
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c != '\r') {
            out += c;
        } else if (i + 1 == bytes.size()) {
            held_cr_ = true;
        } else if (bytes[i + 1] != '\n') {
            out += c;
        }
    }
    return out;
}

std::string LineFeeds::finish() {
    if (!held_cr_) return {};
    held_cr_ = false;
    return "\r";
}

bool OutputWriter::put(std::string_view bytes) {
    switch (spool_.put(bytes)) {
        case Spool::Put::ok: return true;
        case Spool::Put::full: full_ = true; return false;
        case Spool::Put::broken: return false;
    }
    return false;
}

bool OutputWriter::write(std::string_view bytes) {
    if (raw_) return put(line_feeds_.undo(bytes));
    text_.feed(bytes);
    return put_lines();
}

bool OutputWriter::put_lines() {
    std::string out;
    for (const read::TextLine& l : text_.take_lines()) out += l.text + "\n";
    return put(out);
}

void OutputWriter::lost(std::uint64_t bytes) {
    if (lost_ == 0) tty::failure("output was lost: the session's log was trimmed before it could be read", 0);
    lost_ += bytes;
    if (!raw_) text_.skip_to(text_.offset() + bytes);
}

bool OutputWriter::finish() {
    bool ok = true;
    if (!full_) {
        if (raw_) {
            ok = put(line_feeds_.finish());
        } else {
            ok = put_lines() && put(text_.current().text);
        }
    }
    return spool_.finish() && ok;
}

void CommandOutput::output(std::string_view bytes, std::uint64_t offset) {
    if (broken) return;
    std::string got;
    marks.feed(bytes, got);
    if (!got.empty() && !out.write(got)) {
        broken = true;
        stopped_at = offset;
    }
}

void CommandOutput::skipped(std::uint64_t from, std::uint64_t to) {
    if (marks.started()) out.lost(to - from);
}

int output_failed_status(OutputWriter& out, std::uint64_t stopped_at) {
    if (out.full())
        return tty::failure(out.problem() + "; the rest is in the session's log, from stream offset " +
                            std::to_string(stopped_at));
    // A reader that went away: ended as the shell ends a pipeline's writer.
    return 128 + SIGPIPE;
}

int CommandOutput::status_if_output_failed() { return output_failed_status(out, stopped_at.value_or(0)); }

}  // namespace morv::drive
