#!/usr/bin/env bash
# The manual page of pzorvix: it renders without a single warning, and it
# has what the tool's help has, every command with every one of its options
# under that command's heading and its usage in the SYNOPSIS:
#
#   man_page_test.bash PAGE TOOL GROFF
#
# PAGE is pzorvix.1, TOOL the pzorvix whose help it must follow, GROFF the
# groff program.
set -uo pipefail

page=$1
tool=$2
groff=$3
# shellcheck source=help_listing.bash
source "$(dirname "${BASH_SOURCE[0]}")/help_listing.bash"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if [[ ! -s $page ]]; then
    echo "FAIL: $page is missing or empty" >&2
    exit 1
fi

# Every warning groff knows of, each one an error: its output is the list.
warnings=$(LC_ALL=C.UTF-8 "$groff" -man -ww -z "$page" 2>&1)
status=$?
if ((status != 0)) || [[ -n $warnings ]]; then
    fail "groff -man -ww -z $page: status $status, warnings:"$'\n'"$warnings"
fi

# The page as a reader sees it, in plain text without overstriking.
text=$(LC_ALL=C.UTF-8 "$groff" -man -Tascii -P-c -P-b -P-u "$page" 2>/dev/null)
# section NAME: the lines of top-level section NAME.
section() {
    awk -v name="$1" '/^[A-Z]/ { inside = ($0 == name); next } inside' <<<"$text"
}
# command_text COMMAND: the lines under the heading "pzorvix COMMAND:".
command_text() {
    section COMMANDS | awk -v heading="pzorvix $1:" '
        /^   [^ ]/ { sub(/^ +/, ""); inside = ($0 == heading); next }
        inside'
}

for name in NAME SYNOPSIS DESCRIPTION COMMANDS "EXIT STATUS" FILES COPYRIGHT; do
    [[ -n $(section "$name") ]] || fail "no section $name"
done
grep -q 'pzorvix - ' <<<"$(section NAME)" || fail "NAME does not say what pzorvix is"

help_listing_check "$tool" || fail "cannot read the listing of $tool's help"
synopsis=$(section SYNOPSIS)
for command in $(help_commands "$tool"); do
    grep -q "pzorvix $command " <<<"$synopsis" || fail "SYNOPSIS has no usage of $command"
    body=$(command_text "$command")
    if [[ -z $body ]]; then
        fail "COMMANDS has no heading 'pzorvix $command:' with text under it"
        continue
    fi
    for option in $(help_options "$tool" "$command"); do
        grep -q -- "$option" <<<"$body" || fail "'pzorvix $command:' does not document $option"
    done
done

# The exit statuses the tool's help lists.
while read -r code _; do
    grep -q "^       $code\$\|^       $code  " <<<"$(section "EXIT STATUS")" ||
        fail "EXIT STATUS does not list $code"
done < <("$tool" --help | awk '/^Exit status:$/ { on = 1; next } on && !NF { exit } on && /^  [0-9]/')

if ((failures > 0)); then
    exit 1
fi
echo "$page: renders without warnings and documents every command and option of $tool's help"
