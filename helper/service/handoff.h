// The older helper's half of a handoff: the "handoff" and "handoffDone"
// requests and the end of a handoff connection that never said it was done.
// The newer helper's half is takeOver (helper.h). All run with the lock held.
#pragma once

#include <memory>

#include "helper/service/dispatch.h"
#include "helper/service/helper.h"

namespace morv::helper {

// Stops every drain and describes every session, with a descriptor frame per
// session for the connection to send.
void handoff(Helper& h, const std::shared_ptr<Connection>& c, Reply& reply) REQUIRES(Helper::lock);
// Leaves the process when c is the connection being handed to; false otherwise.
bool handoffDone(Helper& h, const std::shared_ptr<Connection>& c) REQUIRES(Helper::lock);
void handoffAbandoned(Helper& h) REQUIRES(Helper::lock);

}  // namespace morv::helper
