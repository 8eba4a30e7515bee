// A tmux server of its own for a test: a real terminal emulator whose screen,
// cursor and modes can be read back, as a user's terminal shows them.
#pragma once

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/agent_harness.h"

namespace morv::test {

// A tmux server of its own: private socket name and directory, killed at the end.
class Tmux {
public:
    Tmux() : name_("morv-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++)) {}
    ~Tmux() { run({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    // Runs one tmux command; its standard output, or nullopt when it failed.
    std::optional<std::string> run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"tmux", "-L", name_, "-f", "/dev/null"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out_path = dir_ / "out";
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Process p = Process::spawn(argv, {"TMUX_TMPDIR=" + dir_.path(), "TMUX"}, false, -1, out, -1);
        ::close(out);
        auto code = p.wait(10s);
        if (code != 0) return std::nullopt;
        return read_file(out_path);
    }

    // Types a line into the pane, as a user would.
    void line(const std::string& text) {
        run({"send-keys", "-t", "main", "-l", text});
        run({"send-keys", "-t", "main", "Enter"});
    }
    // The modes a program can leave on in the pane's terminal.
    std::string modes() {
        std::string m = run({"display", "-p", "-t", "main", "#{alternate_on} #{mouse_any_flag} #{cursor_flag}"}).value_or("?");
        while (!m.empty() && m.back() == '\n') m.pop_back();
        return m;
    }
    // A value of the pane's, such as "#{cursor_x},#{cursor_y}".
    std::string format(const std::string& f) {
        std::string v = run({"display", "-p", "-t", "main", f}).value_or("?");
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }
    pid_t pane_pid() { return std::atoi(run({"display", "-p", "-t", "main", "#{pane_pid}"}).value_or("0").c_str()); }
    bool shows(const std::string& text) {
        for (const auto& row : screen())
            if (row.find(text) != std::string::npos) return true;
        return false;
    }

    // The pane's text: one entry per row, trailing blanks and blank rows dropped.
    std::vector<std::string> screen() {
        std::vector<std::string> rows = rows_of_text(run({"capture-pane", "-p", "-t", "main"}).value_or(""));
        while (!rows.empty() && rows.back().empty()) rows.pop_back();
        return rows;
    }
    // The pane's scrollback and screen as text, and as rows with trailing
    // blanks dropped.
    std::string everything() { return run({"capture-pane", "-p", "-S", "-", "-t", "main"}).value_or(""); }
    static std::vector<std::string> rows_of_text(const std::string& text) {
        std::vector<std::string> rows;
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            std::string row = text.substr(at, nl - at);
            while (!row.empty() && row.back() == ' ') row.pop_back();
            rows.push_back(row);
        }
        return rows;
    }

private:
    static inline std::atomic<int> counter_{0};
    TempDir dir_;
    std::string name_;
};

}  // namespace morv::test
