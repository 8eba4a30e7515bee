#include "client/client.h"
#include "main/paths.h"

namespace morv {

int connect_agent() { return -1; }
int run_relay(const char*) { fatal("relay: not built yet"); }

}  // namespace morv
