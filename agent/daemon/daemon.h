// The session daemon: one object holding every table, driven by one poll loop.
// Each concern lives in its own file: loop.cpp (start-up, clients, frames),
// sessions.cpp (programs on pseudo-terminals), session_log.cpp (logs,
// checkpoints, revival), attach.cpp (attach, replay, live output), status.cpp
// (state frames and reports), pane_api.cpp (calls from panes). Requests that
// act on a session as a whole (resize, signal, kill, endAll, label) sit with
// the sessions.
#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <poll.h>
#include <span>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "agent/daemon/command_record.h"
#include "agent/daemon/state_record.h"
#include "agent/daemon/terminal_modes.h"
#include "agent/proc/ports.h"
#include "common/datagram/channel.h"
#include "common/base/fd.h"
#include "common/base/text.h"
#include "common/wire/byte_queue.h"
#include "common/wire/frame.h"
#include "common/wire/json.h"
#include "common/wire/protocol.h"

namespace morv {

inline constexpr int kMaxClients = 64;
inline constexpr int kMaxSessions = 64;
inline constexpr int kMaxApiRequests = 64;
inline constexpr int kMaxPorts = 32;
// Input streams a session remembers: a client that comes back names its own.
inline constexpr int kMaxInputStreams = 8;
// A client's output is refilled from the log only while at most this much waits.
inline constexpr std::size_t kClientBacklog = 524287;
// A client's requests are not read while more than this waits to be sent to it.
inline constexpr std::size_t kReplyBacklog = 1048576;
// Typing beyond this much unwritten input is dropped.
inline constexpr std::size_t kPtyInputLimit = 1048575;
inline constexpr std::uint64_t kDefaultLogCap = 16777216;
inline constexpr long long kDefaultIdleSeconds = 30;
// What one call of drain_pty may take from a session's terminal.
struct DrainBudget {
    std::uint64_t bytes;
    int reads;
};
// From the loop: one block (one log write) of gathered output, or as many
// reads as make one under a flood, whichever comes first. A flooding
// terminal hands out a few hundred bytes per read as fast as they are taken,
// so a byte budget alone would keep the loop tailing it; with both the loop
// comes back to client input (a typed key, a Ctrl-C) within a fraction of a
// millisecond and the bulk output still goes out in large writes.
inline constexpr DrainBudget kDrainPerPass{65536, 8};
inline constexpr DrainBudget kDrainAll{UINT64_MAX, INT_MAX};
// How long one poll waits with nothing to do: with a client attached the
// status sweep is due every second; sessions alone only wait for their
// programs; with nothing at all, the idle time-out is checked every second.
inline constexpr int kPollAttachedMs = 1000;
inline constexpr int kPollDetachedMs = 5000;
inline constexpr int kPollIdleMs = 1000;
// Sessions with attached clients have their status collected this often. A
// session none of whose processes has run costs one read, so the sweep keeps
// its pace: a program that ends or closes a port without printing a word is
// still reported within the second.
inline constexpr std::uint64_t kSweepIntervalMs = 1000;
// A run's claim outlives a connection that went without leaving it this
// long: time for the run to come back over a new one (an ssh link cut).
inline constexpr std::uint64_t kClaimKeptMs = 10000;

// What the raw payload behind the last "input" or "checkpoint" header is for.
enum class RawKind : int { None = 0, Input = 1, Checkpoint = 2, Discard = 3 };

// One client connection (a relay, the api command, a test).
struct ClientRecord {
    bool in_use = false;
    UniqueFd fd;               // the connection, non-blocking
    bool hello_done = false;   // "hello" came; every other request waits for it
    int session = -1;          // slot of the attached session, -1 when none
    // Stream offset of the next output byte this client is sent. Kept within
    // the session's [base, size]: a client behind a trim resumes at base.
    std::uint64_t stream_pos = 0;
    // stream_pos was moved without the client being sent what lies between:
    // forward past output trimmed or replaced by a checkpoint before it got
    // there, or back over a block it was handed that the log could not keep.
    // The next data frame then says where it starts ("from"), so that the
    // client's own count of the stream stays exact.
    bool announce_from = false;
    ByteQueue in_buf;          // received bytes not yet taken apart into frames
    ByteQueue out_buf;         // frames waiting for the socket to take them
    // While raw_kind is not None, the next raw_left received bytes are the raw
    // payload announced by an "input" or "checkpoint" header, not frames;
    // Discard swallows a payload the client may not send (no hello, not attached).
    RawKind raw_kind = RawKind::None;
    std::uint64_t raw_left = 0;
    int raw_cols = 0;          // window size of the checkpoint being received
    int raw_rows = 0;
    // Read no more; closed once out_buf is flushed (after "quit", or a frame
    // or payload too long to follow).
    bool closing = false;
    // Attached with mode "watch": gets output, but its input and window sizes
    // are ignored and it is never asked to answer pane calls.
    bool watch = false;
    // Tells this connection apart from a later one that reuses the slot, so
    // that a pane call's answer never reaches the wrong client.
    std::uint64_t serial = 0;
    // The window size it last gave (attach or resize), 0 by 0 for none, and
    // when it attached: as a client leaves, the session takes the size of
    // the remaining one that attached last.
    int cols = 0;
    int rows = 0;
    std::uint64_t attached_at = 0;
    // The input stream its typing belongs to (attach "input"), 0 for none,
    // and the stream offset of the next input byte it sends: bytes below
    // the stream's taken offset were sent before, on an earlier connection.
    std::uint64_t input_id = 0;
    std::uint64_t input_pos = 0;
    // The stream's written offset as this client was last told it ("in").
    std::uint64_t in_told = 0;
    // Attached asking for "commands": it is sent a "command" frame as each
    // command of the session starts and ends, and at each prompt.
    bool wants_commands = false;
    // The session's shell for one `morv run` at a time ("claim"): this
    // client holds it, or waits for it (the order it asked in; 0: it does
    // not). Given up by leaving the session.
    bool claim_held = false;
    std::uint64_t claim_asked = 0;
    // Asked with "keep": when this connection goes without leaving (a link
    // that broke), its claim stays with its input stream for a while.
    bool claim_keeps = false;
};

// One client's typing as a stream of its own, counted from its first byte.
// A client that comes back over another connection names the same stream
// and sends again what it has not seen acknowledged; the session takes each
// byte of it once.
struct InputStream {
    std::uint64_t id = 0;          // chosen by the client; 0: the slot is free
    std::uint64_t taken = 0;       // offset past the last byte taken (queued for the terminal, or dropped)
    std::uint64_t written = 0;     // offset past the last byte the terminal has been given (or dropped)
    std::uint64_t queued_end = 0;  // the session's input_queued just past the last byte it queued
    std::uint64_t used_at = 0;     // attach order of its last attach: the oldest goes when the table is full
};

// False while the client's unsent replies are over the bound (or it is
// closing): its requests wait, in the socket and in in_buf, so that a client
// that never reads cannot make the daemon hold its answers without end.
inline bool takes_requests(const ClientRecord& c) { return !c.closing && c.out_buf.pending() <= kReplyBacklog; }

// A run asked for the shell at the session's terminal to be given morv's
// hooks (hook_stage.h): how far that has come.
struct HookInstall {
    enum class Step : std::uint8_t {
        none = 0,     // nothing under way
        typed = 1,    // the first stage is typed; its ready mark is awaited
        written = 2,  // the second stage is written; its prompt mark is awaited
        // The shell's line editor is awaited (the terminal out of canonical
        // mode): until then the shell reads a line of its own (a read), or
        // has not come to its prompt yet.
        editor = 3,
    };
    Step step = Step::none;
    int client = -1;                 // who asked: answered once it is done
    std::uint64_t serial = 0;        // its serial, so that a reused slot is not answered
    std::uint64_t due = 0;           // monotonic ms: the step fails when it has not come by then
    std::int32_t group = 0;          // the terminal's foreground process group it is for
    HookKind kind = HookKind::none;  // that shell's, by its program; none: it tells itself (over ssh)
    std::int32_t up_rows = 0;        // rows the first stage's echo takes, its prompt's included
    bool paste = false;              // the first stage goes as a bracketed paste
};

// One session: a program on a pseudo-terminal and its log.
//
// The output is one stream of bytes counted from the session's start. The log
// file holds the stream's range [base, size): stream offset p is at file
// offset p - base. A trim drops the oldest half and moves base up; a
// checkpoint replaces the file and sets base to the old size. The first
// ck_len bytes of the file, when not 0, are a client's checkpoint of its
// terminal, which replaces everything before it.
struct SessionRecord {
    bool in_use = false;
    FixedText<64> name;        // 1 to 63 of A-Z a-z 0-9 . _ -; names the files
    UniqueFd master_fd;        // pseudo-terminal master; empty once it reported end or error
    // The program the session runs: the user's shell unless "attach" named
    // another one. Its process group is the one that is not busy.
    pid_t shell_pid = 0;
    bool exited = false;       // shell_pid was reaped
    int wait_status = 0;       // its waitpid status, once exited
    UniqueFd log_fd;
    FixedText<1300> log_path;  // "%s/%s.log" in the sessions directory
    std::uint64_t base = 0;    // stream offset of the log file's first byte
    std::uint64_t size = 0;    // stream offset just past its last byte: all output so far
    std::uint64_t ck_len = 0;  // checkpoint bytes at the start of the file, 0 for none
    int ck_cols = 0;           // window size the checkpoint was taken at
    int ck_rows = 0;
    FixedText<129> label;      // set by "label", kept in the metadata
    FixedText<40> pane;        // the terminal application's pane id, for pane calls
    bool busy = false;         // a job other than shell_pid holds the foreground
    bool password = false;     // the terminal reads a line without echo
    // The line discipline as last reported: the terminal echoes typing, and
    // reads whole lines (canonical input). A client that draws typing before
    // its echo comes needs both (no echo in canonical input: nobody echoes).
    bool echo = false;
    bool canonical = false;
    std::array<int, kMaxPorts> ports{};  // listening TCP ports, sorted, port_count of them
    int port_count = 0;
    std::uint64_t last_port_scan = 0;      // monotonic ms
    FixedText<1600> program;   // JSON array describing the foreground job; empty for none
    std::uint64_t last_program_check = 0;  // monotonic ms
    PortScanMemo port_memo;    // what the last port scan rested on
    // Rebuilt from a previous daemon's files; said once, in the next attach reply.
    bool revived = false;
    ByteQueue pty_input;       // typed bytes the terminal has not taken yet
    // Bytes ever put into pty_input, and ever written from it to the
    // terminal: an input stream's bytes have all been written once
    // input_written reaches its queued_end.
    std::uint64_t input_queued = 0;
    std::uint64_t input_written = 0;
    std::array<InputStream, kMaxInputStreams> inputs{};
    // The modes the output left a terminal in at stream offset modes_at, for
    // clients sent only the end of the log. A cache: it is built again from
    // the log when it lies outside it, and does not cross an upgrade.
    TerminalModes modes;
    std::uint64_t modes_at = 0;
    // What the shell's marks have told (command_record.h); its finished and
    // started commands are kept in the record file beside the log.
    ShellMarks marks;
    // A claim whose client's connection went without leaving: it stays
    // with that client's input stream (0: none), which the next connection
    // of the same client names, until claim_kept_until (monotonic ms).
    std::uint64_t claim_stream = 0;
    std::uint64_t claim_kept_until = 0;
    HookInstall install;
};

// A pane call waiting for the attached terminal application's answer.
struct ApiRequest {
    std::int32_t id = 0;  // 0: free
    int pane_client = -1;            // the api command that asked
    std::uint64_t pane_serial = 0;   // its serial, so a reused slot is not answered
    int answerer = -1;  // the attached client the call went to
    std::uint64_t answerer_serial = 0;
};

// The UDP ports a datagram link may be given, as mosh's servers take theirs.
inline constexpr std::uint32_t kDefaultUdpLow = 60001;
inline constexpr std::uint32_t kDefaultUdpHigh = 60999;
// A datagram client not heard from for this long is let go; one that never
// said a word, sooner (its datagrams were blocked, and it went on over ssh).
inline constexpr std::uint64_t kDatagramLetGoMs = 6ull * 3600 * 1000;
inline constexpr std::uint64_t kDatagramUnheardMs = 60 * 1000;

struct DaemonOptions {
    std::uint64_t log_cap = kDefaultLogCap;
    long long idle_seconds = kDefaultIdleSeconds;
    std::uint32_t udp_low = kDefaultUdpLow;    // MORV_UDP_PORTS
    std::uint32_t udp_high = kDefaultUdpHigh;
};

// The datagram side of a client reached over UDP (its slot's ClientRecord
// has no socket then): its own port, its key, and where it is now.
struct DatagramEndpoint {
    bool in_use = false;
    UniqueFd sock;                  // UDP, bound to a port of the range, non-blocking
    datagram::Channel channel;      // the frame stream both ways, sealed
    // The source of the newest authentic datagram: everything goes there.
    // peer_len 0 until one came, and nothing is ever sent before.
    std::array<unsigned char, 28> peer{};
    std::uint32_t peer_len = 0;
    std::uint64_t created_at = 0;   // monotonic ms
};

// The "daemon" mode: a fresh daemon, or one image of an upgrade taking the
// state over (upgrade.cpp).
int run_daemon(int argc, char** argv);

// MORV_AGENT_LOG_CAP and MORV_AGENT_IDLE as the daemon reads them.
std::uint64_t parse_log_cap(const char* value);
// MORV_UDP_PORTS: "LOW-HIGH" or one port; false (and nothing set) for anything else.
bool parse_udp_ports(const char* value, std::uint32_t& low, std::uint32_t& high);
long long parse_idle_seconds(const char* value);
DaemonOptions options_from_environment();

// -1 while the program runs, its exit code, or 128 + the signal that ended it.
int reported_status(const SessionRecord& s) noexcept;

// Sets a terminal's window size; a failure changes nothing and is not reported.
void set_window_size(int fd, int rows, int cols) noexcept;
// The session terminal's window size; 0 by 0 once the terminal is gone.
winsize window_size(const SessionRecord& s) noexcept;
// Reads at most n bytes of the session's log from stream offset at (at least
// its base) into buf: the count read, 0 at the end of the log, -1 on an error.
ssize_t read_log(const SessionRecord& s, std::uint64_t at, char* buf, std::size_t n) noexcept;

class Daemon {
public:
    explicit Daemon(DaemonOptions options);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Start-up and the loop; returns when the daemon leaves.
    void run();
    // Start-up alone: false when another daemon already serves.
    bool start();
    // One pass of the loop: false when the daemon leaves.
    bool step();

