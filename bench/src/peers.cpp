/*
 * Runs several ways of holding a terminal session behind one Peer and Viewer interface, so a
 * benchmark can drive them alike. A Peer is started, asked for new sessions, then for viewers on
 * them, and stopped; its viewers send keystrokes with type() and hand back output from
 * next_output(), adding its size to received_. MorvViewer takes framed messages apart from a
 * socket or a relay's pipes, while the two terminal viewers pass on raw bytes from a
 * pseudo-terminal. Output views point into a buffer of the viewer, so they last until its next
 * next_output() call, and an empty view means the deadline passed.
 */
#include "peers.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <deque>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace bench {

namespace {

// The same 80 by 24 is written out as text in the attach requests and in the tmux command line, so
// a change here has to be made there too.
constexpr int kCols = 80;
constexpr int kRows = 24;
// Up to 1 MiB is asked for in one read. MorvViewer also uses it as the amount of consumed input it
// lets pile up before moving its buffer.
constexpr std::size_t kReadCap = 1 << 20;
// tmux and screen set TMUX and STY inside their sessions, and tmux refuses to attach from within
// itself when it finds TMUX.
const EnvChanges kTerminalEnv = {"TERM=xterm-256color", "TMUX", "STY"};

// ---- morv: frames straight from the daemon, or through `morv-agent relay` ----

std::string frame(std::string_view json) {
    // The length goes in front as four bytes, highest first, and counts the JSON alone. A JSON
    // text of 300 bytes starts with 0, 0, 1, 44, since 1 * 256 + 44 = 300.
    std::string out(4, '\0');
    auto n = static_cast<std::uint32_t>(json.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    out.append(json);
    return out;
}

// Picks the value out by text search instead of a JSON parser: {"op":"ok"} gives ok. The key must
// be spelled without spaces. Without it the result is empty, which matches neither "ok" nor
// "state", so expect_ok() rejects such a reply.
std::string op_of(std::string_view json) {
    constexpr std::string_view key = "\"op\":\"";
    auto at = json.find(key);
    if (at == std::string_view::npos) return {};
    auto start = at + key.size();
    return std::string(json.substr(start, json.find('"', start) - start));
}

// One conversation with the daemon. Data payloads become output; other frames
// are replies or pushed state.
class MorvViewer final : public Viewer {
public:
    // relay_pid_ is read from relay_ after the move, which works because relay_ is declared before
    // it; keep that order. The reading end is non-blocking so that fill() can fall through to
    // wait_fd() and keep its deadline.
    MorvViewer(Fd in, Fd out, Child relay)
        : in_(std::move(in)), out_(std::move(out)), relay_(std::move(relay)), relay_pid_(relay_.pid()) {
        set_nonblocking(in_.get());
    }
    ~MorvViewer() override {
        // Our ends close before the relay is ended, so a relay still reading its stdin sees end of
        // file first.
        in_.reset();
        out_.reset();
        relay_.end();
    }

    void type(std::string_view bytes) override {
        // The raw bytes follow the frame and are not part of its length. Typing abc sends a length
        // of 20, the 20 bytes {"op":"input","n":3}, then the 3 bytes themselves.
        send(R"({"op":"input","n":)" + std::to_string(bytes.size()) + "}", bytes);
    }

    std::string_view next_output(Deadline d) override {
        current_.clear();
        // Output that request() came across while waiting for its reply was put in pending_. It is
        // handed out first, without a read, so nothing is lost or reordered.
        current_.swap(pending_);
        while (current_.empty()) {
            if (!fill(d)) return {};
            // One read may end in the middle of a frame or bring just a reply, leaving current_
            // empty; the loop then reads again under the same deadline.
            parse(current_);
        }
        // Between requests nothing but pushed state arrives, and no measure needs it.
        replies_.clear();
        received_ += current_.size();
        return current_;
    }

    int output_fd() const override { return in_.get(); }
    std::vector<pid_t> pids() const override {
        if (relay_pid_ > 0) return {relay_pid_};
        return {};
    }

    // Sends a request and returns its reply, skipping pushed state frames.
    std::string request(std::string_view json, Deadline d) {
        send(json, {});
        while (true) {
            // Parsing comes before reading because an earlier read may have left the whole reply
            // in buf_; waiting for new bytes first could then run into the deadline.
            parse(pending_);
            while (!replies_.empty()) {
                std::string reply = std::move(replies_.front());
                replies_.pop_front();
                if (op_of(reply) != "state") return reply;
            }
            if (!fill(d)) fail("no reply to %.*s", static_cast<int>(json.size()), json.data());
        }
    }

private:
    // A socket serves both directions and comes with an empty out_; a relay has a separate pipe
    // for writing.
    int write_fd() const { return out_ ? out_.get() : in_.get(); }

    void send(std::string_view json, std::string_view payload) {
        std::string bytes = frame(json);
        bytes.append(payload);
        write_all(write_fd(), bytes, Deadline::in(10s));
    }

    // One read; false at the deadline.
    bool fill(Deadline d) {
        // Erasing moves the unread rest to the front, so it waits until more than 1 MiB has been
        // consumed instead of happening after each frame. pos_ has to go back to 0 with it.
        if (pos_ > kReadCap) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        while (true) {
            // New bytes are added behind what buf_ already holds, so a frame cut between reads
            // becomes whole. A count of 0 is the end of the stream, and a negative one leads to
            // waiting.
            ssize_t r = read_once(in_.get(), buf_, kReadCap);
            if (r > 0) return true;
            if (r == 0) fail("the daemon closed the connection");
            if (!wait_fd(in_.get(), POLLIN, d)) return false;
        }
    }

    // Takes whole messages off buf_ from pos_ on, data payloads into output and other frames into
    // replies_. For {"op":"data","n":5} the JSON is 19 bytes long, so pos_ moves by 4 + 19 + 5 =
    // 28.
    void parse(std::string& output) {
        constexpr std::string_view data_head = R"({"op":"data","n":)";
        while (buf_.size() - pos_ >= 4) {
            // The bytes are read as unsigned, since a plain char of 128 or more could turn
            // negative and spoil the length.
            auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
            std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
            if (buf_.size() - pos_ < 4 + len) return;
            std::string_view json(buf_.data() + pos_ + 4, len);
            std::size_t payload = 0;
            // This relies on the daemon writing op first and n straight after it, with no spaces.
            // strtoull stops at the first character that is not a digit.
            if (json.starts_with(data_head)) payload = std::strtoull(json.data() + data_head.size(), nullptr, 10);
            // pos_ has not moved yet, so an incomplete payload leaves the message untouched and
            // the next call starts again at its length bytes.
            if (buf_.size() - pos_ < 4 + len + payload) return;
            if (payload) {
                output.append(buf_.data() + pos_ + 4 + len, payload);
            } else {
                // The frame is copied because json points into buf_, which later reads may
                // reallocate or shift.
                replies_.emplace_back(json);
            }
            pos_ += 4 + len + payload;
        }
    }

    Fd in_, out_;
    Child relay_;
    pid_t relay_pid_;
    std::string buf_;
    std::size_t pos_ = 0;
    std::string pending_, current_;
    std::deque<std::string> replies_;
};

class MorvPeer final : public Peer {
public:
    // The three paths get directories of their own, so their daemons do not meet on one socket.
    // relay_ is set for the client path as well: its control requests go through a relay, while
    // its attached viewers run the real client.
    MorvPeer(const PeerPaths& paths, const TempDir& dir, MorvPath path)
        : paths_(paths),
          state_dir_(dir / (path == MorvPath::Relay ? "morv-relay" : path == MorvPath::Client ? "morv-client" : "morv")),
          relay_(path != MorvPath::Socket),
          client_(path == MorvPath::Client) {}

    std::string name() const override { return client_ ? "morv client" : relay_ ? "morv relay" : "morv"; }
    // The client draws the current screen on a fresh attach, as tmux does.
    History history() const override { return client_ ? History::Screen : History::Full; }

    void start() override {
        ::mkdir(state_dir_.c_str(), 0700);
        daemon_ = Child::spawn({paths_.agent, "daemon"}, {.env = env(), .stdin_fd = -1, .stdout_fd = -1, .stderr_fd = 2});
        auto d = Deadline::in(5s);
        // A spawned daemon is not listening yet, so connecting is tried every 5 ms until it works.
        // Checking running() ends the wait early when the daemon has already exited.
        while (!try_connect()) {
            if (d.passed() || !daemon_.running()) fail("morv-agent daemon did not start");
            sleep_for(5ms);
        }
        if (relay_) {
            // The relay is optional: without it there is no relay column.
            auto v = connect();
            v->request(R"({"op":"hello","version":2})", Deadline::in(3s));
        }
    }

    std::optional<DetachKey> detach_key() const override {
        if (!client_) return std::nullopt;
        return DetachKey{"\x1c", "[detached from"};
    }

    void new_session(const std::string& session, const std::vector<std::string>& argv) override {
        // The connection closes when v goes out of scope on return; later attaches open their own.
        auto v = connect();
        std::string items;
        // Strings are quoted but not escaped, so arguments and the session name must hold no
        // quotes, backslashes or control characters. An argv of sh and -c becomes "sh","-c".
        for (const auto& a : argv) items += (items.empty() ? "\"" : ",\"") + a + "\"";
        expect_ok(v->request(R"({"op":"attach","new":true,"name":")" + session + R"(","cols":80,"rows":24,"argv":[)" +
                                 items + "]}",
                             Deadline::in(5s)));
    }

    std::unique_ptr<Viewer> attach(const std::string& session) override { return attach_with_history(session, {}); }
    std::unique_ptr<Viewer> attach_with_history(const std::string& session, std::optional<int> lines) override;

    std::unique_ptr<Viewer> attach_frames(const std::string& session) {
        auto v = connect();
        expect_ok(v->request(R"({"op":"attach","name":")" + session + R"(","cols":80,"rows":24})", Deadline::in(5s)));
        return v;
    }

    void end_session(const std::string& session) override {
        auto v = connect();
        expect_ok(v->request(R"({"op":"kill","name":")" + session + "\"}", Deadline::in(5s)));
    }

    std::vector<pid_t> server_pids() override { return {daemon_.pid()}; }

    void stop() override {
        if (!daemon_.running()) return;
        // The daemon may close the connection before its reply is read, so a failed quit is not an
        // error. What counts is the wait below, which falls back to ending the process after 5
        // seconds.
        try {
            auto v = connect();
            v->request(R"({"op":"quit"})", Deadline::in(5s));
        } catch (const Failure&) {
        }
        if (!daemon_.wait(Deadline::in(5s))) daemon_.end();
    }

private:
    EnvChanges env() const { return {"MORV_AGENT_DIR=" + state_dir_, "MORV_AGENT_IDLE=-1"}; }
    std::string socket_path() const { return state_dir_ + "/agent.sock"; }

    // Gives an empty Fd when nothing accepts the connection, which try_connect() needs for
    // polling; a path that is too long fails at once, as no retry could help.
    Fd socket_fd() const {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = socket_path();
        // The comparison is >= because the copy below takes the terminating zero too. With a
        // sun_path of 108 bytes, as on Linux, the longest path is 107.
        if (path.size() >= sizeof addr.sun_path) fail("socket path too long");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int r;
        do {
            r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } while (r < 0 && errno == EINTR);
        if (r != 0) return Fd();
        return fd;
    }

    bool try_connect() const { return static_cast<bool>(socket_fd()); }

    // Opens a fresh connection per call and completes the hello exchange on it, so callers can
    // send their own request right away.
    std::unique_ptr<MorvViewer> connect() const {
        std::unique_ptr<MorvViewer> v;
        if (relay_) {
            // The pipe to carries our requests to the relay's stdin, and from brings its stdout
            // back. Close-on-exec keeps our ends out of child programs, where a stray copy would
            // hold back end of file.
            int to[2], from[2];
            if (::pipe2(to, O_CLOEXEC) != 0) fail("pipe: %s", std::strerror(errno));
            Fd to_rd(to[0]), to_wr(to[1]);
            if (::pipe2(from, O_CLOEXEC) != 0) fail("pipe: %s", std::strerror(errno));
            Fd from_rd(from[0]), from_wr(from[1]);
            Child relay = Child::spawn({paths_.agent, "relay"},
                                       {.env = env(), .stdin_fd = to_rd.get(), .stdout_fd = from_wr.get(), .stderr_fd = -1});
            // The relay's ends, to_rd and from_wr, stay behind and close at the end of this block.
            // If from_wr stayed open here, a relay that exits would not show as end of file.
            v = std::make_unique<MorvViewer>(std::move(from_rd), std::move(to_wr), std::move(relay));
        } else {
            Fd fd = socket_fd();
            if (!fd) fail("cannot connect to the daemon");
            v = std::make_unique<MorvViewer>(std::move(fd), Fd(), Child());
        }
        expect_ok(v->request(R"({"op":"hello","version":2})", Deadline::in(5s)));
        return v;
    }

    static void expect_ok(const std::string& reply) {
        if (op_of(reply) != "ok") fail("daemon replied %s", reply.c_str());
    }

    PeerPaths paths_;
    std::string state_dir_;
    bool relay_;
    bool client_;
    Child daemon_;
};

// ---- peers whose client needs a terminal ----

// A peer's client program on a pseudo-terminal of ours, as a terminal emulator runs it.
class PtyViewer final : public Viewer {
public:
    // jump_line: how the client begins the line it writes when it jumps over
    // output to the current screen, followed by the number of bytes not shown.
    PtyViewer(const std::vector<std::string>& argv, const EnvChanges& env, std::string jump_line = {})
        : jump_line_(std::move(jump_line)) {
        // Spawning fills in master_, so it happens in the body, once the members exist.
        client_ = Child::spawn_on_pty(argv, env, kCols, kRows, master_);
    }
    ~PtyViewer() override {
        // Hanging up is how a terminal window goes away.
        if (client_.running()) ::kill(client_.pid(), SIGHUP);
        client_.end();
    }

