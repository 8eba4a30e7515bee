// A shell of the agent's choosing in a session attached asking for its
// commands, with a home of the test's own: the agent's and morv's record tests
// both type commands into one and wait for their ends.
#pragma once

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_harness.h"

namespace morv::test {

using nlohmann::json;

inline std::string find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// A shell session attached asking for commands, and the command frames it has had.
class ShellSession {
public:
    ShellSession(const AgentDaemon& d, const std::string& name, const std::string& shell,
                 const std::vector<std::string>& env)
        : c_(d.greeted()) {
        json req = {{"name", name}, {"new", true}, {"commands", true}, {"cols", 200}, {"rows", 50},
                    {"env", env},   {"clearEnv", true}};
        if (!shell.empty()) req["shell"] = shell;
        reply_ = c_.attach(req, 10s);
        EXPECT_EQ(reply_.op(), "ok") << reply_.text;
    }

    const Frame& reply() const { return reply_; }
    Connection& conn() { return c_; }

    // The next command frame of this event (frames read meanwhile are kept).
    json next(const std::string& event, std::chrono::milliseconds timeout = 15s) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            for (std::size_t i = seen_; i < events_.size(); ++i) {
                if (events_[i].value("event", "") == event) {
                    seen_ = i + 1;
                    return events_[i];
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            auto f = c_.read(left);
            if (!f) break;
            if (f->op() == "command") events_.push_back(f->json);
        }
        ADD_FAILURE() << "no \"" << event << "\" command frame";
        return json::object();
    }

    // A request's reply, past the output, state and command frames meanwhile.
    Frame request(const json& j, std::chrono::milliseconds timeout = 5s) {
        c_.send(j);
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            auto f = c_.read(std::max(left, 1ms));
            if (!f) {
                ADD_FAILURE() << "no reply to " << j.dump();
                return Frame{};
            }
            if (f->op() == "command") {
                events_.push_back(f->json);
            } else if (f->op() != "state" && f->op() != "data") {
                return *f;
            }
        }
    }

    // Types a line at the prompt once the shell shows one; gives its end event.
    json run(const std::string& line) {
        next("prompt");
        c_.send_input(line + "\r");
        json start = next("start");
        EXPECT_EQ(start["command"].value("line", ""), line);
        return next("end")["command"];
    }

    // The command's output, read from the stream as the record places it.
    std::string output_of(const json& cmd) {
        const auto from = cmd.value("from", std::uint64_t{0}), to = cmd.value("to", std::uint64_t{0});
        const auto base = reply_.json.value("from", std::uint64_t{0});
        EXPECT_TRUE(reach(to - base)) << "the stream never reached " << to;
        if (from < base || to > base + c_.output().size()) return {};
        return c_.output().substr(from - base, to - from);
    }

private:
    // Reads until n bytes of output have come in all.
    bool reach(std::size_t n, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (c_.output().size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            auto f = c_.read(left);
            if (!f) return false;
            if (f->op() == "command") events_.push_back(f->json);
        }
        return true;
    }

    Connection c_;
    Frame reply_;
    std::vector<json> events_;
    std::size_t seen_ = 0;
};

// A home of the test's own, with start-up files that leave a trace.
inline std::vector<std::string> shell_env(const TempDir& home) {
    write_file(home / ".bashrc", "export MORV_TEST_RC=sourced\nPROMPT_COMMAND='MORV_TEST_PC=chained'\n");
    write_file(home / ".zshrc", "export MORV_TEST_RC=sourced\nprecmd() { MORV_TEST_PC=chained }\n");
    write_file(home / ".shrc", "export MORV_TEST_RC=sourced\n");
    std::filesystem::create_directories(home / ".config/fish");
    write_file(home / ".config/fish/config.fish", "set -gx MORV_TEST_RC sourced\n");
    return {"HOME=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color", "LANG=C.UTF-8",
            "ENV=" + home / ".shrc"};
}

}  // namespace morv::test
