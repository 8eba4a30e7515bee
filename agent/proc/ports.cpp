#include "agent/proc/ports.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdlib.h>
#include <string_view>
#include <sys/stat.h>

#include "agent/proc/procfs.h"
#include "common/base/text.h"

namespace morv {

namespace {

constexpr unsigned kListening = 0x0A;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Device number of the session's terminal, 0 when it cannot be had.
unsigned long terminal_device(int master_fd) noexcept {
    char name[64];
    if (master_fd < 0 || ::ptsname_r(master_fd, name, sizeof name) != 0) return 0;
    struct stat st {};
    if (::stat(name, &st) != 0) return 0;
    return static_cast<unsigned long>(st.st_rdev);
}

}  // namespace

bool PortScanner::listed(pid_t pid) const noexcept {
    return std::find(members_.begin(), members_.begin() + member_count_, pid) != members_.begin() + member_count_;
}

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
            if (n <= static_cast<ssize_t>(kPrefix.size())) continue;
            std::string_view text(link, static_cast<std::size_t>(n));
            if (!text.starts_with(kPrefix)) continue;
            std::uint64_t inode = 0;
            const char* digits = link + kPrefix.size();
            auto [end, ec] = std::from_chars(digits, link + n, inode);
            if (ec != std::errc{} || end == digits) continue;
            inodes_[static_cast<std::size_t>(inode_count_++)] = inode;
            if (inode_count_ == kMaxInodes) return;
        }
    }
}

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

PortList PortScanner::scan_listening_ports(int master_fd, pid_t shell_pid) noexcept {
    shell_pid_ = shell_pid;
    process_count_ = 0;
    member_count_ = 0;
    inode_count_ = 0;
    members_[static_cast<std::size_t>(member_count_++)] = shell_pid;

    read_process_table(terminal_device(master_fd));
    add_descendants();
    collect_socket_inodes();

    PortList result;
    if (inode_count_ == 0) return result;
    // Sorted for the lookups of the table lines; the order found carries no meaning.
    std::sort(inodes_.begin(), inodes_.begin() + inode_count_);
    match_table("/proc/net/tcp", result);
    match_table("/proc/net/tcp6", result);

    for (int i = 1; i < result.count; ++i) {
        int v = result.ports[static_cast<std::size_t>(i)];
        int j = i;
        for (; j > 0 && result.ports[static_cast<std::size_t>(j - 1)] > v; --j)
            result.ports[static_cast<std::size_t>(j)] = result.ports[static_cast<std::size_t>(j - 1)];
        result.ports[static_cast<std::size_t>(j)] = v;
    }
    return result;
}

}  // namespace morv
