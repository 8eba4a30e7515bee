# bash completion for morv: commands, options, and session names from `morv ls`
# (asked of the same host, ssh destination and agent as the line being typed).
#
# bash splits the line at the characters of COMP_WORDBREAKS, "@" and "=" among
# them, so "--ssh me@host" arrives as four words. The words are taken from
# the line itself instead, split at blanks only.
_morv_words() {
    words=() cword=0 cur=
    if [[ -z ${COMP_LINE+set} ]]; then
        words=("${COMP_WORDS[@]}") cword=$COMP_CWORD cur=${COMP_WORDS[COMP_CWORD]}
        return
    fi
    local line=${COMP_LINE:0:COMP_POINT}
    read -ra words <<< "$line"
    [[ -z $line || $line == *[[:blank:]] ]] && words+=("")
    cword=$((${#words[@]} - 1))
    cur=${words[cword]}
}

# bash replaces only the part of the word behind its last break character,
# or from it on for "@" and "$", which stay with the word behind them: the
# candidates lose what comes before that.
_morv_trim() {
    [[ -z ${COMP_LINE+set} ]] && return
    local i c head=
    for ((i = ${#cur} - 1; i >= 0; i--)); do
        c=${cur:i:1}
        [[ $c == [[:blank:]] || $COMP_WORDBREAKS != *"$c"* ]] && continue
        if [[ $c == [@\$] ]]; then head=${cur:0:i}; else head=${cur:0:i+1}; fi
        break
    done
    [[ -n $head ]] && COMPREPLY=("${COMPREPLY[@]#"$head"}")
}

_morv_sessions() {
    local -a where=()
    local i
    for ((i = 2; i < cword; i++)); do
        case "${words[i]}" in
            --ssh|--agent|--ssh-option) where+=("${words[i]}" "${words[i+1]}") ;;
            --ssh=*|--agent=*|--ssh-option=*) where+=("${words[i]}") ;;
        esac
    done
    "${words[0]}" ls "${where[@]}" 2>/dev/null | awk 'NR > 1 { print $1 }'
}

# Whether the line names a session already: a word before the one being
# completed that is neither an option nor an option's value.
_morv_named() {
    local i
    for ((i = 2; i < cword; i++)); do
        case "${words[i]}" in
            --ssh|--agent|--ssh-option|--timeout|--quiet|--since|--match) ((i++)) ;;
            -*) ;;
            *) return 0 ;;
        esac
    done
    return 1
}

# Host names for an ssh destination, keeping a user@ in front.
_morv_hosts() {
    local prefix=$1 value=$2 user=
    [[ $value == *@* ]] && user=${value%@*}@ value=${value##*@}
    COMPREPLY=($(compgen -P "$prefix$user" -A hostname -- "$value"))
}

_morv() {
    local -a words
    local cword cur
    _morv_words
    local prev=${words[cword-1]}
    local commands="attach new ls kill label log commands capture events send run wait hold helper help"
    local common="--ssh --ssh-option --agent --install-agent --help"
    if ((cword == 1)); then
        COMPREPLY=($(compgen -W "$commands --version --help" -- "$cur"))
        return
    fi
    local cmd=${words[1]} i
    for ((i = 2; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && { COMPREPLY=($(compgen -c -- "$cur")); return; }
    done
    case "$cur" in
        --agent=*|--helper=*) COMPREPLY=($(compgen -P "${cur%%=*}=" -f -- "${cur#*=}")); _morv_trim; return ;;
        --ssh=*) _morv_hosts --ssh= "${cur#--ssh=}"; _morv_trim; return ;;
        --ssh-option=*|--detach-key=*|--timeout=*|--quiet=*|--since=*|--match=*|--history=*) return ;;
        --predict=*) COMPREPLY=($(compgen -P --predict= -W "adaptive always never" -- "${cur#--predict=}")); _morv_trim; return ;;
    esac
    case "$prev" in
        --agent|--helper) COMPREPLY=($(compgen -f -- "$cur")); _morv_trim; return ;;
        --ssh) _morv_hosts "" "$cur"; _morv_trim; return ;;
        --ssh-option|--detach-key|--timeout|--quiet|--since|--match) return ;;
        --predict) COMPREPLY=($(compgen -W "adaptive always never" -- "$cur")); return ;;
    esac
    case "$cmd" in
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        attach) common+=" --watch --detach-key --history --predict" ;;
        kill) common+=" --ended" ;;
        new) common+=" -d --detached --detach-key --predict" ;;
        send)
            common+=" --keys --paste --secret"
            # Behind the session's name, --keys takes key names.
            if [[ $cur != -* && " ${words[*]:2:cword-2} " == *" --keys "* ]] && _morv_named; then
                COMPREPLY=($(compgen -W "Enter Tab Escape Space BSpace Up Down Left Right Home End PageUp PageDown
                    F1 F2 F3 F4 F5 F6 F7 F8 F9 F10 F11 F12 C- M-" -- "$cur"))
                return
            fi ;;
        run) common+=" --timeout --raw" ;;
        wait) common+=" --idle --busy --exit --command --match --quiet --since --timeout --raw" ;;
        ls) COMPREPLY=($(compgen -W "$common --json" -- "$cur")); return ;;
        log) common+=" --raw --json --since --follow -f --command --until-time --cast" ;;
        commands) common+=" --json" ;;
        capture) common+=" --history --escapes --json" ;;
        events) common+=" --since" ;;
        hold|helper)
            # Local sessions: the helper's names, none of the agent's options.
            if [[ $cmd == helper ]] && ((cword == 2)); then
                COMPREPLY=($(compgen -W "ls end upgrade" -- "$cur"))
            elif [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--helper --detach-key --history --json --help" -- "$cur"))
            elif [[ $cmd == hold || ${words[2]} == end ]]; then
                COMPREPLY=($(compgen -W "$("${words[0]}" helper ls 2>/dev/null | awk 'NR > 1 { print $1 }')" -- "$cur"))
            fi
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$common" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(_morv_sessions)" -- "$cur"))
    fi
    _morv_trim
}
complete -F _morv morv