    void type(std::string_view bytes) override { write_all(master_.get(), bytes, Deadline::in(10s)); }

    std::string_view next_output(Deadline d) override {
        current_.clear();
        while (true) {
            ssize_t r = read_once(master_.get(), current_, kReadCap);
            if (r > 0) break;
            if (r == 0) fail("the client's terminal closed");
            // Just the deadline leads here with nothing read, which wait_for() relies on to tell a
            // timeout from output.
            if (!wait_fd(master_.get(), POLLIN, d)) return {};
        }
        received_ += current_.size();
        if (!jump_line_.empty()) count_jumps();
        return current_;
    }
    int output_fd() const override { return master_.get(); }
    std::vector<pid_t> pids() const override { return client_.pid() > 0 ? process_tree(client_.pid()) : std::vector<pid_t>{}; }
    std::uint64_t not_shown() const override { return not_shown_; }

private:
    // The jump lines in the output so far; a line cut between two reads is
    // counted once it is whole.
    void count_jumps() {
        // Works on the kept tail plus the new output. If one read ends in "[morv: 12" and the next
        // begins with "00 ", the first adds nothing and the second adds 1200.
        jumps_tail_ += current_;
        std::size_t from = 0;
        while (true) {
            std::size_t at = jumps_tail_.find(jump_line_, from);
            if (at == std::string::npos) {
                // Only what could begin a jump line is kept.
                std::size_t keep = std::min(jumps_tail_.size(), jump_line_.size());
                // Keeping a full prefix length cannot count a line twice: a counted prefix has at
                // least one byte after it, so it no longer fits whole into the kept bytes.
                jumps_tail_.erase(0, jumps_tail_.size() - keep);
                return;
            }
            std::size_t end = at + jump_line_.size();
            while (end < jumps_tail_.size() && jumps_tail_[end] >= '0' && jumps_tail_[end] <= '9') ++end;
            if (end == jumps_tail_.size()) {  // the number may go on in the next read
                // The unfinished line moves to the front with its prefix, so the next call finds
                // it again from position 0.
                jumps_tail_.erase(0, at);
                return;
            }
            // A prefix followed by a letter has no number to read and adds 0.
            not_shown_ += std::strtoull(jumps_tail_.c_str() + at + jump_line_.size(), nullptr, 10);
            from = end;
        }
    }

