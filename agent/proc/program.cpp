/*
 * Walks from one pid down through newest children and writes each process as a JSON object into
 * the caller's text. A name comes from the exe link or comm, the arguments from cmdline. Each
 * object is finished in an Element of its own and copied out whole or not at all, so the array
 * stays well formed wherever the walk stops. Nothing is kept between calls, and a process that
 * exits midway simply ends the chain.
 */
#include "agent/proc/program.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "agent/proc/procfs.h"
#include "common/wire/json.h"

namespace morv {

namespace {

constexpr int kChainLength = 5;
constexpr std::size_t kLinkRead = 1023;
constexpr std::size_t kNameKept = 127;
constexpr std::size_t kCmdlineRead = 4095;
constexpr int kArgsKept = 5;
constexpr std::size_t kArgKept = 96;
// Two elements of full size do not fit kProgramText: 1 + 1023 + 1023 + 2 is above 1600. Long
// command lines can therefore end the chain before kChainLength does.
constexpr std::size_t kElementLimit = 1023;
constexpr std::size_t kListRead = 1023;

// The element of one process, built piece by piece; a piece that would take
// it past the limit spoils the whole element rather than cutting it.
class Element {
public:
    void append(std::string_view piece) noexcept {
        // Once spoiled, shorter pieces are refused too. At length 1000 a piece of 30 is dropped; a
        // closing quote would still fit, but adding it after the gap would give broken JSON.
        if (spoiled_ || len_ + piece.size() > kElementLimit) {
            spoiled_ = true;
            return;
        }
        std::memcpy(buf_ + len_, piece.data(), piece.size());
        len_ += piece.size();
    }
    bool spoiled() const noexcept { return spoiled_; }
    std::string_view view() const noexcept { return {buf_, len_}; }

private:
    char buf_[kElementLimit + 1];
    std::size_t len_ = 0;
    bool spoiled_ = false;
};

// Base name of the executable, or the kernel's command name when the link
// cannot be read (kernel threads, zombies, other users' processes).
bool process_name(pid_t pid, FixedText<kNameKept + 1>& name) noexcept {
    FixedText<64> path;
    path.format("/proc/%ld/exe", static_cast<long>(pid));
    char link[kLinkRead + 1];
    ssize_t n = retry_eintr([&] { return ::readlink(path.c_str(), link, kLinkRead); });
    if (n > 0) {
        std::string_view text(link, static_cast<std::size_t>(n));
        // The kernel adds this suffix when the executable has been unlinked, as after an upgrade:
        // "/usr/bin/vim (deleted)" becomes "vim".
        if (auto cut = text.find(" (deleted)"); cut != std::string_view::npos) text = text.substr(0, cut);
        if (auto slash = text.rfind('/'); slash != std::string_view::npos) text = text.substr(slash + 1);
        name.assign(text);
    } else {
        path.format("/proc/%ld/comm", static_cast<long>(pid));
        char comm[kNameKept];
        ssize_t m = procfs::read_once(path.c_str(), comm, sizeof comm);
        if (m <= 0) return false;
        std::string_view text(comm, static_cast<std::size_t>(m));
        if (auto nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
        name.assign(text);
    }
    return !name.empty();
}

void append_arguments(pid_t pid, Element& element) noexcept {
    FixedText<64> path;
    path.format("/proc/%ld/cmdline", static_cast<long>(pid));
    char data[kCmdlineRead];
    ssize_t n = procfs::read_once(path.c_str(), data, sizeof data);
    // Kernel threads and zombies have an empty cmdline; they keep their name with an empty argv.
    if (n <= 0) return;
    std::string_view rest(data, static_cast<std::size_t>(n));
    int kept = 0;
    // The first argument is kept even if it holds '='. Skipped ones do not use up kArgsKept: "env
    // A=1 make -j4" gives "env", "make", "-j4".
    for (bool first = true; !rest.empty() && kept < kArgsKept; first = false) {
        std::size_t end = rest.find('\0');
        // Without a NUL, as when the read cut the last argument short, end is npos and the whole
        // remainder is taken.
        std::string_view arg = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        // Later assignments are environment settings of env-style launchers,
        // not what the user would call the command's arguments.
        if (!first && arg.find('=') != std::string_view::npos) continue;
        FixedText<207> escaped;
        json_escape(escaped, arg.substr(0, kArgKept));
        // The comma depends on what was kept, not on the position, so a skipped argument leaves no
        // stray comma.
        element.append(kept ? ",\"" : "\"");
        element.append(escaped.view());
        element.append("\"");
        ++kept;
        if (element.spoiled()) return;
    }
}

// Largest pid in a children list.
pid_t newest_listed(std::string_view text) noexcept {
    pid_t best = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        long long value = 0;
        for (; i < text.size() && procfs::is_digit(text[i]); ++i) {
            // Digits stop counting once the value is past the largest pid, so a long run of them
            // cannot overflow; the check below then rejects the number.
            if (value <= 0x7fffffff) value = value * 10 + (text[i] - '0');
        }
        // A character that is neither digit nor space would leave i where it is, so the loop must
        // end here.
        if (i == start || value == 0) break;
        if (value > best && value <= 0x7fffffff) best = static_cast<pid_t>(value);
        while (i < text.size() && text[i] == ' ') ++i;
    }
    return best;
}

pid_t newest_by_scan(pid_t parent) noexcept {
    procfs::Dir dir = procfs::open_dir("/proc");
    if (!dir) return -1;
    pid_t best = 0;
    while (dirent* e = ::readdir(dir.get())) {
        if (!procfs::is_digit(e->d_name[0])) continue;
        FixedText<96> path;
        path.format("/proc/%s/stat", e->d_name);
        char stat[kListRead + 1];
        const char* fields = procfs::read_stat_fields(path.c_str(), stat, sizeof stat);
        if (!fields) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(fields, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
        long pid = std::strtol(e->d_name, nullptr, 10);
        if (pid > best && pid <= 0x7fffffff) best = static_cast<pid_t>(pid);
    }
    return best;
}

// Returns 0 or -1 when there is no child to follow, and either ends the caller's loop. An empty
// children file is a full answer and starts no scan; one that cannot be read gives -1 and does.
pid_t newest_child(pid_t pid, ChildLookup lookup) noexcept {
    if (lookup == ChildLookup::ChildrenFile) {
        FixedText<96> path;
        path.format("/proc/%ld/task/%ld/children", static_cast<long>(pid), static_cast<long>(pid));
        char list[kListRead];
        ssize_t n = procfs::read_once(path.c_str(), list, sizeof list);
        // A list that fills the buffer goes on beyond it, and the newest
        // children come last: only the scan can tell which is the newest then.
        if (n >= 0 && static_cast<std::size_t>(n) < sizeof list)
            return newest_listed({list, static_cast<std::size_t>(n)});
    }
    return newest_by_scan(pid);
}

}  // namespace

void describe_program(pid_t pid, FixedText<kProgramText>& out, ChildLookup lookup) noexcept {
    char* text = out.raw();
    std::size_t pos = 0;
    text[pos++] = '[';
    pid_t current = pid;
    for (int count = 0; current > 0 && count < kChainLength; ++count) {
        FixedText<kNameKept + 1> name;
        if (!process_name(current, name)) break;
        FixedText<207> escaped;
        json_escape(escaped, name.view());
        Element element;
        element.append(count ? ",{\"exe\":\"" : "{\"exe\":\"");
        element.append(escaped.view());
        element.append("\",\"argv\":[");
        append_arguments(current, element);
        element.append("]}");
        if (element.spoiled()) break;
        std::string_view piece = element.view();
        // The 2 keeps room for the closing bracket and one byte more: at pos 1400 a piece of 198
        // still fits, one of 199 ends the chain. Every failure leaves the loop, so a count above 0
        // means an element stands before this one and the leading comma is right.
        if (pos + piece.size() + 2 > kProgramText) break;
        std::memcpy(text + pos, piece.data(), piece.size());
        pos += piece.size();
        current = newest_child(current, lookup);
    }
    text[pos++] = ']';
    out.commit(pos);
}

}  // namespace morv
