// One thread per client connection: read a request, carry it out under the
// helper's lock, send the reply after letting go of the lock.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "helper/service/dispatch.h"
#include "helper/service/handoff.h"
#include "helper/service/helper.h"
#include "common/helper_wire/wire.h"

namespace morv::helper {

using platform::Level;
using platform::log;
using namespace SessionHelperWire;

namespace {

// How long the newer helper may take to say it is done after a handoff.
constexpr std::chrono::seconds kHandoffPatience{10};
// A "waitExit" waits at most this long, whatever it asks: its client's
// connection is served by nothing else meanwhile.
constexpr std::int64_t kLongestExitWaitMs = 5000;

Object failure(const std::string& text) { return Object{{"ok", false}, {"error", text}}; }

bool readableWithin(int socket, std::chrono::milliseconds limit) {
    pollfd p{socket, POLLIN, 0};
    return retry_eintr([&] { return ::poll(&p, 1, static_cast<int>(limit.count())); }) > 0;
}

struct Request {
    Helper& h;
    const std::shared_ptr<Connection>& connection;
    const Object& object;
    UniqueFd& fd;
    bool fdLost;  // a descriptor came but could not be taken: none was left
    Reply& reply;
};

std::shared_ptr<Session> findSession(Helper& h, const Object& object) REQUIRES(Helper::lock) {
    auto id = stringField(object, "id");
    if (!id) return nullptr;
    auto it = h.sessions.find(*id);
    return it == h.sessions.end() ? nullptr : it->second;
}

void opHello(Request& r) REQUIRES(Helper::lock) {
    r.reply.object["v"] = 1;
    r.reply.object["pid"] = ::getpid();
    r.reply.object["rev"] = 2;
}

void opHold(Request& r) REQUIRES(Helper::lock) {
    auto id = stringField(r.object, "id");
    auto pid = intField(r.object, "pid");
    if (!r.fd && r.fdLost) {
        r.reply.object = failure("the helper had no descriptor left to take the terminal");
        return;
    }
    if (!id || !pid || !r.fd || !usableId(*id) || *pid < 1 || *pid > 2147483647) {
        r.fd.reset();
        r.reply.object = failure("hold needs id, pid and a descriptor");
        return;
    }
    // A client that asks for a new session only is told when the id is
    // taken, so that two clients holding one name at once start one program.
    if (boolField(r.object, "new") == true && r.h.sessions.contains(*id)) {
        r.fd.reset();
        r.reply.object = failure("id taken");
        return;
    }
    // A session of the same id goes first; forget lets go of the lock, so
    // another hold of this id may have come in meanwhile.
    for (auto old = r.h.sessions.find(*id); old != r.h.sessions.end(); old = r.h.sessions.find(*id))
        forget(r.h, std::shared_ptr<Session>(old->second));
    auto s = std::make_shared<Session>(*id, std::move(r.fd), static_cast<pid_t>(*pid), r.h.drainPath(*id));
    // A file nobody owns (a helper that died left it) must not pass for
    // this session's output.
    ::unlink(s->drainPath.c_str());
    s->connection = r.connection;
    r.h.sessions[*id] = s;
    watchExit(r.h, *s);
    log(Level::info, "hold %s pid %ld", id->c_str(), static_cast<long>(*pid));
}

void opRelease(Request& r) REQUIRES(Helper::lock) {
    auto s = findSession(r.h, r.object);
    if (!s) {
        r.reply.object = failure("no such session");
        return;
    }
    forget(r.h, s);
}

void opReclaim(Request& r) REQUIRES(Helper::lock) {
    auto s = findSession(r.h, r.object);
    if (!s) {
        r.reply.object = failure("no such session");
        return;
    }
    stopDrain(*s);
    // Another request may have forgotten the session while its drain stopped.
    if (findSession(r.h, r.object) != s) {
        r.reply.object = failure("no such session");
        return;
    }
    // Only what is needed is taken under the lock: the open file, which
    // nobody writes any more, is sent after the lock is let go.
    UniqueFd file(open_cloexec(s->drainPath.c_str(), O_RDONLY));
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0 && st.st_size > 0) {
        r.reply.rawFile = std::move(file);
        r.reply.rawFileLength = st.st_size;
    }
    ::unlink(s->drainPath.c_str());
    r.reply.rawTail = std::move(s->unwritten);
    s->unwritten.clear();
    s->drained = 0;
    s->connection = r.connection;
    auto n = r.reply.rawFileLength + static_cast<std::int64_t>(r.reply.rawTail.size());
    r.reply.object["drained"] = n;
    r.reply.object["pid"] = s->pid;
    r.reply.object["exited"] = s->exited;
    r.reply.object["status"] = s->status;
    r.reply.object["eof"] = s->eof;
    log(Level::info, "reclaim %s: %ld drained bytes", s->id.c_str(), static_cast<long>(n));
    // The reply goes out after the lock is let go, when another request may
    // already have closed the session's descriptor; a duplicate made now is
    // the one sent.
    r.reply.descriptors.push_back(descriptorFrame(Object{{"op", "fd"}}, s->fd.get()));
}

// Answers once the exit watch has the session's program's status, or its
// "ms" have passed: a client whose terminal closed learns the end from the
// one who sees it, instead of asking again and again.
void opWaitExit(Request& r) REQUIRES(Helper::lock) {
    auto s = findSession(r.h, r.object);
    if (!s) {
        r.reply.object = failure("no such session");
        return;
    }
    const auto ms = std::clamp<std::int64_t>(intField(r.object, "ms").value_or(0), 0, kLongestExitWaitMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The exit watcher tells the table's watchers of every exit it records;
    // a session forgotten meanwhile has nothing more to say.
    auto settled = [&]() REQUIRES(Helper::lock) { return s->exited || findSession(r.h, r.object) != s; };
    r.h.tablesChanged.wait_until(Helper::lock, deadline, settled);
    if (findSession(r.h, r.object) != s) {
        r.reply.object = failure("no such session");
        return;
    }
    r.reply.object["exited"] = s->exited;
    r.reply.object["status"] = s->status;
}

void opList(Request& r) REQUIRES(Helper::lock) {
    Object list = Object::array();
    for (auto& [id, s] : r.h.sessions) {
        list.push_back(Object{{"id", s->id},
                              {"pid", s->pid},
                              {"held", s->connection != nullptr},
                              {"exited", s->exited},
                              {"status", s->status},
                              {"drained", s->drained},
                              {"eof", s->eof}});
    }
    r.reply.object["sessions"] = std::move(list);
}

void endSession(Request& r, const std::shared_ptr<Session>& s) REQUIRES(Helper::lock) {
    if (!s->exited) endProcess(*s);
    forget(r.h, s);
}

void opEnd(Request& r) REQUIRES(Helper::lock) {
    auto s = findSession(r.h, r.object);
    if (!s) {
        r.reply.object = failure("no such session");
        return;
    }
    endSession(r, s);
}

void opEndAll(Request& r) REQUIRES(Helper::lock) {
    std::vector<std::shared_ptr<Session>> snapshot;
    for (auto& [id, s] : r.h.sessions) snapshot.push_back(s);
    for (auto& s : snapshot) endSession(r, s);
}

void opHandoff(Request& r) REQUIRES(Helper::lock) {
    handoff(r.h, r.connection, r.reply);
    r.reply.awaitsHandoffDone = true;
}

void opHandoffDone(Request& r) REQUIRES(Helper::lock) {
    if (!handoffDone(r.h, r.connection)) r.reply.object = failure("no handoff in progress");
}

[[noreturn]] void opQuit(Request& r) RELEASE(Helper::lock) {
    Helper::lock.unlock();
    try {
        writeFrame(r.reply.object, -1, r.connection->socket.get());
    } catch (const std::exception&) {
    }
    log(Level::info, "quit on request");
    ::unlink(r.h.socketPath.c_str());
    leave(0);
}

struct Op {
    const char* name;
    void (*run)(Request&);
};

constexpr Op kOps[] = {
    {"hello", opHello}, {"handoff", opHandoff}, {"handoffDone", opHandoffDone},
    {"hold", opHold},   {"release", opRelease}, {"reclaim", opReclaim},
    {"list", opList},   {"end", opEnd},         {"endAll", opEndAll},
    {"waitExit", opWaitExit}, {"quit", opQuit},
};

// Carries out one request; the lock is held.
void dispatch(Request& r, const std::string& op) REQUIRES(Helper::lock) {
    for (const Op& candidate : kOps) {
        if (op == candidate.name) return candidate.run(r);
    }
    r.reply.object = failure("unknown op " + op);
}

// The file's bytes go from the kernel's cache to the socket, never through
// this process's memory.
void sendFile(int file, std::int64_t length, int socket) {
    off_t offset = 0;
    while (offset < length) {
        ssize_t n = ::sendfile(socket, file, &offset, static_cast<std::size_t>(length - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(std::string("send: ") + std::strerror(errno));
        // Nobody writes the file any more, so it cannot end early; should it,
        // the client would wait for bytes that never come.
        if (n == 0) throw Failure("send: the drain file ended early");
    }
}

void sendReply(const Reply& reply, int socket) {
    writeFrame(reply.object, -1, socket);
    if (reply.rawFile) sendFile(reply.rawFile.get(), reply.rawFileLength, socket);
    if (!reply.rawTail.empty()) sendAll(reply.rawTail, socket);
    for (const DescriptorFrame& d : reply.descriptors) {
        if (!d.fd) throw Failure(std::string("send: ") + std::strerror(d.dupError));
        writeFrame(d.frame, d.fd.get(), socket);
    }
}

}  // namespace

DescriptorFrame descriptorFrame(Object frame, int fd) {
    DescriptorFrame d{std::move(frame), UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0))};
    if (!d.fd) d.dupError = errno;
    return d;
}

void serveConnection(Helper& h, std::shared_ptr<Connection> c) {
    int socket = c->socket.get();
    bool handoffPending = false;
    for (;;) {
        // Every drain waits while a handoff is under way: a newer helper that
        // never finishes must not hold them back for longer than this.
        if (handoffPending && !readableWithin(socket, kHandoffPatience)) {
            log(Level::error, "handoff: no word from the newer helper in %ld s",
                static_cast<long>(kHandoffPatience.count()));
            break;
        }
        std::optional<Received> request;
        try {
            request = readFrame(socket);
        } catch (const std::exception& e) {
            log(Level::error, "connection: %s", e.what());
            break;
        }
        if (!request) break;
        Reply reply;
        reply.object = Object{{"ok", true}};
        std::string op = stringField(request->object, "op").value_or("");
        {
            Guard held(Helper::lock);
            Request r{h, c, request->object, request->fd, request->fdLost, reply};
            dispatch(r, op);
        }
        // A descriptor that came with any request but a hold is not used.
        request->fd.reset();
        if (reply.awaitsHandoffDone) {
            // Also a frame or a reply that stops halfway.
            timeval limit{static_cast<time_t>(kHandoffPatience.count()), 0};
            ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            handoffPending = true;
        }
        try {
            sendReply(reply, socket);
        } catch (const std::exception& e) {
            log(Level::error, "reply: %s", e.what());
            break;
        }
    }
    connectionEnded(h, c);
}

void connectionEnded(Helper& h, const std::shared_ptr<Connection>& c) {
    // Closed before the drains start: each one opens its file at once, and a
    // helper out of descriptors may have only this one to give it.
    c->socket.reset();
    {
        Guard held(Helper::lock);
        h.connections.erase(c.get());
        h.tablesChanged.notify_all();
        for (auto& [id, s] : h.sessions) {
            if (s->connection != c) continue;
            s->connection.reset();
            if (!s->draining && !s->eof) startDrain(s);
        }
        if (h.handingOffTo == c) handoffAbandoned(h);
    }
}

}  // namespace morv::helper
