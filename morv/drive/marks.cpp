#include "morv/drive/marks.h"

#include "common/shell/shell_hooks.h"

#include <stdexcept>

namespace morv::drive {

// The same 128 bits as a session's shell key.
std::string random_key() {
    const auto key = new_shell_key();
    if (key.empty()) throw std::runtime_error("no random bytes for a run's key");
    return std::string(key.view());
}

std::string start_mark(std::string_view key) {
    return "\x1b]133;C;morv=" + std::string(key) + "\x07";
}

std::string end_mark(int status, std::string_view key) {
    return "\x1b]133;D;" + std::to_string(status) + ";morv=" + std::string(key) + "\x07";
}

std::string shell_quote(std::string_view text) { return posix_quote(text); }

// The leading blank keeps the line out of a history that ignores such lines.
// The mark formats are octal escapes in the typed text, so the echo of the
// line never holds a mark.
std::string wrapped_line(std::string_view command, std::string_view key) {
    std::string k(key);
    return " trap : INT; printf '\\033]133;C;morv=%s\\007' " + k + "; eval " + shell_quote(command) +
           "; printf '\\033]133;D;%s;morv=%s\\007' \"$?\" " + k + "; trap - INT";
}

ShellKind shell_kind(std::string_view program) {
    std::size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (!program.empty() && program[0] == '-') program.remove_prefix(1);  // a login shell's name
    if (program == "bash") return ShellKind::bash;
    if (program == "zsh") return ShellKind::zsh;
    return ShellKind::posix;
}

std::string shell_hooks(ShellKind kind, std::string_view key) {
    std::string k(key);
    switch (kind) {
    case ShellKind::bash:
        // PS0 is shown once a line is read and before it runs; the prompt
        // command runs first, while $? is still the command's.
        return "__morv_k=" + k +
               "\n"
               "PS0=\"${PS0-}\"$'\\e]133;C;morv='\"$__morv_k\"$'\\a'\n"
               "__morv_end() { printf '\\033]133;D;%s;morv=%s\\007' \"$1\" \"$__morv_k\"; }\n"
               "PROMPT_COMMAND=\"__morv_end \\$?${PROMPT_COMMAND:+;$PROMPT_COMMAND}\"\n";
    case ShellKind::zsh:
        // zsh shows its partial-line mark before the precmd hooks run, so
        // it would land inside the command's output: the hook shows it
        // itself, behind the end mark, when the user has it on.
        return "__morv_k=" + k +
               "\n"
               "__morv_start() { printf '\\033]133;C;morv=%s\\007' \"$__morv_k\"; }\n"
               "__morv_end() {\n"
               "  local st=$?\n"
               "  printf '\\033]133;D;%s;morv=%s\\007' \"$st\" \"$__morv_k\"\n"
               "  if [[ -n $__morv_sp ]]; then\n"
               "    print -nP \"%B%S${PROMPT_EOL_MARK-%#}%s%b\"; printf '%*s\\r \\r' $((COLUMNS - 1)) ''\n"
               "  fi\n"
               "  return $st\n"
               "}\n"
               "if [[ -o prompt_sp ]]; then __morv_sp=1; unsetopt prompt_sp; fi\n"
               "typeset -ga preexec_functions precmd_functions\n"
               "preexec_functions+=(__morv_start)\n"
               "precmd_functions=(__morv_end $precmd_functions)\n";
    case ShellKind::posix:
        // The prompt is expanded for parameters only: the mark's escape
        // characters go into it as they are.
        return "PS1=\"$(printf '\\033]133;D;')\\$?;morv=" + k + "$(printf '\\007')${PS1-\\$ }\"\n";
    }
    return {};
}

}  // namespace morv::drive