    Fd master_;
    Child client_;
    std::string current_;
    std::string jump_line_;
    std::string jumps_tail_;
    std::uint64_t not_shown_ = 0;
};

// Our own end of a session's terminal, for the floor measurements.
class BarePtyViewer final : public Viewer {
public:
    // The descriptor is borrowed from the peer's session entry. The viewer must be gone before
    // end_session() or stop() closes it.
    explicit BarePtyViewer(int master) : master_(master) {}
    void type(std::string_view bytes) override { write_all(master_, bytes, Deadline::in(10s)); }
    std::string_view next_output(Deadline d) override {
        current_.clear();
        while (true) {
            ssize_t r = read_once(master_, current_, kReadCap);
            if (r > 0) break;
            if (r == 0) fail("the program's terminal closed");
            if (!wait_fd(master_, POLLIN, d)) return {};
        }
        received_ += current_.size();
        return current_;
    }
    int output_fd() const override { return master_; }

private:
    int master_;
    std::string current_;
};

class BarePtyPeer final : public Peer {
public:
    std::string name() const override { return "pty"; }
    History history() const override { return History::None; }
    bool has_server() const override { return false; }
    void start() override {}
    void new_session(const std::string& session, const std::vector<std::string>& argv) override {
        // The entry is made first so that the terminal lands directly in the map, where it stays
        // open between viewers.
        Running& r = sessions_[session];
        r.program = Child::spawn_on_pty(argv, kTerminalEnv, kCols, kRows, r.master);
    }
    std::unique_ptr<Viewer> attach(const std::string& session) override {
        auto it = sessions_.find(session);
        if (it == sessions_.end()) fail("no session %s", session.c_str());
        return std::make_unique<BarePtyViewer>(it->second.master.get());
    }
    void end_session(const std::string& session) override { sessions_.erase(session); }
    std::vector<pid_t> server_pids() override { return {}; }
    void stop() override { sessions_.clear(); }

private:
    struct Running {
        Fd master;
        Child program;  // declared last: ended before its terminal closes
    };
    std::map<std::string, Running> sessions_;
};

// `morv attach` on a terminal of ours, the way a person runs it.
std::unique_ptr<Viewer> MorvPeer::attach_with_history(const std::string& session, std::optional<int> lines) {
    // The frame attach has no field for a history length, so lines matters to the client path
    // alone.
    if (!client_) return attach_frames(session);
    EnvChanges env = kTerminalEnv;
    env.push_back("MORV_AGENT_DIR=" + state_dir_);
    env.push_back("XDG_CACHE_HOME=" + state_dir_);  // its history cache too
    std::vector<std::string> argv = {paths_.client, "attach", "--agent", paths_.agent};
    // With lines set to 500 the client is run as attach --agent, the agent's path, --history 500
    // and the session name, which has to come last.
    if (lines) argv.insert(argv.end(), {"--history", std::to_string(*lines)});
    argv.push_back(session);
    // The last argument turns on jump counting, so not_shown() reports the bytes the client
    // skipped.
    return std::make_unique<PtyViewer>(argv, env, "[morv: ");
}

// Finds the server a command has just daemonised: it is now our child.
pid_t adopted_server(std::string_view socket_path) {
    // The launching command can return before the server shows up among our children, so they are
    // searched every 2 ms for up to 3 seconds. The socket path in the command line tells it from
    // other children, which is why that path must be unique to the server.
    auto d = Deadline::in(3s);
    while (!d.passed()) {
        for (pid_t pid : children_of(::getpid())) {
            if (proc_cmdline(pid).find(socket_path) != std::string::npos) return pid;
        }
        sleep_for(2ms);
    }
    fail("no server process for %.*s", static_cast<int>(socket_path.size()), socket_path.data());
}

class DtachPeer final : public Peer {
public:
    explicit DtachPeer(const TempDir& dir) : dir_(dir / "dtach") {}

