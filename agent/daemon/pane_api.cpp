// Calls from programs inside a pane, carried to the attached terminal
// application and its answers carried back.
#include "daemon/daemon.h"
#include "wire/frame.h"

namespace morv {

void Daemon::client_leaving_session(int) {}
void Daemon::forget_pane_client(int) {}

void Daemon::op_api(int ci, const FrameFields&) { send_error(clients_[static_cast<std::size_t>(ci)].out_buf, "unknown op"); }
void Daemon::op_api_reply(int ci, const FrameFields&) {
    send_error(clients_[static_cast<std::size_t>(ci)].out_buf, "unknown op");
}
void Daemon::op_label(int ci, const FrameFields&) {
    send_error(clients_[static_cast<std::size_t>(ci)].out_buf, "unknown op");
}

}  // namespace morv
