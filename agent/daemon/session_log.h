// The metadata file beside a session log, as a later daemon reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/base/files.h"
#include "common/base/text.h"

namespace morv {

struct SavedMeta {
    std::uint64_t base = 0;    // stream offset of the log's first byte
    std::uint64_t size = 0;    // stream offset one past the last byte counted
    std::uint64_t ck_len = 0;  // checkpoint bytes at the start of the log
    int ck_cols = 0;           // terminal size the checkpoint was taken at
    int ck_rows = 0;
    FixedText<129> label;
    FixedText<40> pane;
};

// Most of a metadata file that is ever looked at: line 1 and the label are
// read up to 255 bytes each, the pane line up to 63.
inline constexpr std::size_t kMetaReadLimit = 255 + 255 + 63;

// Reads the three lines of a metadata file. False unless line 1 starts with
// five plain decimal numbers (the first three unsigned, the last two signed)
// that fit their types: a number that a scan would wrap or take a sign for
// must not steer a revival.
bool parse_meta(std::string_view text, SavedMeta& out) noexcept;

// True when a log of log_len bytes holds what the metadata says and the
// stream it implies still fits 64 bits.
bool meta_fits_log(const SavedMeta& m, std::uint64_t log_len) noexcept;

}  // namespace morv
