#include "morv/tty/failure.h"

#include "common/wire/frame.h"
#include "morv/tty/text.h"

namespace morv::tty {

std::string failure_line(std::string_view what) { return "morv: " + printable(what); }

int failure(std::string_view what, int status) {
    std::string line = failure_line(what) + "\n";
    write_all(2, line.data(), line.size());
    return status;
}

}  // namespace morv::tty
