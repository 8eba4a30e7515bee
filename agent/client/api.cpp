#include "client/client.h"
#include "main/paths.h"

namespace morv {

int run_api(int, char**) { fatal("api: not built yet"); }

}  // namespace morv
