#!/usr/bin/env bash
# The bash completion of pzorvix, loaded in bash as bash-completion loads it
# (and on its own, without bash-completion), asked what a user's TAB asks:
#
#   completion_test.bash COMPLETION TOOL [BASH_COMPLETION]
#
# COMPLETION is the completion file, TOOL the pzorvix whose help it must
# follow, BASH_COMPLETION the bash_completion script of the system (empty:
# the file is tested on its own only). Fails on the first wrong answer.
set -uo pipefail

# The cases run in a scratch directory: the paths are made absolute first.
completion=$(realpath "$1") || exit 1
tool=$(realpath "$2") || exit 1
bash_completion=${3:+$(realpath "$3")}
here=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
# shellcheck source=help_listing.bash
source "$here/help_listing.bash"

failures=0
fail() {
    echo "FAIL ($mode): $*" >&2
    failures=$((failures + 1))
}

# completions_for "WORDS": the candidates for the last of WORDS, the one
# being typed (empty when WORDS is empty or ends with a space), one a line,
# sorted. The words are split as bash splits them for completion, "=" being
# a word of its own.
completions_for() {
    local line="pzorvix $1"
    local -a typed
    read -ra typed <<<"${line//=/ = }"
    [[ $line == *" " ]] && typed+=("")
    COMP_WORDS=("${typed[@]}")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _pzorvix pzorvix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect "WORDS" offers|lacks|only CANDIDATE...
expect() {
    local words=$1 how=$2 got candidate
    shift 2
    got=$(completions_for "$words")
    if [[ $how == only ]]; then
        if [[ $got != "$(printf '%s\n' "$@" | sort)" ]]; then
            fail "'pzorvix $words<TAB>' offers [${got//$'\n'/ }], expected exactly [$*]"
        fi
        return
    fi
    for candidate in "$@"; do
        if grep -qxF -- "$candidate" <<<"$got"; then
            [[ $how == lacks ]] && fail "'pzorvix $words<TAB>' offers $candidate [${got//$'\n'/ }]"
        else
            [[ $how == offers ]] && fail "'pzorvix $words<TAB>' does not offer $candidate [${got//$'\n'/ }]"
        fi
    done
}

run_cases() {
    local scratch
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/pzorvix-completion.XXXXXX")
    mkdir "$scratch/keys"
    touch "$scratch/keys/product.key" "$scratch/keys/other.key" "$scratch/libPzOrvix.so.1"
    cd "$scratch" || return

    # Words typed           how     candidates
    expect "enc"            only    encode
    expect "ke"             only    keygen key-id
    expect ""               offers  encode decode verify keygen key-id check
    expect "--"             only    --help --version
    expect "--help enc"     only    encode
    expect "decode --"      only    --key-file --expect --hex --json --help
    expect "decode --j"     only    --json
    expect "verify --s"     only    --serial
    expect "check --"       only    --key-file --library --help
    expect "encode --"      lacks   --key-file --json
    expect "decode --key-file keys/p"     only  keys/product.key
    expect "decode --key-file=keys/o"     only  keys/other.key
    expect "check --key-file keys/product.key --library libP" only libPzOrvix.so.1
    expect "keygen keys/"   offers  keys/product.key
    expect "stamp --group ro"             offers root
    expect "stamp --group ro"             lacks  keys/product.key
    expect "key-id --library libP"        only   libPzOrvix.so.1
    expect "verify --serial SN"           only
    expect "decode --expect "             only  text text: hex:
    expect "decode --expect h"            only  hex:
    expect "encode -- --"   only
    expect "decode --key-file keys/product.key --hex --"  offers --json

    # Drift: every command and option the tool's help lists is offered.
    local command option
    help_listing_check "$tool" || fail "cannot read the listing of $tool's help"
    for command in $(help_commands "$tool"); do
        expect "${command:0:2}" offers "$command"
        for option in $(help_options "$tool" "$command"); do
            expect "$command ${option:0:3}" offers "$option"
        done
    done
    cd / && rm -rf "$scratch"
}

# With bash-completion, as an interactive shell has it.
if [[ -n $bash_completion ]]; then
    mode="with bash-completion"
    (
        # shellcheck disable=SC1090
        source "$bash_completion" && source "$completion" || exit 1
        run_cases
        exit $((failures > 0))
    ) || failures=$((failures + 1))
fi

# On its own, sourced from a plain bash.
mode="without bash-completion"
(
    # shellcheck disable=SC1090
    source "$completion" || exit 1
    if declare -F _init_completion >/dev/null; then
        fail "bash-completion's helpers were loaded"
    fi
    run_cases
    exit $((failures > 0))
) || failures=$((failures + 1))

if ((failures > 0)); then
    echo "completion of pzorvix: failures above" >&2
    exit 1
fi
echo "completion of pzorvix: every case answered, every command and option of $tool's help offered"
