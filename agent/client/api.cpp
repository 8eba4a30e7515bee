// The pane API command: one call from a program inside a remote pane to the
// terminal application showing it, through the daemon.
#include <csignal>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "agent/base/paths.h"
#include "agent/client/client.h"
#include "common/base/fd.h"
#include "common/wire/frame.h"
#include "common/wire/json.h"
#include "common/wire/protocol.h"

namespace morv {

namespace {

constexpr const char* kUsage = "usage: morv-agent api [--field KEY] METHOD [JSON]";
constexpr const char* kCannotTalk = "morv: cannot talk to the agent";

struct Call {
    const char* field = nullptr;  // --field KEY, or none
    const char* method = nullptr;
    const char* args = "{}";
};

Call read_command_line(int argc, char** argv) {
    Call call;
    int i = 2;
    if (argc <= i) fatal("%s", kUsage);
    // A lone "--field" is a method name: the option needs a word after it.
    if (std::strcmp(argv[i], "--field") == 0 && argc > i + 1) {
        call.field = argv[i + 1];
        i += 2;
        if (argc <= i) fatal("%s", kUsage);
    }
    call.method = argv[i];
    if (argc > i + 1) call.args = argv[i + 1];
    return call;
}

bool write_out(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    return write_all(STDOUT_FILENO, line.data(), line.size());
}

// Prints the member KEY of a result object: strings raw, numbers and booleans
// as integers, anything else not at all.
bool print_member(std::string_view result, std::string_view key) {
    ParsedFrame object;
    if (!object.parse(result)) return true;
    const FrameFields& f = object.fields;
    for (int i = 0; i < f.count; ++i) {
        const Field& m = f.fields[static_cast<std::size_t>(i)];
        if (m.key != key) continue;
        if (m.kind == FieldKind::String) return write_out(m.text);
        if (m.kind == FieldKind::Number || m.kind == FieldKind::Boolean) {
            char num[32];
            std::snprintf(num, sizeof num, "%lld", static_cast<long long>(m.number));
            return write_out(num);
        }
        return true;
    }
    return true;
}

}  // namespace

int run_api(int argc, char** argv) {
    hold_standard_descriptors();
    // A reader that has gone (`api ... | head -c0`) makes the write fail and
    // the command exit 1, rather than end it silently by a signal.
    ::signal(SIGPIPE, SIG_IGN);
    Call call = read_command_line(argc, argv);
    const char* pane = std::getenv("MORV_PANE");

    FixedText<64> pane_esc;
    FixedText<256> method_esc;
    FixedText<16384> args_esc;
    json_escape(pane_esc, pane ? pane : "");
    // A method cut at the escaping limit would name some other method.
    if (!json_escape_whole(method_esc, call.method)) fatal("morv: the method name is too long");
    json_escape(args_esc, call.args);

    UniqueFd sock(connect_agent());
    if (!sock) fatal("morv: no agent is running here; is this a Morv remote pane?");
    if (!write_frame(sock.get(), "{\"op\":\"hello\",\"version\":1}")) fatal("%s", kCannotTalk);
    (void)read_frame(sock.get());

    std::string request(args_esc.size() + 512, '\0');
    int len = std::snprintf(request.data(), request.size(), "{\"op\":\"api\",\"pane\":\"%s\",\"method\":\"%s\",\"args\":\"%s\"}",
                            pane_esc.c_str(), method_esc.c_str(), args_esc.c_str());
    if (len < 0 || static_cast<std::size_t>(len) >= request.size()) fatal("%s", kCannotTalk);
    request.resize(static_cast<std::size_t>(len));
    if (!write_frame(sock.get(), request)) fatal("%s", kCannotTalk);

    while (true) {
        auto text = read_frame(sock.get());
        if (!text) fatal("morv: the agent went away");
        ParsedFrame frame;
        if (!frame.parse(*text)) continue;
        auto op = field_text(frame.fields, "op");
        if (!op) continue;
        if (*op == op::kError) {
            std::string code(field_text(frame.fields, "code").value_or("error"));
            auto message = field_text(frame.fields, "message");
            std::string line = "morv: " + code;
            if (message && !message->empty()) line.append(": ").append(*message);
            line.push_back('\n');
            (void)write_all(STDERR_FILENO, line.data(), line.size());
            return 1;
        }
        if (*op == op::kOk) {
            std::string_view result = field_text(frame.fields, "result").value_or("{}");
            // A result that cannot be written is lost: not a success.
            bool written = call.field ? print_member(result, call.field) : write_out(result);
            return written ? 0 : 1;
        }
    }
}

}  // namespace morv
