/*
 * Finds the TCP ports on which the processes of a terminal session listen. A scan gathers the
 * member processes, collects the socket inodes behind their descriptors, and looks these up in the
 * kernel's TCP tables. Members come either from the whole process table or, more cheaply, from a
 * walk down the children lists, whose inodes a memo keeps for as long as the recorded threads' run
 * counters stand still. The working arrays and their counts belong to the scanner and are reused
 * from scan to scan, so scans on one scanner must not overlap.
 */
#include "agent/proc/ports.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/proc/procfs.h"
#include "common/base/fd.h"
#include "common/base/text.h"

namespace morv {

namespace {

// The state column of the TCP tables is printed in hex, and this is its value for a listening
// socket.
constexpr unsigned kListening = 0x0A;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Device number of the session's terminal, 0 when it cannot be had.
unsigned long terminal_device(int master_fd) noexcept {
    char name[64];
    // ptsname_r names the terminal side of the master; the device number of that node is what stat
    // files give as the controlling terminal.
    if (master_fd < 0 || ::ptsname_r(master_fd, name, sizeof name) != 0) return 0;
    struct stat st {};
    if (::stat(name, &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_rdev);
}

// Reads a whole small file of the process file system; false when it cannot
// be read or does not fit.
bool read_whole(const char* path, char* buf, std::size_t cap, std::size_t& len) noexcept {
    UniqueFd fd(open_cloexec(path, O_RDONLY));
    if (!fd) return false;
    len = 0;
    while (len < cap) {
        ssize_t n = retry_eintr([&] { return ::read(fd.get(), buf + len, cap - len); });
        if (n < 0) return false;
        if (n == 0) return true;
        len += static_cast<std::size_t>(n);
    }
    // The buffer filled up before a read returned 0. A file of exactly cap bytes ends here too,
    // since its end was never seen.
    return false;
}

// Calls f with each child in /proc/PID/task/TID/children; false when the list
// cannot be read whole (the thread has gone, or it has too many children).
template <typename F>
bool for_each_child(pid_t pid, pid_t tid, F f) noexcept {
    FixedText<96> path;
    path.format("/proc/%d/task/%d/children", static_cast<int>(pid), static_cast<int>(tid));
    // With seven-digit pids and a space after each, 511 children take 4088 bytes and still fit. An
    // empty list is a thread without children and counts as read.
    char text[4096];
    std::size_t len = 0;
    if (!read_whole(path.c_str(), text, sizeof text, len)) return false;
    const char* p = text;
    const char* end = text + len;
    while (p < end) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        int child = 0;
        auto [next, ec] = std::from_chars(p, end, child);
        // Text that is no number, or one too large for int, ends the walk; f has by then been
        // called for the children before it.
        if (ec != std::errc{} || next == p) return false;
        f(static_cast<pid_t>(child));
        p = next;
    }
    return true;
}

// Calls f(tid) for each thread of pid, as long as f returns true; false when
// the thread list could not be read, f failed, or the list changed meanwhile
// (the directory's link count is 2 plus the number of threads).
template <typename F>
bool for_each_task(pid_t pid, F f) noexcept {
    FixedText<64> path;
    path.format("/proc/%d/task", static_cast<int>(pid));
    procfs::Dir dir = procfs::open_dir(path.c_str());
    if (!dir) return false;
    bool complete = true;
    std::size_t tasks = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (!procfs::is_digit(e->d_name[0])) continue;
        ++tasks;
        // A false from f makes the result incomplete, but the remaining threads are still visited,
        // so a caller finds as much as can be had.
        if (!f(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)))) complete = false;
    }
    struct stat st {};
    // Three threads give a link count of 5. If one started or ended during the reading, the
    // entries seen and the count can disagree, and the list is not taken as whole.
    if (::fstat(::dirfd(dir.get()), &st) != 0 || st.st_nlink != tasks + 2) complete = false;
    return complete;
}

void counters_path(FixedText<96>& path, pid_t pid, pid_t tid) noexcept {
    path.format("/proc/%d/task/%d/schedstat", static_cast<int>(pid), static_cast<int>(tid));
}

