# bash completion for morv: commands, options, and session names from `morv ls`
# (asked of the same host, ssh destination and agent as the line being typed).
_morv_sessions() {
    local -a where=()
    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            --ssh|--agent|--ssh-option) where+=("${COMP_WORDS[i]}" "${COMP_WORDS[i+1]}") ;;
            --ssh=*|--agent=*|--ssh-option=*) where+=("${COMP_WORDS[i]}") ;;
        esac
    done
    "${COMP_WORDS[0]}" ls "${where[@]}" 2>/dev/null | awk 'NR > 1 { print $1 }'
}

_morv() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local commands="attach new ls kill label hold helper help"
    local common="--ssh --ssh-option --agent --install-agent --help"
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "$commands --version --help" -- "$cur"))
        return
    fi
    local cmd=${COMP_WORDS[1]} i
    for ((i = 2; i < COMP_CWORD; i++)); do
        [[ ${COMP_WORDS[i]} == -- ]] && { COMPREPLY=($(compgen -c -- "$cur")); return; }
    done
    case "$prev" in
        --agent|--helper) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        --ssh) COMPREPLY=($(compgen -A hostname -- "$cur")); return ;;
        --ssh-option|--detach-key) return ;;
    esac
    case "$cmd" in
        help) COMPREPLY=($(compgen -W "$commands" -- "$cur")); return ;;
        attach) common+=" --watch --detach-key" ;;
        new) common+=" -d --detached --detach-key" ;;
        ls) COMPREPLY=($(compgen -W "$common --json" -- "$cur")); return ;;
        hold|helper)
            # Local sessions: the helper's names, none of the agent's options.
            if [[ $cmd == helper ]] && ((COMP_CWORD == 2)); then
                COMPREPLY=($(compgen -W "ls end upgrade" -- "$cur"))
            elif [[ $cur == -* ]]; then
                COMPREPLY=($(compgen -W "--helper --detach-key --json --help" -- "$cur"))
            elif [[ $cmd == hold || ${COMP_WORDS[2]} == end ]]; then
                COMPREPLY=($(compgen -W "$("${COMP_WORDS[0]}" helper ls 2>/dev/null | awk 'NR > 1 { print $1 }')" -- "$cur"))
            fi
            return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$common" -- "$cur"))
    else
        COMPREPLY=($(compgen -W "$(_morv_sessions)" -- "$cur"))
    fi
}
complete -F _morv morv
