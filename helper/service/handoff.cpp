// Handing every session from an older helper to a newer one, so that an
// upgrade replaces the helper without the programs noticing. The newer one
// connects as a client, takes descriptions and descriptors, says it is done,
// and the older one leaves.

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <map>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "helper/service/handoff.h"
#include "common/helper_wire/wire.h"

namespace morv::helper {

using platform::Level;
using platform::log;
using namespace SessionHelperWire;

namespace {

constexpr timeval kExchangeTimeout{10, 0};

// A 32-bit value from a record, 0 when missing or out of range: a
// conforming older helper never sends one out of range.
std::int32_t int32Field(const Object& record, std::string_view key, std::int64_t least) {
    auto v = intField(record, key).value_or(0);
    return v < least || v > std::numeric_limits<std::int32_t>::max() ? 0 : static_cast<std::int32_t>(v);
}

bool isArrayOfObjects(const Object& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
        if (!item.is_object()) return false;
    }
    return true;
}

}  // namespace

std::optional<std::vector<std::shared_ptr<Session>>> takeOver(const std::string& socketPath) {
    auto address = unixAddress(socketPath);
    if (!address) return std::nullopt;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return std::nullopt;
    if (retry_eintr([&] {
            return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
        }) != 0)
        return std::nullopt;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &kExchangeTimeout, sizeof kExchangeTimeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &kExchangeTimeout, sizeof kExchangeTimeout);

    // Masters received so far close with these sessions on every way out
    // but success.
    std::vector<std::shared_ptr<Session>> taken;
    try {
        writeFrame(Object{{"op", "hello"}, {"v", 1}}, -1, socket.get());
        auto hello = readFrame(socket.get());
        if (!hello || boolField(hello->object, "ok") != true || intField(hello->object, "v") != 1)
            return std::nullopt;

        writeFrame(Object{{"op", "handoff"}}, -1, socket.get());
        auto reply = readFrame(socket.get());
        const Object* records = nullptr;
        if (reply && boolField(reply->object, "ok") == true && reply->object.contains("sessions"))
            records = &reply->object["sessions"];
        if (!records || !isArrayOfObjects(*records)) {
            log(Level::info, "the helper answering does not hand over; leaving it be");
            return std::nullopt;
        }
        // An id that would name a file outside the socket's directory is
        // not taken; its descriptor frame then ends the take-over.
        std::map<std::string, const Object*> byId;
        for (const auto& record : *records) {
            auto id = stringField(record, "id");
            if (id && usableId(*id)) byId[*id] = &record;
        }
        for (std::size_t i = 0; i < records->size(); ++i) {
            auto frame = readFrame(socket.get());
            if (!frame || !frame->fd) return std::nullopt;
            auto id = stringField(frame->object, "id");
            auto record = id ? byId.find(*id) : byId.end();
            if (record == byId.end()) return std::nullopt;
            // Received close-on-exec already (readFrame asks for it).
            const Object& r = *record->second;
            auto s = std::make_shared<Session>(*id, std::move(frame->fd), int32Field(r, "pid", 1),
                                               drainPathFor(socketPath, *id));
            {
                // Nobody else sees the session yet; the lock costs nothing
                // and keeps the rule without exceptions.
                Guard held(Helper::lock);
                s->exited = boolField(r, "exited").value_or(false);
                s->status = int32Field(r, "status", std::numeric_limits<std::int32_t>::min());
                s->eof = boolField(r, "eof").value_or(false);
                s->drained = intField(r, "drained").value_or(0);
            }
            taken.push_back(std::move(s));
        }
        writeFrame(Object{{"op", "handoffDone"}}, -1, socket.get());
    } catch (const std::exception& e) {
        log(Level::error, "take over: %s", e.what());
        return std::nullopt;
    }
    return taken;
}

void handoff(Helper& h, const std::shared_ptr<Connection>& c, Reply& reply) {
    std::vector<std::shared_ptr<Session>> all;
    for (auto& [id, s] : h.sessions) all.push_back(s);
    // Every drain is told first and waited for after, so that the stops
    // overlap rather than add up.
    for (auto& s : all) {
        s->draining = false;
        if (s->drainThread) s->drainThread->askToStop();
    }
    for (auto& s : all) stopDrain(*s);
    // Output a full disk kept out of a drain file would stay behind with
    // this helper: it goes to the file now if there is room.
    for (auto& s : all) {
        if (s->unwritten.empty()) continue;
        UniqueFd file(open_cloexec(s->drainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600));
        ssize_t w = -1;
        while (file && (w = ::write(file.get(), s->unwritten.data(), s->unwritten.size())) < 0 && errno == EINTR) {
        }
        if (w > 0) {
            s->drained += w;
            s->unwritten.erase(0, static_cast<std::size_t>(w));
        }
        if (!s->unwritten.empty())
            log(Level::error, "handoff %s: %ld drained bytes find no room in the file and are lost", s->id.c_str(),
                static_cast<long>(s->unwritten.size()));
    }
    Object records = Object::array();
    for (auto& s : all) {
        // The lock was let go while drains stopped: a session forgotten
        // meanwhile has no descriptor left to hand over.
        auto it = h.sessions.find(s->id);
        if (it == h.sessions.end() || it->second != s) continue;
        records.push_back(Object{{"id", s->id},
                                 {"pid", s->pid},
                                 {"exited", s->exited},
                                 {"status", s->status},
                                 {"eof", s->eof},
                                 {"drained", s->drained}});
        reply.descriptors.push_back(descriptorFrame(Object{{"op", "fd"}, {"id", s->id}}, s->fd.get()));
    }
    h.handingOffTo = c;
    log(Level::info, "handing %ld sessions to a newer helper", static_cast<long>(records.size()));
    reply.object["sessions"] = std::move(records);
}

bool handoffDone(Helper& h, const std::shared_ptr<Connection>& c) {
    if (!h.handingOffTo || h.handingOffTo != c) return false;
    log(Level::info, "handoff complete; leaving");
    ::unlink(h.socketPath.c_str());
    leave(0);
}

void handoffAbandoned(Helper& h) {
    h.handingOffTo.reset();
    for (auto& [id, s] : h.sessions) {
        if (!s->connection && !s->draining && !s->eof) startDrain(s);
    }
    log(Level::error, "handoff abandoned; carrying on with %ld sessions", static_cast<long>(h.sessions.size()));
}

}  // namespace morv::helper
