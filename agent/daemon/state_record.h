// The daemon's state as it crosses an upgrade: written by the running image
// into a sealed memory file, read by the new executable that replaces it in
// the same process, and read back by the old image when the new one refuses.
//
// Layout (native byte order and widths: writer and reader run on the same
// machine, and the new executable was checked to be built for this platform):
//
//   header   8 bytes "morvstat", u32 format (kStateFormat), u32 0,
//            u64 length of the whole record,
//            text: agent version of the writer, text: its executable's path,
//            i32 slot and u64 serial of the client that asked for the upgrade
//   daemon   every field of the daemon object that outlives one pass of the
//            loop, then the three tables (clients, sessions, pane calls), each
//            as a u32 count of the slots in use and, per slot, its u32 number
//            and its fields
//
// The fields themselves, and their order, are listed once, in
// Daemon::carry_state (state_record.cpp); writer and reader both run that one
// list, so they cannot drift apart. A text is a u32 length and its bytes, a
// byte queue a u64 length and its pending bytes, a descriptor its i32 number
// (-1 for none): the descriptors themselves cross the exec open, with their
// close-on-exec flag cleared.
//
// Any change to that list is a new format: raise kStateFormat, and read a
// field added later only when the record's format has it, so that a daemon
// of an older release can still become this one. A reader takes only the
// formats it knows, exactly as long as written, and refuses anything else,
// whereupon the image that wrote the record takes its state back. Fields an
// older record lacks keep the values of a fresh daemon.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/base/text.h"

namespace morv {

// 2 added the clients' window sizes and attach order, 3 the pending "from"
// notice of a client moved past output it was never sent, 4 the input
// streams (the sessions' tables and counters, each client's stream and place),
// 5 the line discipline last reported (echo, canonical input),
// 6 the shells' marks (their key, the command that runs) and who asked for
// commands,
// 7 the datagram links (the UDP port range, each link's socket and channel),
// 8 the runs' claims on their sessions' shells,
// 9 whether each shell's hooks have the keys that empty its line,
// 10 the claims kept for a run whose connection broke,
// 11 how far a POSIX shell has read a command of several lines, 12 the
// shells that took the hooks while they ran and an install under way,
// 13 how far fish's own writes behind a command's start have been passed,
// 14 an install that waits for its shell's line editor.
inline constexpr std::uint32_t kStateFormat = 14;
inline constexpr std::uint32_t kOldestStateFormat = 1;
inline constexpr std::string_view kStateMagic = "morvstat";

// What the header tells the image that reads a record.
struct StateHeader {
    FixedText<32> writer_version;  // agent version of the image that wrote it
    // Its agent_exe: taken back with the state, since /proc/self/exe names a
    // file that has been replaced as "PATH (deleted)".
    FixedText<2048> writer_exe;
    int requester = -1;            // client slot that asked for the upgrade
    std::uint64_t requester_serial = 0;
};

}  // namespace morv
