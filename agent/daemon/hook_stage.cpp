// The two stages that give a running shell morv's hooks (hook_stage.h).
#include "agent/daemon/hook_stage.h"

#include "common/shell/shell_hooks.h"

namespace morv {

namespace {

// The reading happens in a command substitution: its variable dies with it,
// and nothing of the stage is left in the shell but what the line it read
// defines. Read without the canonical mode, whose lines end at 4095 bytes.
// A shell that traces its commands (set -x) would write the second stage,
// key and all, to the terminal: tracing is off while the stages run, and
// the second puts it back. The leading blank keeps it out of the history of a shell told to
// (HISTCONTROL=ignorespace, hist_ignore_space).
constexpr std::string_view kStageOne =
    " { __morv_x=$-;set +x;} 2>/dev/null;eval \"$(stty -echo -icanon;printf '\\033]133;I\\007'>&2;read -r m;stty echo icanon;printf %b \"$m\")\"";

// The hooks of a start-up file of the agent's: from the test of the key on,
// once the key and the user's own files have been read. Comments and
// indentation go: the second stage is one line of a terminal.
std::string hooks_of(std::string_view file) {
    std::string text;
    for (const HookFile& f : hook_files())
        if (f.name == file) text = f.text;
    const std::size_t test = text.find("${__morv_k-}");
    if (test == std::string::npos) return {};
    std::size_t at = text.rfind('\n', test);
    at = at == std::string::npos ? 0 : at + 1;
    std::string out;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + at, nl - at);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (!line.empty() && line.front() != '#') {
            out += line;
            out += '\n';
        }
        at = nl + 1;
    }
    return out;
}

// bash has put the first stage into its history before running it (unless
// told to keep such lines out): it goes again. zsh decides before a line
// runs and has no way to take one back.
constexpr std::string_view kBashForget =
    "case $(HISTTIMEFORMAT= builtin history 1 2>/dev/null) in *'printf %b \"$m\"'*) builtin history -d -1 "
    "2>/dev/null;; esac\n";

std::string branch(HookKind kind) {
    switch (kind) {
        case HookKind::bash: return "eval " + posix_quote(hooks_of("bashrc") + std::string(kBashForget)) + "\n";
        case HookKind::zsh: return "eval " + posix_quote(hooks_of("zsh/.zshrc")) + "\n";
        default: return "eval " + posix_quote(hooks_of("env.sh")) + "\n";
    }
}

// As printf %b reads it back: the script's backslashes and line feeds
// escaped, so that it is one line.
std::string one_line(std::string_view script) {
    std::string out;
    for (char c : script) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string_view hook_stage_one() { return kStageOne; }

std::string hook_stage_two(HookKind kind, std::string_view key, int up_rows) {
    std::string s;
    // A shell that has the hooks already (a second install after the agent
    // lost track of it) keeps them: chained twice they would mark twice.
    s += "if [ -z \"${__morv_k-}\" ]; then\n__morv_k=";
    s += key;
    s += "\n";
    if (kind == HookKind::none) {
        s += "if [ -n \"${BASH_VERSION-}\" ]; then\n" + branch(HookKind::bash);
        s += "elif [ -n \"${ZSH_VERSION-}\" ]; then\n" + branch(HookKind::zsh);
        s += "else\n" + branch(HookKind::posix) + "fi\n";
    } else {
        s += branch(kind);
    }
    s += "fi\n";
    if (up_rows > 0) s += "printf '\\033[" + std::to_string(up_rows) + "A\\r\\033[J'\n";
    s += "__morv_s=sh\n"
         "if [ -n \"${BASH_VERSION-}\" ]; then __morv_s=bash; elif [ -n \"${ZSH_VERSION-}\" ]; then __morv_s=zsh; fi\n"
         "printf '\\033]133;A;morv=%s;hooks=%s\\007' \"$__morv_k\" \"$__morv_s\"\n"
         "unset __morv_s\n"
         "case $__morv_x in *x*) unset __morv_x; set -x;; *) unset __morv_x;; esac\n";
    return one_line(s) + "\n";
}

}  // namespace morv