    std::array<ClientRecord, kMaxClients>& clients() { return clients_; }
    std::array<SessionRecord, kMaxSessions>& sessions() { return sessions_; }
    std::array<ApiRequest, kMaxApiRequests>& api_requests() { return api_requests_; }
    UniqueFd& listener() { return listen_fd_; }
    // One slot of a table, by the slot number the records use for each other.
    ClientRecord& client(int ci) { return clients_[static_cast<std::size_t>(ci)]; }
    const ClientRecord& client(int ci) const { return clients_[static_cast<std::size_t>(ci)]; }
    SessionRecord& session(int si) { return sessions_[static_cast<std::size_t>(si)]; }
    const SessionRecord& session(int si) const { return sessions_[static_cast<std::size_t>(si)]; }
    const DaemonOptions& options() const { return options_; }

    // --- loop.cpp: clients and frames ---
    int accept_client(UniqueFd fd);  // slot, or -1 when the table is full
    void close_client(int ci);
    void receive(int ci, const void* bytes, std::size_t n);  // append and process
    void process_input(int ci);
    void dispatch(int ci, const FrameFields& f);

    // --- sessions.cpp ---
    int find_session(std::string_view name) const;
    int create_session(std::string_view name, const FrameFields& f, FixedText<256>& error);
    void shell_exited(pid_t pid, int wait_status);
    void end_session(int si);
    void end_all_sessions();
    void reap_children();
    // Gives the session's terminal a window size. When that changes it, every
    // attached client is sent a state frame with the new size: a window
    // smaller than the session shows a part of its screen, and only the
    // daemon knows when another client made the session bigger or smaller.
    void resize_session(int si, int rows, int cols);

