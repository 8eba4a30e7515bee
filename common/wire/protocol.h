// The agent protocol's fixed words in one place: the version, the op names,
// the daemon's error messages and the session-name rule. The daemon answers
// with these and morv reads its answers with them, so the two cannot drift.
// Each text is exactly what travels on the wire.
#pragma once

#include <cstddef>
#include <string_view>

namespace morv {

inline constexpr int kProtocolVersion = 2;

// "relay --no-start" joins a daemon that runs and starts none: where none
// answers it makes nothing, says kRelayNoDaemon on standard error and exits
// with kRelayNoDaemonExit. An older relay ignores the word and starts one.
inline constexpr std::string_view kRelayNoStart = "--no-start";
inline constexpr std::string_view kRelayNoDaemon = "morv-agent: no daemon runs here";
inline constexpr int kRelayNoDaemonExit = 3;

// Requests a client sends, and the frames the daemon sends back or pushes.
namespace op {
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kQuit = "quit";
inline constexpr std::string_view kAttach = "attach";
inline constexpr std::string_view kDetach = "detach";
inline constexpr std::string_view kInput = "input";
inline constexpr std::string_view kResize = "resize";
inline constexpr std::string_view kSignal = "signal";
inline constexpr std::string_view kKill = "kill";
inline constexpr std::string_view kEndAll = "endAll";
inline constexpr std::string_view kCheckpoint = "checkpoint";
inline constexpr std::string_view kState = "state";
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kProcess = "process";
inline constexpr std::string_view kApi = "api";
inline constexpr std::string_view kApiReply = "apiReply";
inline constexpr std::string_view kLabel = "label";
// The record of a session's commands and its time index, by name.
inline constexpr std::string_view kCommands = "commands";
inline constexpr std::string_view kTimes = "times";
// The session's shell for one `morv run` at a time: asked for, and pushed
// to a client that waited for it.
inline constexpr std::string_view kClaim = "claim";
inline constexpr std::string_view kClaimed = "claimed";
// A run asks the agent to give the shell at the terminal morv's hooks.
inline constexpr std::string_view kHooks = "hooks";
// Pushed to it once the shell has them, or has not.
inline constexpr std::string_view kHooked = "hooked";
// Pushed to a client attached with "commands": a command started or ended,
// or the shell shows a prompt.
inline constexpr std::string_view kCommand = "command";
// A client asks for a datagram link: a UDP port and a key for it.
inline constexpr std::string_view kDatagram = "datagram";
// Used by the agent itself only: a daemon replaces its program by a newer agent.
inline constexpr std::string_view kUpgrade = "upgrade";
// Replies and pushed frames.
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kDetached = "detached";
// Pushed to a client with an input stream: how much of it the terminal has.
inline constexpr std::string_view kInputAck = "inputAck";
}  // namespace op

// The "message" of the daemon's {"op":"error"} replies.
namespace daemon_error {
// Framing; after the two "too long" ones the daemon closes the connection.
inline constexpr std::string_view kFrameTooLong = "frame too long";
inline constexpr std::string_view kRawPayloadTooLong = "raw payload too long";
inline constexpr std::string_view kBadFrame = "bad frame";
inline constexpr std::string_view kNoOp = "no op";
inline constexpr std::string_view kUnknownOp = "unknown op";
inline constexpr std::string_view kHelloFirst = "hello first";
// Sessions.
inline constexpr std::string_view kNotAttached = "not attached";
inline constexpr std::string_view kBadSessionName = "bad session name";
inline constexpr std::string_view kNoSuchSession = "no such session";
inline constexpr std::string_view kTooManySessions = "too many sessions";
// "kill" with "ended" of a session whose program runs.
inline constexpr std::string_view kStillRunning = "session is still running";
// Followed by the system's error text.
inline constexpr const char* kCannotCreateLogFormat = "cannot create log: %s";
inline constexpr const char* kForkptyFormat = "forkpty: %s";
// Followed by the item, as given.
inline constexpr const char* kBadEnvItemFormat = "bad env item (neither NAME=value nor NAME): \"%s\"";
// Pane calls.
inline constexpr std::string_view kMethodRequired = "method is required";
inline constexpr std::string_view kNoPane =
    "no session for that pane: is this a Morv remote pane, and is MORV_PANE set?";
inline constexpr std::string_view kNoAnswerer = "no Morv is attached to this pane right now";
inline constexpr std::string_view kTooManyRequests = "too many requests waiting";
inline constexpr std::string_view kMethodTooLong = "method too long";
inline constexpr std::string_view kArgumentsTooLong = "arguments too long";
inline constexpr std::string_view kAnswerTooLong = "the answer is too long";
inline constexpr std::string_view kWentAway = "the terminal application went away before answering";
// Upgrades (the other refusals name the file and say what is wrong with it).
inline constexpr std::string_view kPathRequired = "path is required";
inline constexpr std::string_view kPathNotAbsolute = "path must be absolute";
inline constexpr std::string_view kPathTooLong = "path too long";
inline constexpr std::string_view kNotServing = "this daemon serves no socket";
// The datagram link.
inline constexpr std::string_view kNoDatagrams = "this agent has no datagram link";
inline constexpr std::string_view kTooManyClients = "too many clients";
inline constexpr std::string_view kNoUdpPort = "no UDP port free in MORV_UDP_PORTS";
}  // namespace daemon_error

// A session name is 1 to 63 letters, digits, '.', '_' and '-': it names the
// session's files, so it can never climb out of the sessions directory.
inline constexpr std::size_t kMaxSessionName = 63;

constexpr bool valid_session_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > kMaxSessionName) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace morv
