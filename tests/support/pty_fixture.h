// A program on a real pseudo-terminal, as a user's terminal would run it:
// keys go in through the master, everything the program shows comes back
// out of it, and the terminal's modes and size are those of a real tty.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace morv::test {

class PtyProcess {
public:
    // argv[0] is searched on PATH; env entries are NAME=value (added to the
    // test's environment) or a bare NAME (removed).
    static PtyProcess spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                            int rows = 24, int cols = 80);
    PtyProcess(PtyProcess&& o) noexcept;
    PtyProcess& operator=(PtyProcess&&) = delete;
    PtyProcess(const PtyProcess&) = delete;
    ~PtyProcess();

    pid_t pid() const { return pid_; }
    void type(const std::string& keys);
    // Reads until the screen holds needle at or after byte from.
    bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                  std::size_t from = 0);
    // Everything the program has written so far.
    const std::string& screen() const { return screen_; }
    // Reads whatever is there without waiting.
    void pump();
    // As a terminal that takes output slowly: at most cap bytes of what is there.
    void pump_some(std::size_t cap);

    void resize(int rows, int cols);
    // The terminal's modes as the program left them (read from the slave side).
    termios modes() const;
    bool raw() const;  // canonical input and echo both off

    // Exit status as the shell reports it (128 + signal), or nullopt at the
    // deadline. The screen keeps being read meanwhile.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running();
    void kill(int sig);

private:
    PtyProcess() = default;
    int master_ = -1;
    int slave_ = -1;  // kept open so the terminal outlives the program for checks
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string screen_;
};

// The children of a process, from /proc.
std::vector<pid_t> child_pids(pid_t pid);

// Rows [top, top + height) and columns [left, left + width) of a screen's
// rows of text, trailing blanks and blank rows at the end dropped: what a
// window onto that part of the screen shows.
std::vector<std::string> screen_part(const std::vector<std::string>& rows, int top, int left, int height, int width);

}  // namespace morv::test
