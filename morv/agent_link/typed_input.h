// The user's typing as one stream, kept until the agent acknowledges it: a
// link that drops may have carried bytes the session never got, and what is
// typed while the client reconnects has no link to go to. Both go out on
// the next link, in order, and the agent writes each byte once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morv::link {

class TypedInput {
public:
    // Typing kept beyond this is dropped: the keyboard is read on (the
    // give-up key must get through), but a paste into a dead link has to end
    // somewhere.
    static constexpr std::size_t kKeptLimit = 1 << 20;

    TypedInput();  // with a fresh random stream id

    // The stream's id, as the attach request names it ("input").
    const std::string& id() const { return id_; }
    // The stream offset of the oldest byte kept: where the next link starts ("inputAt").
    std::uint64_t kept_from() const { return acked_; }
    std::size_t kept() const { return kept_.size(); }
    // The stream offset just past the last byte typed.
    std::uint64_t end() const { return acked_ + kept_.size(); }
    bool full() const { return kept_.size() >= kKeptLimit; }

    // Typed bytes, kept until acknowledged (false: dropped, there is no room).
    bool add(std::string_view bytes);
    // The agent has written everything below offset in.
    void acknowledge(std::uint64_t in);
    // A new link attached. streams: its agent knows input streams. Its
    // attach named kept_from() as the offset of the first byte this link
    // carries ("inputAt"), and the agent counts what arrives from there, so
    // everything kept goes out again from there, also what the reply says
    // the agent has (it drops those bytes itself); acknowledge the reply's
    // "in" only after. An agent that knows no streams could not tell a byte
    // sent again from a new one: what an earlier link carried must not go
    // again (it may have arrived), only what no link has had.
    void relinked(bool streams);
    // What the current link has not been given yet; mark_sent after giving it.
    std::string_view unsent() const;
    void mark_sent() { sent_ = end(); }

private:
    std::string id_;
    std::string kept_;         // from offset acked_ on
    std::uint64_t acked_ = 0;  // stream offset of kept_'s first byte
    std::uint64_t sent_ = 0;   // stream offset past the last byte a link was given
};

}  // namespace morv::link
