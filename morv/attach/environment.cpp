#include "morv/attach/environment.h"

#include <string_view>
#include <unistd.h>

namespace morv::attach {

namespace {

// More than this much of it would crowd the attach request (the agent reads
// at most 1 MiB of frame): then only the terminal's part goes.
constexpr std::size_t kMaxWholeEnvironment = 256 * 1024;

std::string_view name_of(std::string_view item) { return item.substr(0, item.find('=')); }

// What the agent takes as a name; anything else in environ would be refused.
bool acceptable(std::string_view item) {
    if (item.find('=') == std::string_view::npos) return false;
    std::string_view name = name_of(item);
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    return true;
}

bool describes_the_terminal(std::string_view name) {
    return name == "TERM" || name == "COLORTERM" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_");
}

}  // namespace

CreationEnvironment creation_environment(bool local) {
    CreationEnvironment env;
    std::vector<std::string> all, terminal;
    std::size_t bytes = 0;
    for (char** e = environ; e && *e; ++e) {
        std::string_view item(*e);
        if (!acceptable(item)) continue;
        std::string_view name = name_of(item);
        if (describes_the_terminal(name)) terminal.emplace_back(item);
        if (name == "TMUX" || name == "TMUX_PANE") continue;
        all.emplace_back(item);
        bytes += item.size() + 8;
    }
    if (local && bytes <= kMaxWholeEnvironment) {
        env.items = std::move(all);
        env.whole = true;
    } else {
        env.items = std::move(terminal);
    }
    return env;
}

}  // namespace morv::attach
