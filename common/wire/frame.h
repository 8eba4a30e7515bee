// Frames: a 4-byte big-endian length, a JSON object, and for "data", "input"
// and "checkpoint" a raw payload of "n" bytes behind it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/wire/byte_queue.h"

namespace morv {

// Largest JSON text a frame received by the daemon or by read_frame may have.
inline constexpr std::size_t kMaxFrameText = 1048576;
// Largest raw payload a client may announce to the daemon.
inline constexpr std::uint64_t kMaxRawPayload = 16777216;
// Largest payload of one data frame.
inline constexpr std::size_t kMaxDataPayload = 65536;
// Room for the largest formatted frame the daemon builds: the pane API's
// answer carries a result escaped into 16384 bytes.
inline constexpr std::size_t kFormatBuffer = 20480;

void put_be32(unsigned char out[4], std::uint32_t v) noexcept;
std::uint32_t get_be32(const unsigned char in[4]) noexcept;

// Formats a JSON text and queues it as one frame. A text that fails to format
// or does not fit the buffer is not queued at all: a cut text could not be
// read as JSON by the peer.
bool send_frame(ByteQueue& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void send_error(ByteQueue& out, std::string_view message);
void queue_frame_text(ByteQueue& out, std::string_view text);
// The members a data frame may carry beyond "n".
struct DataFrameExtras {
    // The stream offset the payload starts at: the receiver's position was
    // moved by the sender, and it sets its count to from before adding n.
    std::optional<std::uint64_t> from;
    // How much of the receiver's input stream the terminal had been given
    // when the payload was read ("in").
    std::optional<std::uint64_t> in;
};
// Queues a data frame: header then payload.
void queue_data_frame(ByteQueue& out, const char* payload, std::size_t n, DataFrameExtras extras = {});

// Blocking transfer for the short-lived client commands.
bool write_frame(int fd, std::string_view text);
std::optional<std::string> read_frame(int fd);

// Reads or writes exactly n bytes on a blocking descriptor, retrying EINTR.
bool read_exact(int fd, void* buf, std::size_t n);
bool write_all(int fd, const void* buf, std::size_t n);

}  // namespace morv