    std::string name() const override { return "dtach"; }
    History history() const override { return History::None; }

    void start() override { ::mkdir(dir_.c_str(), 0700); }

    void new_session(const std::string& session, const std::vector<std::string>& argv) override {
        // dtach -n starts the session without attaching, and -E turns off the detach key, so typed
        // bytes reach the program unchanged.
        std::vector<std::string> cmd = {"dtach", "-n", socket_path(session), "-E"};
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        run(cmd, kTerminalEnv, 5s);
        // Each session has a master process of its own, and its pid is the handle that
        // end_session() and server_pids() work with.
        masters_[session] = adopted_server(socket_path(session));
    }

    std::unique_ptr<Viewer> attach(const std::string& session) override {
        return std::make_unique<PtyViewer>(
            std::vector<std::string>{"dtach", "-a", socket_path(session), "-E", "-r", "winch"}, kTerminalEnv);
    }

    std::optional<DetachKey> detach_key() const override { return DetachKey{"\x1c", "[detached]"}; }
    std::unique_ptr<Viewer> attach_detachable(const std::string& session) override {
        // Leaving out -E keeps dtach's default detach key, Ctrl-\, which detach_key() returns. The
        // plain attach() has it switched off.
        return std::make_unique<PtyViewer>(std::vector<std::string>{"dtach", "-a", socket_path(session), "-r", "winch"},
                                           kTerminalEnv);
    }

