// `morv helper ls|end|upgrade`: the helper's sessions listed and ended, and a
// newer helper started to take them all over.
#pragma once

#include <string>

namespace morv::hold {

int helper_ls(bool json);
int helper_end(const std::string& name);
// given: the newer helper's path; empty for the default.
int helper_upgrade(const std::string& given);

}  // namespace morv::hold