    // --- session_log.cpp ---
    // Reads the terminal's output into the log: everything available, or from
    // the loop what the budget allows, so that one flooding program neither
    // starves the other sessions and clients nor runs the log past a client
    // that is keeping up (the terminal stays readable and the next pass goes on).
    void drain_pty(int si, DrainBudget budget = kDrainAll);
    // One block read from the terminal: handed first to the clients waiting
    // at the end of the stream, so that an echo waits neither for the disk
    // nor for the status checks, then appended to the log, before any later
    // block goes anywhere.
    void take_block(int si, const char* bytes, std::size_t n);
    // Appends one block of output to the log, trimming it first when it would
    // pass the cap; gives how much was stored.
    std::size_t append_output(int si, const char* bytes, std::size_t n);
    void store_checkpoint(int ci, std::span<const char> payload);
    void write_meta(int si);
    // After the log's start moved forward (trim, checkpoint), attached
    // clients that were behind it resume at its new start.
    void catch_up_to_base(int si);
    bool open_log(int si, int& error);  // revive or create; errno in error

    // --- commands.cpp: the record of commands and the time index ---
    // One block read from the terminal: the marks in it are read and taken
    // out of it, then it goes on as output (take_block).
    void take_output(int si, const char* bytes, std::size_t n);
    // A block the marks were read out of, with what they told: the time
    // index and the frames of its marks come ahead of its bytes, so that a
    // client knows where a command's output is before it has any of it.
    void take_marked(int si, std::string_view out, const std::vector<MarkEvent>& events);
    // A mark's beginning held back longer than it may be goes out as output;
    // release_held: at once, the terminal having said its last.
    void release_held_marks();
    void release_held(int si);
    int held_marks_wait() const;  // ms until the next one is due, -1 for none
    // The files beside the log after its start moved (trim, checkpoint), at
    // revival and when a fresh log starts.
    void trim_records(int si);
    void revive_records(int si);
    void remove_records(int si);
    void push_command_frame(int si, std::string_view text);
    // The session a request names ("name"; without it the attached one), or
    // -1 once "no such session" has been answered.
    int named_session(int ci, const FrameFields& f);
    void note_time(int si, std::uint64_t at);
    // A shell that took the hooks while it ran and is gone: the marks are
    // read as the shell's around it again.
    void check_hooked_shells(int si);