// The three numbers of a schedstat file, through fd when it is open.
bool read_run_counters(pid_t pid, pid_t tid, std::array<std::uint64_t, 3>& out, int fd = -1) noexcept {
    char text[128];
    ssize_t n;
    if (fd >= 0) {
        // Reading at offset 0 lets one open descriptor serve every check, with no seek between
        // them.
        n = retry_eintr([&] { return ::pread(fd, text, sizeof text, 0); });
    } else {
        FixedText<96> path;
        counters_path(path, pid, tid);
        n = procfs::read_once(path.c_str(), text, sizeof text);
    }
    if (n <= 0) return false;
    const char* p = text;
    const char* end = text + n;
    for (auto& v : out) {
        while (p < end && *p == ' ') ++p;
        auto [next, ec] = std::from_chars(p, end, v);
        // Values before the bad one are already stored, so out must not be used after a false.
        if (ec != std::errc{}) return false;
        p = next;
    }
    return true;
}

// The controlling terminal of a process (field 7 of its stat file); false
// when the process cannot be read.
bool controlling_terminal(pid_t pid, unsigned long& tty_nr) noexcept {
    FixedText<64> path;
    path.format("/proc/%d/stat", static_cast<int>(pid));
    char stat[512];
    const char* fields = procfs::read_stat_fields(path.c_str(), stat, sizeof stat);
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    return fields && std::sscanf(fields, " %c %d %d %d %lu", &state, &ppid, &pgrp, &session, &tty_nr) == 5;
}

}  // namespace

bool PortScanner::listed(pid_t pid) const noexcept {
    // Only the first member_count_ entries count; those behind them may be left from an earlier
    // scan.
    return std::find(members_.begin(), members_.begin() + member_count_, pid) != members_.begin() + member_count_;
}

// One pass serves two ends: it records each process with its parent for add_descendants, and makes
// members of those on the terminal. A tty of 0 matches none, as processes without a terminal also
// show 0. If /proc cannot be opened, the shell stays the only member.
void PortScanner::read_process_table(unsigned long tty) noexcept {
    procfs::Dir dir = procfs::open_dir("/proc");
    if (!dir) return;
    while (process_count_ < kMaxProcesses) {
        dirent* e = ::readdir(dir.get());
        if (!e) break;
        if (!procfs::is_digit(e->d_name[0])) continue;
        FixedText<64> path;
        path.format("/proc/%s/stat", e->d_name);
        char stat[512];
        const char* fields = procfs::read_stat_fields(path.c_str(), stat, sizeof stat);
        // A process may end between the listing and this read; it is passed over.
        if (!fields) continue;
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        unsigned long tty_nr = 0;
        if (std::sscanf(fields, " %c %d %d %d %lu", &state, &ppid, &pgrp, &session, &tty_nr) != 5) continue;
        auto pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        processes_[static_cast<std::size_t>(process_count_++)] = {pid, ppid};
        // Processes still on the terminal after their parent went away.
        if (tty != 0 && tty_nr == tty && pid != shell_pid_ && member_count_ < kMaxMembers)
            members_[static_cast<std::size_t>(member_count_++)] = pid;
    }
}

void PortScanner::add_descendants() noexcept {
    if (member_count_ >= kMaxMembers || process_count_ == 0) return;
    // members_ is its own queue: what is appended here is walked later in the same loop. With
    // shell 100, its child 200 and grandchild 300, the first round adds 200 and the second 300.
    // listed() keeps out processes already found by their terminal, which would otherwise be
    // entered twice.
    for (int walked = 0; walked < member_count_ && member_count_ < kMaxMembers; ++walked) {
        const pid_t parent = members_[static_cast<std::size_t>(walked)];
        for (int i = 0; i < process_count_ && member_count_ < kMaxMembers; ++i) {
            const ProcessEntry& p = processes_[static_cast<std::size_t>(i)];
            if (p.ppid == parent && !listed(p.pid)) members_[static_cast<std::size_t>(member_count_++)] = p.pid;
        }
    }
}

