// morv as a client of Morv Helper: where the helper's socket is, starting the
// helper when nobody answers there, and its requests as calls. Frames are the
// helper's own wire code; nothing here knows their bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "common/base/fd.h"
#include "common/helper_wire/wire.h"
#include "morv/tty/failure.h"

namespace morv::hold {

namespace helper_wire = morv::helper::SessionHelperWire;

struct HelperPlace {
    std::string socket;      // the socket path the helper serves
    std::string executable;  // --helper as given; empty for the default
};

// "$XDG_RUNTIME_DIR/morv/helper.sock", else "helper.sock" in the agent's
// state directory. Throws when neither can be named or the path is too long
// for a socket.
std::string default_helper_socket();

// The helper program to start: a path as given, a bare name on PATH, or by
// default morv-helper beside morv (or in the build tree), else on PATH.
std::string helper_executable(const std::string& given);

// One entry of the helper's "list".
struct HeldEntry {
    std::string id;
    std::int64_t pid = 0;
    bool held = false;
    bool exited = false;
    std::int64_t status = 0;  // wait status, as the kernel reports it
    std::int64_t drained = 0;
    bool eof = false;
};

// What "reclaim" gives back: the output kept while nobody held the session,
// and the session's pseudo-terminal master.
struct Reclaimed {
    std::string drained;
    pid_t pid = 0;
    bool exited = false;
    std::int64_t status = 0;
    bool eof = false;
    UniqueFd master;
};

// The status a shell would report for a wait status: the exit code, or 128
// plus the signal that ended the program.
int shell_status(std::int64_t wait_status);

class HelperConnection {
public:
    // Connects and says hello; nullopt when nothing listens at the path.
    // Throws when something answers but is not a helper that speaks "v" 1.
    static std::optional<HelperConnection> connect(const std::string& socket);

    int socket() const { return socket_.get(); }
    pid_t helper_pid() const { return helper_pid_; }

    // One request and its reply frame; throws when the connection fails.
    helper_wire::Object request(const helper_wire::Object& req, int fd = -1);

    helper_wire::Object list_json();  // the "sessions" array as sent
    std::vector<HeldEntry> list();
    std::optional<HeldEntry> find(const std::string& id);
    // nullopt when the helper has no such session.
    std::optional<Reclaimed> reclaim(const std::string& id);
    void hold(const std::string& id, pid_t pid, int master);
    // A hold of a name the helper does not keep yet; false when another
    // client has just taken it (that one's program is the session then).
    bool hold_new(const std::string& id, pid_t pid, int master);
    // The end of the session's program as the helper's exit watch has it,
    // waiting up to ms for it ("waitExit"). An older helper that knows no
    // such request: unknown.
    struct ProgramEnd {
        enum class Is { exited, running, gone, unknown } is = Is::unknown;
        std::int64_t status = 0;  // wait status, once exited
    };
    ProgramEnd wait_exit(const std::string& id, int ms);
    // False when the helper has no such session.
    bool release(const std::string& id);
    bool end(const std::string& id);

private:
    HelperConnection(UniqueFd s, std::string path) : socket_(std::move(s)), path_(std::move(path)) {}
    UniqueFd socket_;
    std::string path_;  // the helper's socket, for what is said about it
    pid_t helper_pid_ = 0;
};

// Connects to the helper at place.socket, starting place's helper program
// there when nobody answers and no other helper is starting up or taking
// over. Throws with the reason when no helper can be had.
HelperConnection reach_helper(const HelperPlace& place);

// A helper started in the background: not morv's child, in its own session,
// standard input and output on /dev/null, standard error appended to the log
// beside the socket, no descriptor of morv's but those.
struct StartedHelper {
    pid_t pid = -1;
    UniqueFd pidfd;           // readable once the helper has ended
    std::string log_path;
    std::uint64_t log_offset = 0;  // where its lines start in the log
    bool ended() const;
    // What the helper logged since it was started.
    std::string log_since_start() const;
};
StartedHelper start_helper(const std::string& executable, const std::string& socket,
                           const std::vector<std::string>& extra_args = {});

// The log that helpers started by morv write to: the socket path and ".log".
std::string helper_log_path(const std::string& socket);

// True when no helper holds the lock file of the socket path.
bool helper_lock_free(const std::string& socket);

}  // namespace morv::hold
