// Which TCP ports the processes of a session listen on, from /proc: the
// processes on the session's terminal and the shell's descendants, their
// socket descriptors, and the kernel's TCP tables.
#pragma once

#include <array>
#include <cstdint>
#include <sys/types.h>

namespace morv {

inline constexpr int kMaxListeningPorts = 32;

struct PortList {
    std::array<int, kMaxListeningPorts> ports{};  // ascending, no duplicates
    int count = 0;
};

// Holds the working tables of a scan so that a scan allocates nothing: one
// scanner serves every session, since scans never overlap.
class PortScanner {
public:
    static constexpr int kMaxProcesses = 4096;
    static constexpr int kMaxMembers = 512;
    static constexpr int kMaxInodes = 1024;

    // master_fd is the session's pseudo-terminal master, shell_pid its shell.
    PortList scan_listening_ports(int master_fd, pid_t shell_pid) noexcept;

private:
    struct ProcessEntry {
        pid_t pid;
        pid_t ppid;
    };

    void read_process_table(unsigned long tty) noexcept;
    void add_descendants() noexcept;
    void collect_socket_inodes() noexcept;
    void match_table(const char* path, PortList& result) const noexcept;
    bool listed(pid_t pid) const noexcept;

    pid_t shell_pid_ = 0;
    std::array<ProcessEntry, kMaxProcesses> processes_;
    int process_count_ = 0;
    std::array<pid_t, kMaxMembers> members_;
    int member_count_ = 0;
    std::array<std::uint64_t, kMaxInodes> inodes_;
    int inode_count_ = 0;
};

}  // namespace morv
