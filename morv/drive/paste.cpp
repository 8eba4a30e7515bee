#include "morv/drive/paste.h"

namespace morv::drive {

std::string paste_bytes(std::string_view text, bool bracketed) {
    if (!bracketed) return std::string(text);
    constexpr std::string_view start = "\x1b[200~", end = "\x1b[201~";
    std::string out(start);
    out.reserve(text.size() + start.size() + end.size());
    // Dropping one end mark may join its neighbours into another; go on
    // until none is left.
    std::string body(text);
    for (std::size_t at = 0; (at = body.find(end, at)) != std::string::npos;) {
        body.erase(at, end.size());
        at = at >= end.size() - 1 ? at - (end.size() - 1) : 0;
    }
    out += body;
    out += end;
    return out;
}

}  // namespace morv::drive