void PortScanner::collect_socket_inodes() noexcept {
    constexpr std::string_view kPrefix = "socket:[";
    for (int m = 0; m < member_count_; ++m) {
        FixedText<64> path;
        path.format("/proc/%d/fd", static_cast<int>(members_[static_cast<std::size_t>(m)]));
        procfs::Dir dir = procfs::open_dir(path.c_str());
        if (!dir) continue;  // gone, or another user's
        const int dfd = ::dirfd(dir.get());
        while (dirent* e = ::readdir(dir.get())) {
            if (e->d_name[0] == '.') continue;
            char link[64];
            ssize_t n = retry_eintr([&] { return ::readlinkat(dfd, e->d_name, link, sizeof link - 1); });
            // A socket's link reads like "socket:[12345]"; anything no longer than the prefix has
            // no digits to parse.
            if (n <= static_cast<ssize_t>(kPrefix.size())) continue;
            std::string_view text(link, static_cast<std::size_t>(n));
            if (!text.starts_with(kPrefix)) continue;
            std::uint64_t inode = 0;
            const char* digits = link + kPrefix.size();
            auto [end, ec] = std::from_chars(digits, link + n, inode);
            if (ec != std::errc{} || end == digits) continue;
            // A socket shared by parent and child is entered once for each; the search in
            // match_table finds it either way.
            inodes_[static_cast<std::size_t>(inode_count_++)] = inode;
            // A full array ends the collection early. scan_session_ports takes a count of
            // kMaxInodes as possibly cut short and does not keep it.
            if (inode_count_ == kMaxInodes) return;
        }
    }
}

// Needs inodes_ sorted, because each row is looked up by binary search. Ports are appended to
// result, so the second table adds to what the first one found.
void PortScanner::match_table(const char* path, PortList& result) const noexcept {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "re"));
    if (!file) return;
    char line[512];
    if (!std::fgets(line, sizeof line, file.get())) return;  // the column header
    const auto* first = inodes_.begin();
    const auto* last = inodes_.begin() + inode_count_;
    while (result.count < kMaxListeningPorts && std::fgets(line, sizeof line, file.get())) {
        unsigned port = 0, state = 0;
        unsigned long inode = 0;
        // Starred fields are skipped and not counted, hence the 3. A row with local address
        // 0100007F:1F90, state 0A and inode 12345 gives port 8080 and that inode.
        if (std::sscanf(line, " %*d: %*[0-9A-Fa-f]:%x %*[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x %*x %*d %*d %lu", &port,
                        &state, &inode) != 3)
            continue;
        if (state != kListening || !std::binary_search(first, last, std::uint64_t{inode})) continue;
        // The local address does not matter: IPv4, IPv6, any or loopback is one port.
        const auto* begin = result.ports.begin();
        const auto* end = begin + result.count;
        if (std::find(begin, end, static_cast<int>(port)) != end) continue;
        result.ports[static_cast<std::size_t>(result.count++)] = static_cast<int>(port);
    }
}

PortList PortScanner::match_tables() noexcept {
    PortList result;
    // Without sockets no row could match, so the tables are not even opened.
    if (inode_count_ == 0) return result;
    // Sorted for the lookups of the table lines; the order found carries no meaning.
    std::sort(inodes_.begin(), inodes_.begin() + inode_count_);
    match_table("/proc/net/tcp", result);
    match_table("/proc/net/tcp6", result);

    // Insertion sort into ascending order: 8080, 3000 becomes 3000, 8080. collect_status compares
    // two results by position and would otherwise see a mere change of table order as a change of
    // ports.
    for (int i = 1; i < result.count; ++i) {
        int v = result.ports[static_cast<std::size_t>(i)];
        int j = i;
        for (; j > 0 && result.ports[static_cast<std::size_t>(j - 1)] > v; --j)
            result.ports[static_cast<std::size_t>(j)] = result.ports[static_cast<std::size_t>(j - 1)];
        result.ports[static_cast<std::size_t>(j)] = v;
    }
    return result;
}