    void end_session(const std::string& session) override {
        auto it = masters_.find(session);
        // An unknown or already ended session is passed over quietly.
        if (it == masters_.end()) return;
        // dtach has no command for it: the master ends, its terminal hangs up the program.
        ::kill(it->second, SIGTERM);
        wait_adopted(it->second, Deadline::in(3s));
        // stop() passes a reference to this entry's own key, so session must not be used after the
        // erase.
        masters_.erase(it);
        reap_orphans();
    }

    std::vector<pid_t> server_pids() override {
        std::vector<pid_t> out;
        for (const auto& [name, pid] : masters_) out.push_back(pid);
        return out;
    }

    void stop() override {
        while (!masters_.empty()) end_session(masters_.begin()->first);
    }

private:
    std::string socket_path(const std::string& session) const { return dir_ + "/" + session + ".sock"; }

    std::string dir_;
    std::map<std::string, pid_t> masters_;
};

class TmuxPeer final : public Peer {
public:
    explicit TmuxPeer(const TempDir& dir) : socket_(dir / "tmux.sock") {}

    std::string name() const override { return "tmux"; }
    History history() const override { return History::Screen; }

    void start() override {
        // A server with no sessions stays up: sessions come and go between measures.
        run(command({"start-server", ";", "set-option", "-s", "exit-empty", "off"}), kTerminalEnv, 5s);
        // The server's pid is looked up once here, as one tmux server holds all sessions of this
        // peer.
        server_ = adopted_server(socket_);
    }

