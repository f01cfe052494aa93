# bash completion for pzorvix: its commands, each command's options, and file
# names where a command or an option takes a file. Installed as
# share/bash-completion/completions/pzorvix, which bash-completion loads on
# the first completion of pzorvix; it also works sourced on its own.
#
# The lists below follow `pzorvix --help` and `pzorvix COMMAND --help`; a
# test checks that every command and option those list is offered here.

_pzorvix_commands="encode decode verify keygen key-id check stamp"

# The options of COMMAND, --help included.
_pzorvix_options() {
    case $1 in
    encode) echo "--hex --library --help" ;;
    decode) echo "--key-file --expect --hex --json --help" ;;
    verify) echo "--key-file --serial --hex --help" ;;
    keygen) echo "--help" ;;
    key-id) echo "--key-file --library --help" ;;
    check) echo "--key-file --library --help" ;;
    stamp) echo "--key-file --clear --group --help" ;;
    esac
}

# File names, as bash-completion completes them when it is there.
_pzorvix_files() {
    if declare -F _filedir >/dev/null; then
        _filedir
    else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        compopt -o filenames 2>/dev/null
    fi
}

_pzorvix() {
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        # -s: "--key-file=FI" completes FI as the value of --key-file.
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        # bash makes "=" a word of its own: "--key-file=FI" is three.
        if [[ $cur == = ]]; then
            cur=""
            split=true
        elif [[ $prev == = ]] && ((cword > 1)); then
            prev=${words[cword - 2]}
            split=true
        fi
    fi

    # The command is the first word after the program's name; before it
    # come only --help and --version.
    local command="" i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            break
        fi
    done
    if [[ -z $command ]]; then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "--help --version" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$_pzorvix_commands" -- "$cur")
        fi
        return
    fi

    # The value of an option.
    case $prev in
    --key-file | --library)
        _pzorvix_files
        return
        ;;
    --group)
        mapfile -t COMPREPLY < <(compgen -g -- "$cur")
        return
        ;;
    --serial)
        return
        ;;
    --expect)
        # The form checks; a pattern follows text: or hex:.
        mapfile -t COMPREPLY < <(compgen -W "text text: hex:" -- "$cur")
        [[ ${COMPREPLY[0]-} == *: ]] && compopt -o nospace 2>/dev/null
        return
        ;;
    esac
    $split && return

    # After "--" only operands follow.
    local options_ended=false
    for ((i = i + 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && options_ended=true
    done
    if [[ $cur == -* ]] && ! $options_ended; then
        mapfile -t COMPREPLY < <(compgen -W "$(_pzorvix_options "$command")" -- "$cur")
        return
    fi

    # Operands: keygen's FILE and stamp's IN and OUT are file names; serials
    # and tokens are not.
    case $command in
    keygen | stamp) _pzorvix_files ;;
    esac
}

complete -F _pzorvix pzorvix