    // --- hook_install.cpp: giving a running shell the hooks ---
    // What the marks of the stages told (from follow_marks).
    void install_stage_ready(int si);
    void install_hooks_taken(int si, HookKind kind);
    // Installs go on once the shell's line editor has the terminal; those
    // whose step did not come in time fail.
    void advance_installs();
    int installs_wait() const;  // ms until the next one is due, -1 for none

    // --- attach.cpp ---
    void take_input(int ci, std::span<const char> payload);
    // Writes what the terminal takes of the session's pending input, and
    // tells the clients whose typing it was how far it got.
    void write_input(int si);
    // Refills the client's output queue from the log while its backlog allows.
    void pump_output(int ci);
    // Queues n bytes of output at the client's stream_pos, saying where they
    // start when its position was moved.
    void queue_output(ClientRecord& c, const char* bytes, std::size_t n);
    // Fresh output is in the session's log: its status may have changed with
    // it, and every attached client that has not had it yet gets it now.
    void output_arrived(int si);
    void attach_client(int ci, int si, const FrameFields& f, bool created);
    // The modes in force at stream offset at, read from the log.
    const TerminalModes& modes_at(int si, std::uint64_t at);

    // --- datagram.cpp ---
    // Sends what the client has waiting: into its socket, or for a client
    // reached over datagrams, into its channel and out as datagrams.
    void flush_client(int ci);
    DatagramEndpoint& datagram_endpoint(int ci) { return datagrams_[static_cast<std::size_t>(ci)]; }
    bool is_datagram(int ci) const { return datagrams_[static_cast<std::size_t>(ci)].in_use; }