PortList PortScanner::scan_listening_ports(int master_fd, pid_t shell_pid) noexcept {
    shell_pid_ = shell_pid;
    process_count_ = 0;
    member_count_ = 0;
    inode_count_ = 0;
    // The shell must be in before the steps below: read_process_table leaves it out of its own
    // additions, and add_descendants starts from the members already present.
    members_[static_cast<std::size_t>(member_count_++)] = shell_pid;

    read_process_table(terminal_device(master_fd));
    add_descendants();
    collect_socket_inodes();
    return match_tables();
}

// False means only that the list is full; a pid already present counts as added. The walks turn a
// false into an incomplete result.
bool PortScanner::add_member(pid_t pid) noexcept {
    if (listed(pid)) return true;
    if (member_count_ >= kMaxMembers) return false;
    members_[static_cast<std::size_t>(member_count_++)] = pid;
    return true;
}

// A thread that has gone cannot be read and breaks the memo like a changed counter does. A memo
// without tasks would hold trivially, so callers test memo.valid first.
bool PortScanner::memo_holds(const PortScanMemo& memo) const noexcept {
    for (int i = 0; i < memo.task_count; ++i) {
        const PortScanMemo::Task& t = memo.tasks[static_cast<std::size_t>(i)];
        std::array<std::uint64_t, 3> now{};
        const bool shell = t.pid == memo.shell_pid && t.tid == memo.shell_pid;
        const int fd = shell ? memo.shell_counters.get() : -1;
        if (!read_run_counters(t.pid, t.tid, now, fd) || now != t.run) return false;
    }
    return true;
}

// Answers from the memo alone and leaves the working arrays as they are. Without children lists no
// memo is ever filled, so the answer is then no.
bool PortScanner::session_quiet(const PortScanMemo& memo) const noexcept {
    return children_lists_ == ChildrenLists::Present && memo.valid && memo.shell_pid > 0 && memo_holds(memo);
}

// Every thread's counters before its children: a fork after the reading
// shows in the counters next time.
bool PortScanner::walk_member(pid_t pid, PortScanMemo& memo) noexcept {
    bool complete = true;
    bool listed_all = for_each_task(pid, [&](pid_t tid) {
        // Once the memo is full, further threads go unrecorded but their children are still
        // followed: the ports are found, only the memo cannot be kept.
        if (memo.task_count == PortScanMemo::kMaxTasks) {
            complete = false;
        } else {
            PortScanMemo::Task& t = memo.tasks[static_cast<std::size_t>(memo.task_count)];
            t.pid = pid;
            t.tid = tid;
            const bool shell = pid == shell_pid_ && tid == shell_pid_;
            // Opened once and held in the memo, so that later checks of an idle shell need no path
            // lookup.
            if (shell && !memo.shell_counters) {
                FixedText<96> path;
                counters_path(path, pid, tid);
                memo.shell_counters.reset(open_cloexec(path.c_str(), O_RDONLY));
            }
            const int fd = shell ? memo.shell_counters.get() : -1;
            if (read_run_counters(pid, tid, t.run, fd)) {
                // The slot counts only after a good reading; after a failed one the next thread
                // overwrites it.
                ++memo.task_count;
            } else {
                complete = false;
            }
        }
        return for_each_child(pid, tid, [&](pid_t child) {
            // Appending to members_ is enough to have the child walked, because the loop in
            // walk_session runs on to the new end.
            if (!add_member(child)) complete = false;
        });
    });
    return listed_all && complete;
}

