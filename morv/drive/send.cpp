// `morv send`: input for a session, as the user's terminal would type it.
#include "morv/drive/commands.h"

#include "morv/tty/failure.h"
#include "morv/drive/keys.h"
#include "morv/drive/paste.h"
#include "common/base/clock.h"
#include "morv/agent_link/session_watch.h"
#include "morv/tty/screen.h"
#include "morv/tty/text.h"

namespace morv::drive {

using link::SessionWatch;
namespace {

// Reads the session's output as far as the attach found it, for the modes
// the program has set: the keys it expects and whether it takes pastes.
struct ModeReader : SessionWatch::Handler {
    ModeReader(std::uint64_t upto) : end(upto) {}
    void output(std::string_view bytes, std::uint64_t offset) override {
        screen.feed(bytes);
        reached = offset + bytes.size();
    }
    void skipped(std::uint64_t, std::uint64_t to) override { reached = to; }
    bool done() const override { return reached >= end; }
    std::uint64_t end;
    std::uint64_t reached = 0;
    tty::Screen screen{24, 80};
};

// Output that follows the input, until it has been quiet for a moment: the
// echo of what was typed, so that a wait begun after this send returns
// never takes that echo for the program's output.
struct Settle : SessionWatch::Handler {
    void output(std::string_view, std::uint64_t) override { got = true; }
    bool done() const override { return false; }
    bool got = false;
};
constexpr std::uint64_t kEchoQuietMs = 50;
constexpr std::uint64_t kEchoAtMostMs = 500;

}  // namespace

int run_send(const SendOptions& o) {
    std::string text;
    for (const std::string& w : o.words) text += (text.empty() ? "" : " ") + w;
    std::vector<std::string> words = o.words;

    // Cursor keys and pastes depend on modes the program set in its output;
    // only then is the log read from its start.
    bool modes_matter = o.as == SendOptions::As::paste;
    if (o.as == SendOptions::As::keys) {
        KeyBytes normal = key_bytes(words, CursorKeys::normal);
        if (!normal.ok()) return tty::failure("no key called " + tty::printable(normal.bad) + " (keys: " +
                                              std::string(key_names()) + ")",
                                              tty::kExitUsage);
        modes_matter = normal.bytes != key_bytes(words, CursorKeys::application).bytes;
    }

    SessionWatch watch(o.target, o.name, SessionWatch::Mode::typing);
    auto until = now_ms() + 30000;
    if (auto err = watch.open(modes_matter ? std::optional<std::uint64_t>(0) : std::nullopt, until))
        return tty::failure(*err);
    const read::SessionState& s = watch.state();
    if (s.exited) return tty::failure(o.name + " has ended (status " + std::to_string(s.status) + ")");
    if (s.password && !o.secret)
        return tty::failure(o.name + " waits at a password prompt; give --secret to type there", tty::kExitUsage);

    std::string bytes = text;
    if (modes_matter) {
        ModeReader modes(s.size);
        if (watch.position() < s.size) {
            auto outcome = watch.follow(modes, until);
            if (outcome != SessionWatch::Outcome::done)
                return tty::failure(watch.error().empty() ? "cannot read " + o.name + "'s output" : watch.error());
        }
        modes.screen.flush();
        const tty::ModeTracker& m = modes.screen.modes_so_far();
        if (o.as == SendOptions::As::keys)
            bytes = key_bytes(words, m.on(1) ? CursorKeys::application : CursorKeys::normal).bytes;
        else
            bytes = paste_bytes(text, m.on(2004));
    } else if (o.as == SendOptions::As::keys) {
        bytes = key_bytes(words, CursorKeys::normal).bytes;
    }
    if (!watch.type(bytes)) return tty::failure("the connection to the agent broke before the input was sent");
    watch.deliver_before_leaving();

    auto last = now_ms() + kEchoAtMostMs;
    for (Settle settle; now_ms() < last; settle.got = false) {
        watch.follow(settle, std::min(now_ms() + kEchoQuietMs, last));
        if (!settle.got) break;
    }
    return tty::kExitOk;
}

}  // namespace morv::drive