    // --- status.cpp ---
    void collect_status(int si, bool force);
    void send_state(int ci, int si);

    // --- pane_api.cpp ---
    // A client is about to leave its session (detach, move, end of session,
    // close): calls it was asked to answer are answered with an error.
    void client_leaving_session(int ci);
    // A pane client is going: its waiting calls are forgotten.
    void forget_pane_client(int ci);

    // --- upgrade.cpp, state_record.cpp ---
    // The new image takes the state of the old one over, or refuses it and
    // returns to the old image, which takes it back.
    void take_over(int record, int way_back);
    void take_back(int record, std::string_view refusal);
    // The state record: written into a sealed memory file, with the
    // descriptors it names listed in fds; read back, or refused with the reason.
    // format: older layouts are written only by tests, to stand for the
    // records of earlier releases.
    UniqueFd save_state(StateHeader header, std::vector<int>& fds, FixedText<256>& why,
                        std::uint32_t format = kStateFormat);
    bool load_state(int fd, StateHeader& header, FixedText<256>& why);
    bool load_state_bytes(std::string_view bytes, StateHeader& header, FixedText<256>& why);

    int attached_count(int si) const;
    // Calls f(ci, client) for every client attached to session si, in slot
    // order. f may detach or close the client it is given.
    template <typename F>
    void for_each_attached(int si, F f) {
        for (int ci = 0; ci < kMaxClients; ++ci) {
            ClientRecord& c = client(ci);
            if (c.in_use && c.session == si) f(ci, c);
        }
    }
    // True when the client is attached; otherwise answers "not attached".
    bool require_attached(int ci);

private:
    using Handler = void (Daemon::*)(int ci, const FrameFields& f);
    struct Op {
        std::string_view name;
        Handler handler;
    };
    static const Op kOps[];

