#include "morv/read/events.h"

namespace morv::read {

const char* event_name(Event::Kind k) {
    switch (k) {
        case Event::Kind::Busy: return "busy";
        case Event::Kind::Idle: return "idle";
        case Event::Kind::Password: return "password";
        case Event::Kind::Ports: return "ports";
        case Event::Kind::Title: return "title";
        case Event::Kind::Bell: return "bell";
        case Event::Kind::Exit: return "exit";
        case Event::Kind::CommandStart: return "commandStart";
        case Event::Kind::CommandEnd: return "commandEnd";
    }
    return "";
}

std::string Event::line() const {
    std::string out = "{\"event\":\"";
    out += event_name(kind);
    out += "\",\"offset\":" + std::to_string(offset);
    for (const auto& [key, value] : members.items())
        out += ",\"" + key + "\":" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out + "}\n";
}

SessionState read_state(const nlohmann::ordered_json& object, const SessionState& before) {
    SessionState s = before;
    auto member = [&](const char* key) -> const nlohmann::ordered_json* {
        if (!object.is_object()) return nullptr;
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    auto flag = [&](const char* key) {
        const auto* v = member(key);
        return v && (v->is_boolean() ? v->get<bool>() : v->is_number() && v->get<double>() != 0);
    };
    s.busy = flag("busy");
    s.password = flag("password");
    s.exited = flag("exited");
    const auto* status = member("status");
    s.status = status && status->is_number_integer() ? status->get<int>() : -1;
    if (const auto* size = member("size"); size && size->is_number_integer() && size->get<std::int64_t>() >= 0)
        s.size = size->get<std::uint64_t>();
    if (const auto* ports = member("ports"); ports && ports->is_array()) {
        s.ports.clear();
        for (const auto& port : *ports)
            if (port.is_number_integer()) s.ports.push_back(port.get<int>());
    }
    if (const auto* program = member("program"); program && program->is_array()) s.program = nlohmann::json(*program);
    return s;
}

std::string program_text(const SessionState& s, std::string_view none) {
    if (!s.program.is_array() || s.program.empty() || !s.program.front().is_object()) return std::string(none);
    const nlohmann::json& first = s.program.front();
    std::string out;
    if (auto argv = first.find("argv"); argv != first.end() && argv->is_array())
        for (const auto& a : *argv)
            if (a.is_string()) out.append(out.empty() ? "" : " ").append(a.get_ref<const std::string&>());
    if (out.empty())
        if (auto exe = first.find("exe"); exe != first.end() && exe->is_string()) out = exe->get<std::string>();
    return out.empty() ? std::string(none) : out;
}

void EventTracker::output(std::string_view bytes) {
    text_.feed(bytes);
    text_.take_lines();  // lines are not events; keep no text
    for (StreamMark& m : text_.take_marks()) {
        release(m.offset);
        if (m.kind == StreamMark::Kind::Bell) {
            emit({Event::Kind::Bell, m.offset, nlohmann::json::object()});
        } else if (auto title = m.kind == StreamMark::Kind::Osc ? osc_title(m.text) : std::nullopt;
                   title && *title != title_) {
            // Each title as that mark set it: a block may hold several.
            title_ = *title;
            emit({Event::Kind::Title, m.offset, {{"title", title_}}});
        }
    }
    release(text_.offset());
}

void EventTracker::state(const SessionState& s) {
    if (exit_seen_) return;
    auto hold = [&](Event::Kind k, nlohmann::json members) { held_.push_back({k, s.size, std::move(members)}); };
    bool busy = s.busy && !s.exited;
    if (!busy_ || *busy_ != busy || (busy && s.program != program_)) {
        if (busy)
            hold(Event::Kind::Busy, {{"program", s.program}});
        else
            hold(Event::Kind::Idle, nlohmann::json::object());
        busy_ = busy;
        program_ = busy ? s.program : nlohmann::json();
    }
    if (s.password != password_) {
        password_ = s.password;
        hold(Event::Kind::Password, {{"on", s.password}});
    }
    if (s.ports != ports_) {
        ports_ = s.ports;
        hold(Event::Kind::Ports, {{"ports", s.ports}});
    }
    if (s.exited) {
        exit_seen_ = true;
        hold(Event::Kind::Exit, {{"status", s.status}});
    }
    release(text_.offset());
}

void EventTracker::command(const CommandInfo& c, bool end) {
    if (exit_seen_) return;
    std::uint64_t& told = end ? ended_n_ : started_n_;
    if (c.n <= told) return;
    told = c.n;
    nlohmann::json members = {{"n", c.n}, {"line", c.line}};
    if (end) {
        members["status"] = c.ended ? nlohmann::json(c.status) : nlohmann::json(nullptr);
        members["duration"] = c.end_ms >= c.start_ms && c.start_ms ? static_cast<double>(c.end_ms - c.start_ms) / 1000.0 : 0.0;
    }
    held_.push_back({end ? Event::Kind::CommandEnd : Event::Kind::CommandStart, end ? c.to : c.from, std::move(members)});
    release(text_.offset());
}

void EventTracker::release(std::uint64_t upto) {
    // Held changes in arrival order, each once the output reached it.
    std::size_t i = 0;
    while (i < held_.size() && held_[i].offset <= upto) ++i;
    for (std::size_t k = 0; k < i; ++k) emit(std::move(held_[k]));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(i));
}

void EventTracker::flush() {
    for (Event& e : held_) emit(std::move(e));
    held_.clear();
}

void EventTracker::emit(Event e) {
    if (ended_) return;
    if (e.kind == Event::Kind::Exit) ended_ = true;
    ready_.push_back(std::move(e));
}

std::vector<Event> EventTracker::take() { return std::exchange(ready_, {}); }

}  // namespace morv::read