// Our children other than the shells are the session processes whose parent
// went away: those still on the terminal count, with their descendants, as
// the full scan counts them; below the others, a process that left the
// session after forking may have left a child on the terminal.
bool PortScanner::walk_strays(unsigned long tty, std::span<const pid_t> shells) noexcept {
    // processes_ serves here as a queue, filled at tail and read at head. process_count_ is not
    // touched, so these entries do not pass for a process table.
    int tail = 0;
    bool complete = true;
    auto queue_children = [&](pid_t pid) {
        return for_each_task(pid, [&](pid_t tid) {
            return for_each_child(pid, tid, [&](pid_t child) {
                if (tail == kMaxProcesses) {
                    complete = false;
                    return;
                }
                processes_[static_cast<std::size_t>(tail++)] = {child, pid};
            });
        });
    };
    if (!queue_children(::getpid())) return false;
    for (int head = 0; head < tail; ++head) {
        const pid_t pid = processes_[static_cast<std::size_t>(head)].pid;
        // This shell is a member already, and the other shells lead sessions of their own, whose
        // processes must not be counted here.
        if (pid == shell_pid_ || std::find(shells.begin(), shells.end(), pid) != shells.end()) continue;
        unsigned long tty_nr = 0;
        if (!controlling_terminal(pid, tty_nr)) {
            complete = false;  // gone: its children come to us after our list was read
            continue;
        }
        if (tty != 0 && tty_nr == tty) {
            // Its descendants are left to walk_member. A process off the terminal has its children
            // queued instead: if 300 has no terminal but its child 301 is on ours, 301 becomes a
            // member and 300 does not.
            if (!add_member(pid)) complete = false;
        } else if (!queue_children(pid)) {
            complete = false;
        }
    }
    return complete;
}

bool PortScanner::walk_session(unsigned long tty, PortScanMemo& memo, std::span<const pid_t> shells) noexcept {
    // Strays come first, so that the loop below walks them and their descendants together with the
    // shell's. A failure does not stop it, as the ports found are still reported.
    bool complete = walk_strays(tty, shells);
    for (int walked = 0; walked < member_count_; ++walked) {
        if (!walk_member(members_[static_cast<std::size_t>(walked)], memo)) complete = false;
    }
    return complete;
}

PortList PortScanner::scan_session_ports(int master_fd, pid_t shell_pid, PortScanMemo& memo,
                                         std::span<const pid_t> shells) noexcept {
    // The kernel may be built without children lists, so the daemon's own is tried once and the
    // answer kept for later scans.
    if (children_lists_ == ChildrenLists::Unknown) {
        FixedText<96> probe;
        probe.format("/proc/%d/task/%d/children", static_cast<int>(::getpid()), static_cast<int>(::getpid()));
        children_lists_ = ::access(probe.c_str(), R_OK) == 0 ? ChildrenLists::Present : ChildrenLists::Missing;
    }
    if (children_lists_ == ChildrenLists::Missing) return scan_listening_ports(master_fd, shell_pid);

    // Counters, sockets and the open descriptor of another shell say nothing about this one, so
    // the memo starts afresh.
    if (memo.shell_pid != shell_pid) {
        memo = PortScanMemo{};
        memo.shell_pid = shell_pid;
    }
    if (memo.tty == 0) memo.tty = terminal_device(master_fd);
    // None of the recorded threads has run, so their sockets are the ones already known. The walk
    // and the reading of descriptors are skipped, and only the TCP tables are read again.
    if (memo.valid && memo_holds(memo)) {
        inode_count_ = memo.socket_count;
        std::copy(memo.sockets.begin(), memo.sockets.begin() + memo.socket_count, inodes_.begin());
        return match_tables();
    }

    shell_pid_ = shell_pid;
    process_count_ = 0;
    member_count_ = 0;
    inode_count_ = 0;
    // Cleared before the tasks are overwritten, so that a walk that ends incomplete leaves no memo
    // that could pass as valid.
    memo.valid = false;
    memo.task_count = 0;
    members_[static_cast<std::size_t>(member_count_++)] = shell_pid;
    const bool complete = walk_session(memo.tty, memo, shells);
    // The descriptors are read after the counters: a socket opened in between may be missed now,
    // but its thread's counters will differ at the next scan and force a new walk.
    collect_socket_inodes();
    PortList result = match_tables();  // sorts the inodes
    // Kept only if no process or thread was missed, the inodes fit the memo, and the inode array
    // did not fill up. Otherwise the result is still returned, and the next scan walks again.
    if (complete && inode_count_ <= PortScanMemo::kMaxSockets && inode_count_ < kMaxInodes) {
        std::copy(inodes_.begin(), inodes_.begin() + inode_count_, memo.sockets.begin());
        memo.socket_count = inode_count_;
        memo.valid = true;
    }
    return result;
}

}  // namespace morv
