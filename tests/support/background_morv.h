// A morv command started in the background, its output gathered in files:
// the test goes on (types, cuts a link, starts another run) while it runs.
#pragma once

#include <chrono>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

struct MorvResult {
    std::optional<int> code;  // none: still running at the deadline
    std::string out, err;
};

class BackgroundMorv {
public:
    BackgroundMorv(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        int out = ::open((io_ / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        int err = ::open((io_ / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        std::vector<std::string> argv{client_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        proc_ = Process::spawn(argv, env, false, -1, out, err);
        ::close(out);
        ::close(err);
    }
    MorvResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
        MorvResult r;
        r.code = proc_.wait(timeout);
        r.out = read_file(io_ / "out");
        r.err = read_file(io_ / "err");
        return r;
    }
    pid_t pid() const { return proc_.pid(); }
    std::string out() const { return read_file(io_ / "out"); }

private:
    TempDir io_;
    Process proc_;
};

}  // namespace morv::test
