// The helper leaving by itself.

#include <thread>

#include "helper/service/helper.h"

namespace morv::helper {

void idleWatcher(Helper&) {}
void socketWatcher(Helper&) {}

}  // namespace morv::helper
