// A watch-mode connection to one session, for commands that read a session
// without touching it (`morv log`, `morv capture`, `morv events`, and the
// commands that wait for a session). It never resizes or creates, and types
// only as a typing watch (`morv send`, `morv run`).
//
// It keeps the exact stream position of everything it handed out: when the
// link drops or goes silent, it connects again and attaches from that
// position, so the reader gets every byte once; when the agent skipped output
// the reader could not have (its log was trimmed past it), the reader is told
// where the stream goes on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>

#include "morv/agent_link/agent_frames.h"
#include "morv/agent_link/link.h"

namespace morv::read {

struct WatchEvent {
    enum class Kind : std::uint8_t {
        Attached,  // frame: the attach reply (each attach, the first and every reattach)
        State,     // frame: a state frame
        Output,    // bytes at stream offset `offset`
        Skipped,   // output before `offset` is lost; the stream goes on there
        Ended,     // the session was ended ("detached" from the agent); nothing follows
    };
    Kind kind = Kind::Output;
    cli::Frame frame;
    std::uint64_t offset = 0;
    std::string bytes;
};

struct WatchOptions {
    cli::Target target;
    std::string name;
    std::uint64_t since = 0;  // where the first attach starts (the agent clamps it)
    // How long reconnecting may go on before it gives up.
    std::uint64_t give_up_ms = 60000;
    // Attached as a client whose input reaches the program, not as a watcher.
    bool typing = false;
};

class SessionWatch {
public:
    explicit SessionWatch(WatchOptions o);
    ~SessionWatch();
    SessionWatch(const SessionWatch&) = delete;
    SessionWatch& operator=(const SessionWatch&) = delete;

    // The next event, waiting at most timeout_ms (-1: as long as it takes);
    // nullopt when the time ran out. A text is a failure that ends the
    // watch: the session does not exist, the agent cannot be reached, or
    // reconnecting gave up; it is one line without "morv: ".
    std::variant<std::optional<WatchEvent>, std::string> next(int timeout_ms);

    // Types into the session (a typing watch); false while no link is
    // attached.
    bool type(std::string_view bytes);

    // The stream offset of the next output byte to be handed out.
    std::uint64_t position() const { return handed_; }
    // Leaves the session; the link's relay is given grace_ms to go (and
    // deliver what it still holds) before it is ended.
    void close(int grace_ms = 1000);

private:
    enum class Expect : std::uint8_t { Hello, Attach, Ping };

    bool connect();
    void lose_link();
    void on_frame(cli::Frame f);
    void read_link();
    std::uint64_t wake_at() const;

    WatchOptions o_;
    std::optional<cli::Link> link_;
    cli::FrameDecoder decoder_;
    std::string found_agent_;  // on an ssh host, once the first link found it
    std::deque<Expect> expects_;
    std::deque<WatchEvent> ready_;
    std::optional<std::string> failure_;
    bool ever_attached_ = false;
    // The agent has answered a hello: a link lost from then on is tried
    // again, even before the first attach was answered.
    bool greeted_ = false;
    bool reached() const { return ever_attached_ || greeted_; }
    bool attached_ = false;
    std::uint64_t pos_;     // of the next byte received (some may wait in ready_)
    std::uint64_t handed_;  // of the next byte handed out
    std::uint64_t last_heard_ = 0;
    std::uint64_t ping_sent_ = 0;  // 0: none unanswered
    std::uint64_t next_attempt_ = 0;
    std::uint64_t backoff_ms_ = 0;
    std::uint64_t down_since_ = 0;
    std::string last_problem_;  // why the last link failed, for the give-up line
};

}  // namespace morv::read
