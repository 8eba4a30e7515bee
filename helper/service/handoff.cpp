// Taking the sessions over from an older helper.

#include "helper/service/helper.h"

namespace morv::helper {

std::optional<std::vector<std::shared_ptr<Session>>> takeOver(const std::string&) { return std::nullopt; }

}  // namespace morv::helper
