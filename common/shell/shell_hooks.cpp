// The start-up files that install morv's shell hooks, and how each kind of
// shell is started with them (shell_hooks.h).
#include "common/shell/shell_hooks.h"

#include <cerrno>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/base/fd.h"
#include "common/base/files.h"

namespace morv {

namespace {

// bash reads this instead of ~/.bashrc (--rcfile), after the system's file.
// PS0 is shown once a line is read and before it runs: its substitution runs
// in a subshell, which can read the line from the history, and knows it is
// this line when its number is the one the prompt was given (a line kept
// out of the history gives an older one, and the daemon reads the echo).
constexpr std::string_view kBashRc = R"rc(# Written by morv-agent for the bash of a morv session: your own start-up
# file first, then the marks morv reads around each command.
{ IFS= read -r __morv_k <&9; } 2>/dev/null
exec 9<&-
if [ -f ~/.bashrc ]; then . ~/.bashrc; fi
if [ -n "${__morv_k-}" ]; then
    if shopt -q promptvars; then __morv_p='${__morv_k}'; else __morv_p=$__morv_k; fi
    __morv_enc() {
        local l=$1 i h c
        l=${l//"%"/%25}
        l=${l//";"/%3B}
        if [[ $l == *[[:cntrl:]]* ]]; then
            for i in {1..31} 127; do
                printf -v h %02X "$i"
                printf -v c "\\x$h"
                l=${l//"$c"/%$h}
            done
        fi
        __morv_e=$l
    }
    __morv_start() {
        { local -; set +x; } 2>/dev/null
        local l n
        l=$(HISTTIMEFORMAT= builtin history 1)
        l=${l#"${l%%[![:space:]]*}"}
        n=${l%%[!0-9]*}
        if [[ -n $n && $n == "${__morv_h-}" ]]; then l=${l#"$n"}; l=${l#"  "}; else l=; fi
        __morv_enc "${l:0:2000}"
        printf '\033]133;C;morv=%s;cmd=%s\007' "$__morv_k" "$__morv_e"
    }
    __morv_end() {
        { local s=$? -; set +x; } 2>/dev/null
        printf '\033]133;D;%s;morv=%s\007' "$s" "$__morv_k"
        __morv_h=$HISTCMD
        return $s
    }
    __morv_wrap() {
        { local s=$? -; set +x; } 2>/dev/null
        case $PS1 in *'133;B;morv='*) ;; *) PS1='\[\e]133;A;morv='$__morv_p'\a\]'$PS1'\[\e]133;B;morv='$__morv_p$__morv_c'\a\]' ;; esac
        case $PS2 in *'133;A;morv='*) ;; *) PS2='\[\e]133;A;morv='$__morv_p';k=s\a\]'$PS2 ;; esac
        return $s
    }
    # morv's own key, bound in every keymap, empties the line (in vi's
    # command mode after going to insert mode), so that what a run types
    # replaces whatever was left there and its paste lands as text; behind
    # an Escape too, which emacs keymaps hold as the start of a key. The
    # typing mark says the shell has it.
    __morv_c=
    if [[ -o emacs || -o vi ]]; then
        __morv_clear() { { local -; set +x; } 2>/dev/null; READLINE_LINE=; READLINE_POINT=0; }
        bind -m emacs -x '"\e[9779~": { __morv_clear; } 2>/dev/null'
        bind -m emacs -x '"\e\e[9779~": { __morv_clear; } 2>/dev/null'
        bind -m vi-insert -x '"\e[9779~": { __morv_clear; } 2>/dev/null'
        bind -m vi-command '"\e[9778~": vi-insertion-mode'
        bind -m vi-command '"\e[9779~": "\e[9778~\e[9779~"'
        __morv_c=';clear=1'
    fi 2>/dev/null
    # Prompts with the marks stay this shell's: another shell that took
    # them from the environment would print them as text.
    export -n PS0 PS1 PS2 2>/dev/null
    PS0=${PS0-}'$({ __morv_start; } 2>/dev/null)'
    # Each hook, its call included, traces nothing under set -x: a trace
    # would show in the command's output, and the key with it.
    if [[ $(declare -p PROMPT_COMMAND 2>/dev/null) == "declare -a"* ]]; then
        PROMPT_COMMAND=('{ __morv_end; } 2>/dev/null' "${PROMPT_COMMAND[@]}" '{ __morv_wrap; } 2>/dev/null')
    else
        PROMPT_COMMAND='{ __morv_end; } 2>/dev/null'${PROMPT_COMMAND:+$'\n'$PROMPT_COMMAND}$'\n''{ __morv_wrap; } 2>/dev/null'
    fi
fi
)rc";

// zsh reads .zshenv and .zshrc from ZDOTDIR, which points here until the
// user's own .zshenv has been read and again once the user's .zshrc has.
constexpr std::string_view kZshEnv = R"rc(# Written by morv-agent for the zsh of a morv session: your own files are
# read from where they always are, then the marks morv reads are added.
{ IFS= read -r __morv_k <&9 } 2>/dev/null
exec 9<&-
__morv_zdir=$ZDOTDIR
if (( ${+MORV_USER_ZDOTDIR} )); then ZDOTDIR=$MORV_USER_ZDOTDIR; else unset ZDOTDIR; fi
unset MORV_USER_ZDOTDIR
[[ -f ${ZDOTDIR:-$HOME}/.zshenv ]] && source ${ZDOTDIR:-$HOME}/.zshenv
if [[ -o interactive ]]; then
    __morv_uzset=${+ZDOTDIR}
    __morv_uzdir=$ZDOTDIR
    ZDOTDIR=$__morv_zdir
fi
unset __morv_zdir
)rc";

constexpr std::string_view kZshRc = R"rc(# Written by morv-agent (see .zshenv beside it).
if (( ${__morv_uzset-0} )); then ZDOTDIR=$__morv_uzdir; else unset ZDOTDIR; fi
unset __morv_uzset __morv_uzdir
[[ -f ${ZDOTDIR:-$HOME}/.zshrc ]] && source ${ZDOTDIR:-$HOME}/.zshrc
if [[ -n ${__morv_k-} ]]; then
    __morv_enc() {
        emulate -L zsh
        local l=$1 i h
        l=${l//\%/%25}
        l=${l//;/%3B}
        if [[ $l == *[[:cntrl:]]* ]]; then
            for i in {1..31} 127; do
                h=${(l:2::0:)$(( [##16] i ))}
                l=${l//${(#)i}/%$h}
            done
        fi
        REPLY=$l
    }
    # The functions that write the key trace none of it (set -x), nor
    # anything else: a trace would land in the command's output.
    __morv_start() {
        { setopt localoptions noxtrace } 2>/dev/null
        emulate -L zsh
        __morv_enc "${${1:-$3}[1,2000]}"
        printf '\033]133;C;morv=%s;cmd=%s\007' "$__morv_k" "$REPLY"
    }
    # zsh shows its partial-line mark before the precmd hooks run, so it
    # would land inside the command's output: the hook shows it itself,
    # behind the end mark, when the user has it on.
    __morv_end() {
        { local s=$?; setopt localoptions noxtrace } 2>/dev/null
        emulate -L zsh
        printf '\033]133;D;%s;morv=%s\007' "$s" "$__morv_k"
        if [[ -n $__morv_sp ]]; then
            print -nP "%B%S${PROMPT_EOL_MARK-%#}%s%b"; printf '%*s\r \r' $((COLUMNS - 1)) ''
        fi
        return $s
    }
    __morv_wrap() {
        { local s=$?; setopt localoptions noxtrace } 2>/dev/null
        [[ $PS1 == *'133;B;morv='* ]] || PS1=$'%{\e]133;A;morv='$__morv_k$'\a%}'$PS1$'%{\e]133;B;morv='$__morv_k$__morv_c$'\a%}'
        [[ $PS2 == *'133;A;morv='* ]] || PS2=$'%{\e]133;A;morv='$__morv_k$';k=s\a%}'$PS2
        return $s
    }
    # morv's own key empties the line in every keymap (see the bash file).
    __morv_c=
    if [[ -o zle ]]; then
        __morv_clear() {
            { setopt localoptions noxtrace } 2>/dev/null
            BUFFER=
            [[ $KEYMAP == vicmd ]] && zle -K viins
            return 0
        }
        zle -N __morv_clear
        bindkey -M emacs '\e[9779~' __morv_clear
        bindkey -M emacs '\e\e[9779~' __morv_clear
        bindkey -M viins '\e[9779~' __morv_clear
        bindkey -M vicmd '\e[9779~' __morv_clear
        __morv_c=';clear=1'
    fi
    # The prompts will hold the key: no program gets them in its environment.
    typeset +x PS1 PS2 2>/dev/null
    if [[ -o prompt_sp ]]; then __morv_sp=1; unsetopt prompt_sp; fi
    typeset -ga preexec_functions precmd_functions
    preexec_functions+=(__morv_start)
    precmd_functions=(__morv_end $precmd_functions __morv_wrap)
fi
)rc";

// fish runs this with --init-command, once its own configuration is read.
constexpr std::string_view kFishInit = R"rc(# Written by morv-agent for the fish of a morv session: run after your own
# configuration, it adds the marks morv reads around each command.
read -g __morv_k </dev/fd/9 2>/dev/null
if test -n "$__morv_k"
    function __morv_start
        set -l e (string escape --style=url -- $argv[1])
        printf '\e]133;C;morv=%s;cmd=%s\a' $__morv_k (string sub -l 6000 -- "$e")
    end
    function __morv_end --on-event fish_postexec
        printf '\e]133;D;%s;morv=%s\a' $status $__morv_k
    end
    # morv's own key empties the line in every mode (see the bash file).
    function __morv_clear
        commandline -r ''
        if test "$fish_bind_mode" != default; or string match -qr 'vi|hybrid' -- "$fish_key_bindings"
            set -g fish_bind_mode insert
            commandline -f repaint-mode
        end
    end
    for m in default insert visual replace replace_one
        bind -M $m \e\[9779~ __morv_clear
    end
    # A pasted tab is text, as in the other shells, not dropped.
    bind -M paste \t 'commandline -i \t'
    function __morv_status
        return $argv[1]
    end
    if functions -q fish_prompt
        functions -c fish_prompt __morv_user_prompt
    else
        function __morv_user_prompt
            echo -n '> '
        end
    end
    function fish_prompt
        set -l s $status
        # Behind fish's own preexec handlers, which come with its first
        # prompt: what they write is not the command's output.
        if not functions -q __morv_preexec
            function __morv_preexec --on-event fish_preexec
                __morv_start $argv
            end
        end
        printf '\e]133;A;morv=%s\a' $__morv_k
        __morv_status $s
        __morv_user_prompt
        printf '\e]133;B;morv=%s;clear=1\a' $__morv_k
    end
end
)rc";

// A POSIX shell reads the file ENV names when it is interactive. It has no
// hook before a command: the prompt writes the end of the last one, and the
// daemon takes the line feed of the typing for the start, and the end of a
// continuation prompt for a later one.
constexpr std::string_view kShEnv = R"rc(# Written by morv-agent for the sh of a morv session: the file your ENV
# names first, then the marks morv reads in the prompt.
read -r __morv_k <&9 2>/dev/null
exec 9<&-
if [ -n "${MORV_USER_ENV+1}" ]; then
    ENV=$MORV_USER_ENV
    unset MORV_USER_ENV
    if [ -r "$ENV" ]; then . "$ENV"; fi
else
    unset ENV
fi
if [ -n "${__morv_k-}" ]; then
    __morv_e=$(printf '\033')
    __morv_a=$(printf '\007')
    PS1="${__morv_e}]133;D;\$?;morv=\${__morv_k}${__morv_a}${__morv_e}]133;A;morv=\${__morv_k}${__morv_a}${PS1-\$ }${__morv_e}]133;B;morv=\${__morv_k}${__morv_a}"
    PS2="${__morv_e}]133;A;morv=\${__morv_k};k=s${__morv_a}${PS2-> }${__morv_e}]133;B;morv=\${__morv_k};k=s${__morv_a}"
    unset __morv_e __morv_a
fi
)rc";

bool same_content(const std::string& path, std::string_view text) {
    UniqueFd fd(open_cloexec(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    std::string have(text.size() + 1, '\0');
    ssize_t n = retry_eintr([&] { return ::pread(fd.get(), have.data(), have.size(), 0); });
    return n == static_cast<ssize_t>(text.size()) && std::string_view(have.data(), text.size()) == text;
}

std::string fish_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

HookKind hook_kind_of(std::string_view program) noexcept {
    std::size_t slash = program.rfind('/');
    if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
    if (!program.empty() && program[0] == '-') program.remove_prefix(1);
    if (program == "bash") return HookKind::bash;
    if (program == "zsh") return HookKind::zsh;
    if (program == "fish") return HookKind::fish;
    for (std::string_view posix : {"sh", "dash", "ash", "ksh", "mksh", "ksh93", "posh", "yash"}) {
        if (program == posix) return HookKind::posix;
    }
    return HookKind::none;
}

std::vector<HookFile> hook_files() {
    return {{"bashrc", kBashRc}, {"zsh/.zshenv", kZshEnv}, {"zsh/.zshrc", kZshRc},
            {"init.fish", kFishInit}, {"env.sh", kShEnv}};
}

bool install_hook_files(const std::string& dir) {
    for (const std::string& d : {dir, dir + "/zsh"}) {
        if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
        struct stat st {};
        if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
        if ((st.st_mode & 077) != 0) ::chmod(d.c_str(), 0700);
    }
    for (const HookFile& f : hook_files()) {
        const std::string path = dir + "/" + f.name;
        if (!same_content(path, f.text) && !replace_whole(path, f.text)) return false;
    }
    return true;
}

HookedStart hooked_start(HookKind kind, const std::string& dir) {
    HookedStart h;
    switch (kind) {
        case HookKind::bash: h.args = {"--rcfile", dir + "/bashrc"}; break;
        case HookKind::zsh:
            h.swap_name = "ZDOTDIR";
            h.swap_value = dir + "/zsh";
            break;
        case HookKind::fish: h.args = {"--init-command", "source " + fish_quote(dir + "/init.fish")}; break;
        case HookKind::posix:
            h.swap_name = "ENV";
            h.swap_value = dir + "/env.sh";
            break;
        case HookKind::none: break;
    }
    return h;
}

std::string posix_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

FixedText<kShellKeyLength + 1> new_shell_key() {
    unsigned char raw[kShellKeyLength / 2];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, GRND_NONBLOCK);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (!(n < 0 && errno == EINTR)) {
            return {};
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    char text[kShellKeyLength];
    for (std::size_t i = 0; i < sizeof raw; ++i) {
        text[2 * i] = hex[raw[i] >> 4];
        text[2 * i + 1] = hex[raw[i] & 15];
    }
    FixedText<kShellKeyLength + 1> key;
    key.assign(std::string_view(text, sizeof text));
    return key;
}

}  // namespace morv
