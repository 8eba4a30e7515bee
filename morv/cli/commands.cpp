#include "morv/cli/commands.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <unistd.h>
#include <vector>

#include "common/base/clock.h"
#include "common/wire/frame.h"
#include "morv/agent_link/link_timing.h"
#include "morv/read/events.h"
#include "morv/read/record.h"
#include "morv/tty/failure.h"
#include "morv/tty/text.h"

namespace morv::cli {

namespace {

// One conversation with the agent: requests in order, each answered by an
// "ok" or "error"; frames pushed in between (state, data) are passed over.
// A connection that ends throws Failure with why.
class Exchange {
public:
    // Opens the link. Its hello goes out with the first request, in one
    // flight: over ssh each wait for an answer costs a round trip.
    explicit Exchange(const link::Target& t) : t_(t), link_(link::Link::open(t)) {}
    ~Exchange() {
        if (link_) link_->close(1000);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    link::Frame request(std::string_view text) {
        if (!greeted_) {
            if (!link_ || !link_->send({link::hello_request(), text})) lost();
            link::Frame r = answer();
            if (r.op() != op::kOk) throw tty::Failure("the agent refused the connection: " + std::string(r.str("message")));
            greeted_ = true;
        } else if (!link_ || !link_->send(text)) {
            lost();
        }
        return answer();
    }

private:
    // The next answer. Every request is answered at once; one that is not
    // never will be.
    link::Frame answer() {
        std::uint64_t until = now_ms() + link::kConnectMs;
        while (auto f = link_->receive(until)) {
            if (f->op() == op::kOk || f->op() == op::kError) return std::move(*f);
        }
        if (link_->timed_out()) throw tty::Failure(link::no_answer_line());
        lost();
    }

    [[noreturn]] void lost() {
        if (!link_) throw tty::Failure("the agent closed the connection");
        const int status = link_->close(2000);
        // The relay on an ssh host where nothing runs, asked to start nothing.
        if (!greeted_ && !t_.start_daemon && link_->says_no_daemon(status)) throw link::NoDaemon();
        std::string why = link_->failure(t_, status);
        link_.reset();
        throw tty::Failure(why);
    }

    const link::Target& t_;
    std::optional<link::Link> link_;
    bool greeted_ = false;  // the agent has answered the hello
};

// The conversation, or none() where no daemon runs (the command starts
// none): on this host that is known before anything is sent, over ssh from
// the relay's answer to the first request.
template <class Talk, class None>
auto talk_if_running(const link::Target& t, Talk talk, None none) -> decltype(none()) {
    try {
        Exchange x(t);
        return talk(x);
    } catch (const link::NoDaemon&) {
        return none();
    }
}

void check_name(const std::string& name) {
    if (!valid_session_name(name)) throw tty::Failure("bad session name: " + name);
}

std::string text_of(const link::Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t number_of(const link::Json& object, std::string_view key) {
    auto it = object.find(key);
    return link::json_number(it == object.end() ? nullptr : &*it);
}

// The last command's status at the session's shell: "running" while one
// runs, "-" for a shell without morv's hooks or before its first command.
std::string last_command(const link::Json& s) {
    if (text_of(s, "hooks").empty()) return "-";
    if (number_of(s, "running") != 0) return "running";
    if (number_of(s, "lastCommand") <= 0) return "-";
    const std::int64_t status = number_of(s, "lastStatus");
    return status < 0 ? "?" : std::to_string(status);
}

}  // namespace


std::optional<std::string> session_table(const link::Json& sessions) {
    if (!sessions.is_array()) return std::nullopt;
    if (sessions.empty()) return std::string("no sessions\n");

    std::vector<std::vector<std::string>> rows{{"NAME", "LABEL", "PID", "STATE", "ATTACHED", "BUSY", "LAST", "CWD"}};
    for (const link::Json& s : sessions) {
        if (!s.is_object()) return std::nullopt;
        auto or_dash = [](std::string v) { return v.empty() ? std::string("-") : v; };
        auto flag = [&](std::string_view key) { return number_of(s, key) != 0; };
        const read::SessionState st = read::read_state(s);
        std::string state = st.exited ? "exited " + std::to_string(st.status) : "running";
        std::string busy = st.busy ? read::program_text(st, "-") : "-";
        rows.push_back({tty::printable(text_of(s, "name")), or_dash(tty::printable(text_of(s, "label"))),
                        std::to_string(number_of(s, "pid")), state, flag("attached") ? "yes" : "no", tty::printable(busy),
                        last_command(s), or_dash(tty::printable(text_of(s, "cwd")))});
    }
    return tty::format_table(rows);
}

int run_ls(const link::Target& t, bool json) {
    const link::Json sessions = talk_if_running(
        t,
        [](Exchange& x) {
            link::Frame r = x.request("{\"op\":\"list\"}");
            if (r.op() != op::kOk) throw tty::Failure("cannot list sessions: " + std::string(r.str("message")));
            const link::Json* listed = r.get("sessions");
            if (!listed) throw tty::Failure("the agent's list cannot be read");
            return *listed;
        },
        [] { return link::Json::array(); });  // where no daemon runs, none
    std::string out;
    if (json) {
        out = sessions.dump() + "\n";
    } else {
        auto table = session_table(sessions);
        if (!table) throw tty::Failure("the agent's list cannot be read");
        out = *table;
    }
    return write_all(1, out.data(), out.size()) ? 0 : 1;
}

// Where no daemon runs, there is no session of any name.
[[noreturn]] void no_session(const std::string& name) { throw tty::Failure("no such session: " + name); }

template <class Talk>
auto talk_about(const link::Target& t, const std::string& name, Talk talk) {
    using Result = decltype(talk(std::declval<Exchange&>()));
    return talk_if_running(t, talk, [&]() -> Result { no_session(name); });
}

int run_kill(const link::Target& t, const std::string& name) {
    check_name(name);
    return talk_about(t, name, [&](Exchange& x) {
        link::Frame r = x.request("{\"op\":\"kill\",\"name\":" + link::json_quote(name) + "}");
        if (r.op() != op::kOk) throw tty::Failure(std::string(r.str("message")) + ": " + name);
        return 0;
    });
}

int run_kill_ended(const link::Target& t) {
    return talk_if_running(
        t,
        [](Exchange& x) {
            link::Frame r = x.request("{\"op\":\"list\"}");
            if (r.op() != op::kOk) throw tty::Failure("cannot list sessions: " + std::string(r.str("message")));
            const link::Json* listed = r.get("sessions");
            if (!listed || !listed->is_array()) throw tty::Failure("the agent's list cannot be read");
            const link::Json sessions = *listed;  // the replies below replace the frame it is in
            int code = 0;
            for (const link::Json& s : sessions) {
                if (!s.is_object() || number_of(s, "exited") == 0) continue;
                std::string name = text_of(s, "name");
                // "ended": the agent ends it only if it has still ended; an older
                // agent ignores the member, so the list must be fresh.
                r = x.request("{\"op\":\"kill\",\"name\":" + link::json_quote(name) + ",\"ended\":true}");
                if (r.op() != op::kOk && r.str("message") != daemon_error::kStillRunning) {
                    // One session that cannot be ended does not keep the others.
                    tty::failure(std::string(r.str("message")) + ": " + name);
                    code = 1;
                }
            }
            return code;
        },
        [] { return 0; });  // nothing has ended where nothing runs
}

int run_label(const link::Target& t, const std::string& name, const std::string& text) {
    check_name(name);
    return talk_about(t, name, [&](Exchange& x) {
        // Only an attached client may label; a watcher from the end of the
        // stream changes nothing else and is sent no replay.
        link::AttachRequest a;
        a.name = name;
        a.watch = true;
        a.since = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        link::Frame r = x.request(link::attach_request(a));
        if (r.op() != op::kOk) throw tty::Failure(std::string(r.str("message")) + ": " + name);
        r = x.request("{\"op\":\"label\",\"label\":" + link::json_quote(text) + "}");
        if (r.op() != op::kOk) throw tty::Failure("cannot label " + name + ": " + std::string(r.str("message")));
        // The label is set; a connection that ends now takes nothing from it.
        try {
            x.request("{\"op\":\"detach\"}");
        } catch (const tty::Failure&) {
        }
        return 0;
    });
}

namespace {

// One request naming a session, whose "ok" answer is all that is wanted.
link::Frame named_request(Exchange& x, const std::string& what, const std::string& name, std::string extra = {}) {
    link::Frame r = x.request("{\"op\":\"" + what + "\",\"name\":" + link::json_quote(name) + extra + "}");
    if (r.op() == op::kOk) return r;
    const std::string message(r.str("message"));
    // An agent from before the record knows no such request.
    if (message == daemon_error::kUnknownOp) throw tty::Failure("the agent keeps no record of commands: it is older");
    throw tty::Failure(message + ": " + name);
}

}  // namespace

link::Json fetch_commands(const link::Target& t, const std::string& name) {
    check_name(name);
    return talk_about(t, name, [&](Exchange& x) {
        link::Json all = link::Json::object();
        link::Json commands = link::Json::array();
        std::uint64_t since = 0;
        while (true) {
            link::Frame r = named_request(x, "commands", name, since ? ",\"since\":" + std::to_string(since) : "");
            const link::Json* listed = r.get("commands");
            if (!listed || !listed->is_array()) throw tty::Failure("the agent's record of " + name + " cannot be read");
            for (const link::Json& c : *listed) commands.push_back(c);
            all = r.object;
            const link::Json* more = r.get("more");
            if (!more || !more->is_boolean() || !more->get<bool>() || listed->empty()) break;
            since = static_cast<std::uint64_t>(number_of(listed->back(), "n")) + 1;
        }
        all["commands"] = std::move(commands);
        return all;
    });
}

link::Json fetch_times(const link::Target& t, const std::string& name) {
    check_name(name);
    return talk_about(t, name, [&](Exchange& x) { return named_request(x, "times", name).object; });
}

int run_commands(const link::Target& t, const std::string& name, bool json) {
    link::Json reply = fetch_commands(t, name);
    std::vector<read::CommandInfo> commands;
    for (const link::Json& c : reply["commands"])
        if (auto info = read::read_command(c)) commands.push_back(*info);
    std::string out;
    if (json) {
        for (const read::CommandInfo& c : commands) out += read::command_json(c);
    } else if (commands.empty()) {
        out = text_of(reply, "hooks").empty() ? "no commands: the shell of " + name + " has no morv hooks\n"
                                               : std::string("no commands\n");
    } else {
        auto rows = read::command_rows(commands, read::wall_now_ms());
        for (std::size_t i = 1; i < rows.size(); ++i) rows[i].back() = tty::printable(rows[i].back());
        out = tty::format_table(rows);
    }
    return write_all(1, out.data(), out.size()) ? 0 : 1;
}

}  // namespace morv::cli