    void op_hello(int ci, const FrameFields& f);
    void op_quit(int ci, const FrameFields& f);
    void op_attach(int ci, const FrameFields& f);
    void op_detach(int ci, const FrameFields& f);
    void op_resize(int ci, const FrameFields& f);
    void op_signal(int ci, const FrameFields& f);
    void op_kill(int ci, const FrameFields& f);
    void op_end_all(int ci, const FrameFields& f);
    void op_state(int ci, const FrameFields& f);
    void op_list(int ci, const FrameFields& f);
    void op_process(int ci, const FrameFields& f);
    void op_api(int ci, const FrameFields& f);
    void op_api_reply(int ci, const FrameFields& f);
    void op_label(int ci, const FrameFields& f);
    void op_upgrade(int ci, const FrameFields& f);
    void op_commands(int ci, const FrameFields& f);
    void op_times(int ci, const FrameFields& f);
    void op_datagram(int ci, const FrameFields& f);
    void op_claim(int ci, const FrameFields& f);
    void op_hooks(int ci, const FrameFields& f);
    // Types bytes of the agent's own into the session's terminal.
    void type_into(int si, std::string_view bytes);
    // The install of session si is over: its asker is answered (error: why
    // it failed; empty: the hooks are in), with a "hooked" frame once the
    // request itself has been answered (replied).
    void finish_install(int si, std::string_view error, bool replied);
    void type_stage_one(int si);
    // The shell (of this kind) reads a line without its editor: not at
    // its prompt.
    bool reads_own_line(const SessionRecord& s, HookKind kind) const;
    // The client leaving session si held its claim: the next that asked gets it.
    void pass_claim(int si, int leaving);
    // A client that comes back over another connection takes its claim up again.
    bool take_up_claim(int ci);
    // Whether a run other than this client has the shell: attached and
    // holding it, or gone a moment with its claim kept for it.
    bool shell_taken(int si, int ci);
    // Claims kept for a connection that did not come back in time go on.
    void release_kept_claims();
    int kept_claims_wait() const;  // ms until the next one is due, -1 for none

    // Every field that crosses an upgrade, in record order (state_record.cpp).
    template <typename Io>
    void carry_state(Io& io);
    template <typename Reader>
    void check_loaded_state(Reader& r, const StateHeader& header);
    void exec_new_image(int ci, int exe, const char* path, FixedText<512>& why);
    void resume_process();
    void answer_requester(const StateHeader& header, bool taken_over, std::string_view why);
    // What every image of the daemon sets up in its process, fresh or taking
    // over: signal handling, the adoption of orphans, the epoll set.
    void set_up_process();

