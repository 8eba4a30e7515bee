// Text handed to a program as a paste.
#pragma once

#include <string>
#include <string_view>

namespace morv::drive {

// With bracketed paste on, the text between the program's start and end
// marks, so an editor inserts it rather than acting on it and a shell does
// not run it line by line. Any end mark inside the text is left out: it would
// end the paste early and hand the rest to the program as typed keys.
// With bracketed paste off, the text itself.
std::string paste_bytes(std::string_view text, bool bracketed);

}  // namespace morv::drive
