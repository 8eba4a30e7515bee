// What a request hands back to its connection's thread, to be sent once the
// helper's lock has been let go.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/base/fd.h"
#include "common/helper_wire/wire.h"

namespace morv::helper {

// A frame that carries a descriptor after a reply. The descriptor is a
// duplicate made under the lock, owned here until it has been sent.
struct DescriptorFrame {
    SessionHelperWire::Object frame;
    UniqueFd fd;
    int dupError = 0;  // errno of a duplicate that could not be made
};

struct Reply {
    SessionHelperWire::Object object;     // {"ok": true, ...} or {"ok": false, "error": ...}
    // Unframed bytes right after it: rawFileLength bytes of rawFile (an
    // unlinked drain file that nobody writes any more), then rawTail.
    UniqueFd rawFile;
    std::int64_t rawFileLength = 0;
    std::string rawTail;
    std::vector<DescriptorFrame> descriptors;
    // Set by a handoff: the newer helper must say it is done within this
    // time, or the handoff counts as abandoned.
    bool awaitsHandoffDone = false;
};

DescriptorFrame descriptorFrame(SessionHelperWire::Object frame, int fd);

}  // namespace morv::helper
