// The client's side of the agent's frames: an incremental decoder for the
// byte stream that comes back through the relay (frames split anywhere, data
// payloads behind their headers) and builders for the requests it sends.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire/byte_queue.h"
#include "common/wire/protocol.h"

namespace morv::link {

// Members in the order the agent wrote them, so that what is passed on
// (`morv ls --json`) reads as the agent's own.
using Json = nlohmann::ordered_json;

struct Frame {
    std::string text;     // the JSON text as it came
    std::string payload;  // the raw bytes behind a data frame
    Json object;          // the text read

    // A member, or nullptr when there is none.
    const Json* get(std::string_view key) const;
    std::string_view op() const;
    // A string member; empty when there is none or it is not a string.
    std::string_view str(std::string_view key) const;
    // A number's integer part (saturated), a flag as 1 or 0; def otherwise.
    std::int64_t num(std::string_view key, std::int64_t def = 0) const;
    bool flag(std::string_view key) const { return num(key) != 0; }
};

class FrameDecoder {
public:
    enum class Result { Frame, NeedMore, Bad };

    void feed(const char* bytes, std::size_t n) { buf_append(buf_, bytes, n); }
    // Takes the next complete frame off the stream. Bad means the stream can
    // no longer be followed (a length or payload size out of range, a text
    // that is not an object); the caller drops the connection.
    Result take(Frame& out);
    void clear() { buf_.reset(); }
    std::size_t pending() const { return buf_.pending(); }

private:
    ByteQueue buf_;
};

// The text with every byte that is not part of well-formed UTF-8 replaced
// by U+FFFD. The agent copies names, labels and paths byte for byte and cuts
// long ones at a byte limit; a strict reader would take such a frame for a
// broken stream.
std::string valid_utf8(std::string_view text);

// A member's integer part, saturated; a flag as 1 or 0; def for anything else.
std::int64_t json_number(const Json* v, std::int64_t def = 0);

// JSON string literal, quotes included.
std::string json_quote(std::string_view s);

struct AttachRequest {
    std::string_view name;
    std::string_view dir;  // where a new session starts; empty: the agent's choice
    bool create = false;
    std::optional<std::uint64_t> since;
    // Only the last this many bytes of the log, with the modes the output
    // before them left on ("modes" in the reply); 0: all from since. An
    // agent that does not know the member sends all from since.
    std::uint64_t tail = 0;
    int cols = 0, rows = 0;
    bool watch = false;
    // Asks for the session's command events ("command" frames) and the
    // shell's state in the reply.
    bool commands = false;
    const std::vector<std::string>* argv = nullptr;
    // For a new session without argv: the creator's shell ($SHELL), which
    // the agent starts when its host has it.
    std::string_view shell;
    // For a new session: variables to set, and whether they are the whole
    // environment rather than changes to the agent's own.
    const std::vector<std::string>* env = nullptr;
    bool whole_env = false;
    // The client's input stream and the offset of the first byte this link
    // carries of it; empty: none (the agent then acknowledges nothing).
    std::string_view input;
    std::uint64_t input_at = 0;
};
std::string hello_request();

// What an agent says it can do: the "features" of its hello reply (the same
// words as `morv-agent version --features`). An agent that names none, as
// those from before the member, has none of them; anything in the list but a
// string is passed over.
class AgentFeatures {
public:
    static AgentFeatures of(const Frame& hello_reply);
    bool has(std::string_view word) const;

private:
    std::vector<std::string> words_;
};

std::string attach_request(const AttachRequest& r);
std::string resize_request(int cols, int rows);

// Appends one frame (length and text) and, for input, the payload behind it.
void queue_text(ByteQueue& q, std::string_view text);
void queue_input(ByteQueue& q, const char* bytes, std::size_t n);
// A checkpoint: bytes that draw the terminal as it is, at cols x rows, to
// stand for the session's history from now on.
void queue_checkpoint(ByteQueue& q, std::string_view bytes, int cols, int rows);

}  // namespace morv::link
