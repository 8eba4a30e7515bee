// Frames between the helper and its clients: a 4-byte big-endian length and a
// JSON object, and at most one descriptor riding on the frame's first send.
// Also the socket address rule and the readers of fields in received objects.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/un.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/fd.h"

namespace morv::helper::SessionHelperWire {

using Object = nlohmann::json;

// Largest body a receiver accepts.
inline constexpr std::uint32_t kMaxFrame = 1u << 20;
// Longest socket path, in bytes, that an address is made for.
inline constexpr std::size_t kMaxSocketPath = 103;

// The one error of the frame operations; its text is all it carries.
class Failure : public std::runtime_error {
public:
    explicit Failure(std::string description) : std::runtime_error(std::move(description)) {}
    std::string description() const { return what(); }
};

// A frame read: its object, and the descriptor that came with its prefix.
struct Received {
    Object object;
    UniqueFd fd;
    // A descriptor was sent but could not be received: this process had
    // none left to take it as (the kernel drops it, and says so).
    bool fdLost = false;
};

// Sends the object as one frame, with the descriptor (when not -1) on its
// first send. Fails with Failure, or with the JSON writer's own error.
void writeFrame(const Object& object, int fd, int socket);
// Nothing at a clean end of stream. A descriptor that came with a frame that
// cannot be completed is closed before this fails.
std::optional<Received> readFrame(int socket);
std::vector<char> readExactly(std::size_t count, int socket);
void sendAll(std::span<const char> bytes, int socket, int fd = -1);

std::optional<sockaddr_un> unixAddress(std::string_view path);

std::optional<std::string> stringField(const Object& object, std::string_view key);
// Numbers with a fraction are cut toward zero; true and false read as 1 and 0.
std::optional<std::int64_t> intField(const Object& object, std::string_view key);
// Numbers read as true when not zero.
std::optional<bool> boolField(const Object& object, std::string_view key);

}  // namespace morv::helper::SessionHelperWire
