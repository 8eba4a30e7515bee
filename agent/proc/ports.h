// Which TCP ports the processes of a session listen on, from /proc: the
// processes on the session's terminal and the shell's descendants, their
// socket descriptors, and the kernel's TCP tables.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <sys/types.h>

#include "common/base/fd.h"

namespace morv {

inline constexpr int kMaxListeningPorts = 32;

struct PortList {
    std::array<int, kMaxListeningPorts> ports{};  // ascending, no duplicates
    int count = 0;
};

// What the last scan of one session rested on. The run counters of every
// thread of the session's processes are taken before that process's children
// and descriptors are read; none of those can change without one of the
// threads running, and no process can join the session without one of them
// forking. So while every counter stands still, the sockets the session holds
// are the ones remembered and only the TCP tables need reading again.
struct PortScanMemo {
    static constexpr int kMaxTasks = 32;
    static constexpr int kMaxSockets = 64;
    struct Task {
        pid_t pid = 0;
        pid_t tid = 0;
        // /proc/PID/task/TID/schedstat: time on a CPU, time waiting for one, times run.
        std::array<std::uint64_t, 3> run{};
    };
    pid_t shell_pid = 0;   // the session's shell; another one starts the memo over
    // The shell's own counters, kept open: an idle session is then checked
    // with one read (the kernel writes the file afresh for each read at 0).
    UniqueFd shell_counters;
    unsigned long tty = 0; // device number of the session's terminal, 0 until known
    bool valid = false;    // the fields below describe the last scan completely
    std::array<Task, kMaxTasks> tasks{};
    int task_count = 0;
    std::array<std::uint64_t, kMaxSockets> sockets{};  // ascending
    int socket_count = 0;
};

// Holds the working tables of a scan so that a scan allocates nothing: one
// scanner serves every session, since scans never overlap.
class PortScanner {
public:
    static constexpr int kMaxProcesses = 4096;
    static constexpr int kMaxMembers = 512;
    static constexpr int kMaxInodes = 1024;

    // master_fd is the session's pseudo-terminal master, shell_pid its shell.
    // Reads the stat file of every process on the machine to find the session's.
    PortList scan_listening_ports(int master_fd, pid_t shell_pid) noexcept;

    // The same result at a cost that follows what changed, for the process
    // that started the shell and adopts the orphans of its sessions (a child
    // subreaper): the session's processes are found from the shell and from
    // our own children downwards through the kernel's children lists, and
    // nothing is read again that cannot have changed since the memo. shells
    // are the programs of all sessions, our children but never orphans. Where
    // the kernel has no children lists this is the full scan above.
    PortList scan_session_ports(int master_fd, pid_t shell_pid, PortScanMemo& memo,
                                std::span<const pid_t> shells) noexcept;

    // True when the memo of a complete walk by scan_session_ports still
    // holds: not one thread of the session's processes has run since. Its
    // terminal's owner and modes, its programs and its sockets can then not
    // have changed either, at the cost of one read for a shell at its prompt.
    bool session_quiet(const PortScanMemo& memo) const noexcept;

private:
    struct ProcessEntry {
        pid_t pid;
        pid_t ppid;
    };

    void read_process_table(unsigned long tty) noexcept;
    void add_descendants() noexcept;
    void collect_socket_inodes() noexcept;
    void match_table(const char* path, PortList& result) const noexcept;
    PortList match_tables() noexcept;
    bool listed(pid_t pid) const noexcept;
    bool add_member(pid_t pid) noexcept;
    bool memo_holds(const PortScanMemo& memo) const noexcept;
    bool walk_session(unsigned long tty, PortScanMemo& memo, std::span<const pid_t> shells) noexcept;
    bool walk_member(pid_t pid, PortScanMemo& memo) noexcept;
    bool walk_strays(unsigned long tty, std::span<const pid_t> shells) noexcept;

    enum class ChildrenLists { Unknown, Present, Missing };
    ChildrenLists children_lists_ = ChildrenLists::Unknown;

    pid_t shell_pid_ = 0;
    std::array<ProcessEntry, kMaxProcesses> processes_;
    int process_count_ = 0;
    std::array<pid_t, kMaxMembers> members_;
    int member_count_ = 0;
    std::array<std::uint64_t, kMaxInodes> inodes_;
    int inode_count_ = 0;
};

}  // namespace morv
