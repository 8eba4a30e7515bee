// The metadata reader of revival: whatever a metadata file holds, it is read
// within its bounds, a record it accepts is written back and read again
// unchanged, and a log it accepts never makes the stream wrap.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "agent/daemon/session_log.h"

namespace {

using namespace morv;

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SavedMeta m;
    if (!parse_meta(std::string_view(reinterpret_cast<const char*>(data), size), m)) return 0;
    check(m.label.size() <= 128 && m.pane.size() <= 39);
    check(m.label.view().find('\n') == std::string_view::npos && m.pane.view().find('\n') == std::string_view::npos);

    // The daemon's own format, read back.
    char text[512];
    int n = std::snprintf(text, sizeof text, "%llu %llu %llu %d %d\n%s\n%s\n", static_cast<unsigned long long>(m.base),
                          static_cast<unsigned long long>(m.size), static_cast<unsigned long long>(m.ck_len), m.ck_cols,
                          m.ck_rows, m.label.c_str(), m.pane.c_str());
    check(n > 0 && static_cast<std::size_t>(n) < sizeof text);
    SavedMeta again;
    check(parse_meta(std::string_view(text, static_cast<std::size_t>(n)), again));
    check(again.base == m.base && again.size == m.size && again.ck_len == m.ck_len && again.ck_cols == m.ck_cols &&
          again.ck_rows == m.ck_rows && again.label == m.label.view() && again.pane == m.pane.view());

    const std::uint64_t lengths[] = {0, 1, m.size - m.base, m.ck_len, UINT64_MAX - m.base, UINT64_MAX};
    for (std::uint64_t len : lengths) {
        if (!meta_fits_log(m, len)) continue;
        check(m.base + len >= m.base);
        check(len >= m.ck_len && len >= m.size - m.base);
    }
    return 0;
}
