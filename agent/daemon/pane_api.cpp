// Calls from programs inside a pane, carried to the attached terminal
// application and its answers carried back. The daemon never looks inside a
// call: method, arguments and result pass through as strings.
#include <cstring>

#include "agent/daemon/daemon.h"
#include "common/wire/frame.h"

namespace morv {

namespace {

// Only A to Z are folded, so the result does not depend on the locale and bytes outside ASCII must
// match exactly. Equal lengths are settled first, which keeps b[i] in range.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// Must run while the record of ci still holds its serial, since open calls are matched by it. Each
// caller still waiting on this client gets an error in place of an answer, and the slot is freed.
void Daemon::client_leaving_session(int ci) {
    const ClientRecord& a = client(ci);
    for (ApiRequest& r : api_requests_) {
        if (r.id == 0 || r.answerer != ci || r.answerer_serial != a.serial) continue;
        ClientRecord& p = client(r.pane_client);
        // The caller's slot may have passed to another client since the call; the serial tells
        // them apart, and a newcomer must not receive this error.
        if (p.in_use && p.serial == r.pane_serial) send_error(p.out_buf, daemon_error::kWentAway);
        r = ApiRequest{};
    }
}

// Nobody is left to tell, so the calls are just dropped. A late answer then finds no entry in
// op_api_reply and is ignored.
void Daemon::forget_pane_client(int ci) {
    const ClientRecord& p = client(ci);
    for (ApiRequest& r : api_requests_) {
        if (r.id != 0 && r.pane_client == ci && r.pane_serial == p.serial) r = ApiRequest{};
    }
}

// Every refusal returns before the entry is filled in, so a refused call takes up no slot.
void Daemon::op_api(int ci, const FrameFields& f) {
    ClientRecord& c = client(ci);
    auto method = field_text(f, "method");
    if (!method) {
        send_error(c.out_buf, daemon_error::kMethodRequired);
        return;
    }
    auto pane = field_text(f, "pane");
    if (!pane || pane->empty()) {
        send_error(c.out_buf, daemon_error::kNoPane);
        return;
    }
    int si = -1;
    for (int i = 0; i < kMaxSessions; ++i) {
        const SessionRecord& s = session(i);
        if (s.in_use && same_ignoring_ascii_case(s.pane.view(), *pane)) {
            si = i;
            break;
        }
    }
    if (si < 0) {
        send_error(c.out_buf, daemon_error::kNoPane);
        return;
    }
    // The client with the lowest index that is attached without watch answers; watchers are passed
    // over.
    int answerer = -1;
    for (int i = 0; i < kMaxClients; ++i) {
        const ClientRecord& a = client(i);
        if (a.in_use && a.session == si && !a.watch) {
            answerer = i;
            break;
        }
    }
    if (answerer < 0) {
        send_error(c.out_buf, daemon_error::kNoAnswerer);
        return;
    }
    ApiRequest* entry = nullptr;
    for (ApiRequest& r : api_requests_) {
        if (r.id == 0) {
            entry = &r;
            break;
        }
    }
    if (!entry) {
        send_error(c.out_buf, daemon_error::kTooManyRequests);
        return;
    }
    // A cut method names another method, and a cut JSON text is no JSON text at
    // all: texts that do not fit their buffers are refused rather than passed on.
    FixedText<256> method_esc;
    if (!json_escape_whole(method_esc, *method)) {
        send_error(c.out_buf, daemon_error::kMethodTooLong);
        return;
    }
    // The limit applies to the escaped text: 5000 quotes become 10000 bytes and are refused.
    FixedText<8192> args_esc;
    if (!json_escape_whole(args_esc, field_text(f, "args").value_or("{}"))) {
        send_error(c.out_buf, daemon_error::kArgumentsTooLong);
        return;
    }

    // A nonzero id is what marks the slot as taken. After 2147483647 the next id is 1.
    entry->id = next_api_id_;
    // Ids are never 0, and the counter must not overflow into undefined land.
    next_api_id_ = next_api_id_ == INT32_MAX ? 1 : next_api_id_ + 1;
    entry->pane_client = ci;
    entry->pane_serial = c.serial;
    entry->answerer = answerer;
    entry->answerer_serial = client(answerer).serial;
    send_frame(client(answerer).out_buf,
               "{\"op\":\"api\",\"id\":%d,\"method\":\"%s\",\"args\":\"%s\"}", static_cast<int>(entry->id),
               method_esc.c_str(), args_esc.c_str());
}

void Daemon::op_api_reply(int, const FrameFields& f) {
    auto id = static_cast<std::int32_t>(static_cast<std::uint32_t>(field_number(f, "id")));
    // Free slots hold id 0, so looking up 0 would take an empty slot for an open call.
    if (id == 0) return;
    ApiRequest* entry = nullptr;
    for (ApiRequest& r : api_requests_) {
        if (r.id == id) {
            entry = &r;
            break;
        }
    }
    if (!entry) return;
    // Copied because the slot is cleared before anything is sent: each way out below leaves it
    // free, and a second answer with the same id finds nothing.
    ApiRequest call = *entry;
    *entry = ApiRequest{};

    ClientRecord& p = client(call.pane_client);
    if (!p.in_use || p.serial != call.pane_serial) return;
    // An error field decides the outcome, even if a result came with it.
    if (auto code = field_text(f, "error")) {
        FixedText<512> code_esc;
        FixedText<2048> message_esc;
        json_escape(code_esc, *code);
        json_escape(message_esc, field_text(f, "message").value_or(""));
        send_frame(p.out_buf, "{\"op\":\"error\",\"code\":\"%s\",\"message\":\"%s\"}", code_esc.c_str(),
                   message_esc.c_str());
        return;
    }
    FixedText<16384> result_esc;
    if (!json_escape_whole(result_esc, field_text(f, "result").value_or("{}"))) {
        // The call is already closed here, so the caller gets this error as its final answer.
        send_error(p.out_buf, daemon_error::kAnswerTooLong);
        return;
    }
    send_frame(p.out_buf, "{\"op\":\"ok\",\"result\":\"%s\"}", result_esc.c_str());
}

}  // namespace morv