    void new_session(const std::string& session, const std::vector<std::string>& argv) override {
        // A detached session has no terminal to take its size from, so it is given the size the
        // viewers will have. That avoids a resize on attach.
        std::vector<std::string> cmd = command({"new-session", "-d", "-s", session, "-x", "80", "-y", "24"});
        cmd.insert(cmd.end(), argv.begin(), argv.end());
        run(cmd, kTerminalEnv, 5s);
    }

    std::unique_ptr<Viewer> attach(const std::string& session) override {
        return std::make_unique<PtyViewer>(command({"attach-session", "-t", session}), kTerminalEnv);
    }

    // The default prefix, then d.
    std::optional<DetachKey> detach_key() const override { return DetachKey{"\x02" "d", "[detached"}; }

    void end_session(const std::string& session) override {
        run(command({"kill-session", "-t", session}), kTerminalEnv, 5s);
        reap_orphans();
    }

    std::vector<pid_t> server_pids() override { return {server_}; }

    void stop() override {
        // server_ is -1 before start() and again after a stop, so a repeated call does nothing.
        if (server_ <= 0) return;
        try {
            // The server may go away before the command finishes cleanly, so a failure is ignored
            // and the wait below decides.
            run(command({"kill-server"}), kTerminalEnv, 5s);
        } catch (const Failure&) {
        }
        wait_adopted(server_, Deadline::in(5s));
        server_ = -1;
        reap_orphans();
    }

private:
    std::vector<std::string> command(std::vector<std::string> args) const {
        // A private socket and an empty configuration keep the user's own tmux server and settings
        // out of the measurements.
        std::vector<std::string> cmd = {"tmux", "-S", socket_, "-f", "/dev/null"};
        cmd.insert(cmd.end(), args.begin(), args.end());
        return cmd;
    }

