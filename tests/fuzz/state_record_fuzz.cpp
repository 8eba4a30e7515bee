// The reader of the record that carries the daemon's state across an upgrade:
// whatever a record holds, it is read within its bounds, a refusal says why,
// and no descriptor of the process is closed or taken over by a refused one.
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string_view>

#include "agent/daemon/daemon.h"
#include "agent/daemon/state_record.h"

namespace {

using namespace morv;

void check(bool ok) {
    if (!ok) std::abort();
}

// An accepted record adopted descriptors of this process: they stay its own.
void let_go(Daemon& d) {
    (void)d.listener().release();
    for (ClientRecord& c : d.clients()) (void)c.fd.release();
    for (SessionRecord& s : d.sessions()) {
        (void)s.master_fd.release();
        (void)s.log_fd.release();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int open_before = 0;
    for (int fd = 0; fd < 64; ++fd) open_before += ::fcntl(fd, F_GETFD) >= 0;

    auto d = std::make_unique<Daemon>(DaemonOptions{});
    StateHeader header;
    FixedText<256> why;
    if (d->load_state_bytes(std::string_view(reinterpret_cast<const char*>(data), size), header, why)) {
        check(d->listener().get() >= 3);
        let_go(*d);
    } else {
        check(!why.empty());
    }
    d.reset();

    int open_after = 0;
    for (int fd = 0; fd < 64; ++fd) open_after += ::fcntl(fd, F_GETFD) >= 0;
    check(open_after == open_before);
    return 0;
}
