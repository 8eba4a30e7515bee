// Small helpers shared by the session, log and attach tests: starting
// programs in sessions, waiting for their end, and looking at the files the
// daemon keeps for them.
#pragma once

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/agent_harness.h"

namespace morv::test {

// A program whose terminal passes bytes through untouched: no echo of what is
// typed, no \n turned into \r\n.
inline std::vector<std::string> raw_sh(const std::string& script) {
    return {"sh", "-c", "stty raw -echo; " + script};
}

inline nlohmann::json new_session(const std::string& name, const std::vector<std::string>& argv,
                                  nlohmann::json extra = nlohmann::json::object()) {
    extra["name"] = name;
    extra["new"] = true;
    if (!argv.empty()) extra["argv"] = argv;
    return extra;
}

// Reads until a state frame reports the program's end; returns that frame.
inline Frame wait_exited(Connection& c, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto f = c.read(std::max(left, 1ms));
        if (!f) break;
        if (f->op() == "state" && f->json.value("exited", false)) return *f;
    }
    ADD_FAILURE() << "no state frame with \"exited\" true";
    return Frame{};
}

// The direct reply to a request from an attached client, past the output and
// state frames pushed meanwhile (a state frame follows the output it came with).
inline Frame reply_to(Connection& c, const nlohmann::json& request, std::chrono::milliseconds timeout = 5s) {
    c.send(request);
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto f = c.read(std::max(left, 1ms));
        if (!f) {
            ADD_FAILURE() << "no reply to " << request.dump();
            return Frame{};
        }
        if (f->op() != "state" && f->op() != "data") return *f;
    }
}

// Reads until at least n bytes of output have arrived in total.
inline bool read_output_size(Connection& c, std::size_t n, std::chrono::milliseconds timeout = 10s) {
    auto deadline = Clock::now() + timeout;
    while (c.output().size() < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        auto f = c.read(left);
        if (!f) return false;
        if (f->op() != "data") c.skipped().push_back(std::move(*f));
    }
    return true;
}

// Frames that arrive within the timeout; used only where none may come (a
// short quiet period is then the expected outcome, not a synchronisation).
inline std::vector<Frame> frames_within(Connection& c, std::chrono::milliseconds timeout) {
    std::vector<Frame> out;
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        auto f = c.read(left);
        if (!f) break;
        out.push_back(std::move(*f));
    }
    return out;
}

// A block of output reaches the clients waiting for it just before the
// daemon writes it to the log (and trims the log, and saves the metadata):
// any answer to a later request comes after all of that.
inline void wait_for_log_write(const AgentDaemon& d) { d.greeted(); }

inline std::string log_path(const AgentDaemon& d, const std::string& name) { return d.sessions_dir() + "/" + name + ".log"; }
inline std::string meta_path(const AgentDaemon& d, const std::string& name) {
    return d.sessions_dir() + "/" + name + ".meta";
}

inline mode_t file_mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::vector<std::string> dir_entries(const std::string& path) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace morv::test
