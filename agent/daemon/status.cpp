// State frames and the reports on sessions.
#include "daemon/daemon.h"
#include "wire/frame.h"

namespace morv {

namespace {
const char* flag(bool b) { return b ? "true" : "false"; }
}  // namespace

void Daemon::collect_status(int si, bool force) {
    SessionRecord& s = sessions_[static_cast<std::size_t>(si)];
    if (!s.master_fd || s.exited) return;
    if (!force) return;
    for (int ci = 0; ci < kMaxClients; ++ci) {
        const ClientRecord& c = clients_[static_cast<std::size_t>(ci)];
        if (c.in_use && c.session == si) send_state(ci, si);
    }
}

void Daemon::send_state(int ci, int si) {
    const SessionRecord& s = sessions_[static_cast<std::size_t>(si)];
    FixedText<400> ports;
    ports.assign("[");
    for (int i = 0; i < s.port_count; ++i) {
        FixedText<400> next;
        next.format("%s%s%d", ports.c_str(), i ? "," : "", s.ports[static_cast<std::size_t>(i)]);
        ports = next;
    }
    FixedText<400> closed;
    closed.format("%s]", ports.c_str());
    send_frame(clients_[static_cast<std::size_t>(ci)].out_buf,
               "{\"op\":\"state\",\"busy\":%s,\"password\":%s,\"exited\":%s,\"status\":%d,\"size\":%llu,\"ports\":%s,"
               "\"program\":%s}",
               flag(s.busy), flag(s.password), flag(s.exited), reported_status(s),
               static_cast<unsigned long long>(s.size), closed.c_str(), s.program.empty() ? "[]" : s.program.c_str());
}

void Daemon::op_state(int ci, const FrameFields&) {
    ClientRecord& c = clients_[static_cast<std::size_t>(ci)];
    if (c.session < 0) {
        send_error(c.out_buf, "not attached");
        return;
    }
    collect_status(c.session, true);
}

void Daemon::op_list(int ci, const FrameFields&) { send_error(clients_[static_cast<std::size_t>(ci)].out_buf, "unknown op"); }

void Daemon::op_process(int ci, const FrameFields&) {
    send_error(clients_[static_cast<std::size_t>(ci)].out_buf, "unknown op");
}

}  // namespace morv