    std::string socket_;
    pid_t server_ = -1;
};

}  // namespace

// Consumes output until the needle turns up; the chunk that holds it is used up whole, including
// what follows the needle. False means the deadline passed.
bool Viewer::wait_for(std::string_view needle, Deadline d) {
    // The last needle.size() - 1 bytes of earlier output, for a needle cut in two.
    std::string tail;
    while (true) {
        std::string_view chunk = next_output(d);
        if (chunk.empty()) return false;
        std::string joined = tail;
        // Joining the tail with the start of the chunk is enough to find a needle cut in two, and
        // spares copying a large chunk. For "[detached", the chunks "[det" and "ached]" join to
        // "[detached]". A needle inside one chunk is found by the second search.
        joined.append(chunk.substr(0, std::min(chunk.size(), needle.size())));
        if (joined.find(needle) != std::string::npos || chunk.find(needle) != std::string_view::npos) return true;
        // The old tail is joined in again because chunks can be shorter than the needle, which may
        // then be spread over three or more of them.
        joined = tail;
        joined.append(chunk.size() > needle.size() ? chunk.substr(chunk.size() - needle.size()) : chunk);
        tail = joined.substr(joined.size() > needle.size() ? joined.size() - needle.size() : 0);
    }
}

std::unique_ptr<Peer> make_morv(const PeerPaths& paths, const TempDir& dir, MorvPath path) {
    return std::make_unique<MorvPeer>(paths, dir, path);
}
std::unique_ptr<Peer> make_bare_pty() { return std::make_unique<BarePtyPeer>(); }
std::unique_ptr<Peer> make_dtach(const TempDir& dir) { return std::make_unique<DtachPeer>(dir); }
std::unique_ptr<Peer> make_tmux(const TempDir& dir) { return std::make_unique<TmuxPeer>(dir); }

bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to the two usual directories, while one that is set but empty finds
    // nothing.
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        // In the last entry colon is npos, and substr then takes the whole rest.
        std::string dir(rest.substr(0, colon));
        if (::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

}  // namespace bench