    // The descriptors of one pass of the loop and what each one stands for.
    struct PollSet {
        enum Kind : int { kListener, kSignal, kSession, kClient, kDatagram };
        static constexpr std::size_t kMaxEntries = 2 + kMaxSessions + kMaxClients;
        std::array<pollfd, kMaxEntries> fds{};
        std::array<std::pair<Kind, int>, kMaxEntries> what{};
        // Who holds the descriptor: a tag that differs whenever its number
        // could have come back for another file (the listener, the signal
        // pipe, a session's shell, a client's serial).
        std::array<std::uint64_t, kMaxEntries> owner{};
        std::size_t n = 0;
        bool any_session = false;
        bool any_client = false;
        bool any_attached = false;
        void add(int fd, short events, Kind kind, int index, std::uint64_t owner);
    };
    // A descriptor as it is registered in the epoll set.
    struct Registration {
        std::uint64_t owner = 0;  // PollSet owner tag; 0: none
        std::uint32_t events = 0;
    };

    // The steps of one pass, in order (step() reads as this list).
    void refill_client_queues();
    void build_poll_set(PollSet& set) const;
    bool keep_serving(const PollSet& set);  // false: quit or idle, socket removed
    bool connection_waiting() const;         // at the listener, not yet accepted
    int wait_for_events(PollSet& set);
    // The wait through the epoll set; -1 with errno as from poll.
    int wait_epoll(PollSet& set, int timeout);
    bool register_poll_set(const PollSet& set);
    void handle_ready(const PollSet& set, int ready);
    void sweep_status();
    // Datagram clients: what came in, what is due out (time-outs,
    // acknowledgements, answers), and letting go of the long silent.
    void receive_datagrams(int ci);
    void service_datagrams();
    // How long the wait may be for the next datagram due, at most timeout.
    int datagram_timeout(int timeout) const;

    void accept_pending();
    void drain_signal_pipe();
    void handle_session(int si, short revents);
    void handle_client(int ci, short revents);
    void serve_held_requests(int ci);
    void detach_client(int ci);
    // The client leaves its session, which keeps its size; gives the session
    // it left, or -1.
    int leave_session(int ci);
    // A client has left session si: it takes the size of the remaining
    // client that attached last and gave one.
    void size_to_remaining(int si);

    DaemonOptions options_;
    UniqueFd listen_fd_;
    UniqueFd spare_fd_;  // given up to refuse a connection when descriptors run out
    bool quitting_ = false;
    // A poll has run since this image started: the idle exit may come. Not
    // carried across an upgrade, where it costs one more pass at most.
    bool waited_ = false;
    std::uint64_t last_activity_ = 0;
    std::uint64_t last_sweep_ = 0;
    std::uint64_t next_serial_ = 1;
    std::uint64_t next_attach_ = 1;  // attached_at of the next attach
    std::uint64_t next_claim_ = 1;   // claim_asked of the next claim that waits
    std::array<ClientRecord, kMaxClients> clients_;
    std::array<SessionRecord, kMaxSessions> sessions_;
    std::array<ApiRequest, kMaxApiRequests> api_requests_;
    // By client slot: in use for a client reached over datagrams.
    std::array<DatagramEndpoint, kMaxClients> datagrams_;
    std::int32_t next_api_id_ = 1;
    // The wait of each pass goes through an epoll set that keeps the poll
    // set's descriptors registered from pass to pass and changes only what
    // changed: a wake-up then costs the same with 64 idle sessions as with
    // one, where poll looks at every descriptor twice. The poll set still
    // says what is waited for and in which order it is handled; poll itself
    // serves when there is no epoll set.
    UniqueFd epoll_fd_;
    std::vector<Registration> registered_;  // by descriptor number
    // Working tables of the port scans (status.cpp), shared by all sessions.
    PortScanner port_scanner_;
    // The daemon adopts the orphans of its sessions' processes (it is a child
    // subreaper), so that a port scan finds them among its own children.
    bool adopts_orphans_ = false;
    // Where drain_pty gathers one block of a terminal's output.
    std::array<char, kMaxDataPayload> drain_block_;
};

}  // namespace morv
