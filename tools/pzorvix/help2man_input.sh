#!/bin/sh
# The help of pzorvix in the form help2man reads, so that the manual page is
# made from the tool's own --help and cannot say anything else:
#
#   PZORVIX_TOOL=build/bin/pzorvix help2man_input.sh --help | --version | --check
#
# (PZORVIX_EMULATOR, if set, is the program that runs the tool: the emulator
# of a cross build.)
#
# --help prints `pzorvix --help` and then, for every command that help lists
# under "Commands:", `pzorvix COMMAND --help`, rearranged for help2man:
#
# - the usage lines of the tool and of every command open the text, as
#   "Usage:" and "or:" lines, which become the SYNOPSIS;
# - each command's help becomes a subsection "pzorvix COMMAND:" of a
#   COMMANDS section, without its own usage paragraph, without its
#   "Options:" line (the options follow the description) and without the
#   paragraphs the tool's help already has (the key file and exit status
#   text every command repeats); any other heading in it is named after the
#   command, so that help2man does not take it for a section of its own,
#   and the lines of an indented block (examples of output) stay lines;
# - the tool's "Exit status:" paragraph becomes an EXIT STATUS section.
#
# A command or an option added to the tool's help thus reaches the manual
# page by itself. --version is the tool's. --check does the work of --help
# without printing it and says what went wrong: help2man ignores a failed
# status and error messages, so a build runs --check first.
set -eu

me=$(basename "$0")
tool=${PZORVIX_TOOL:-}
if [ -z "$tool" ]; then
    echo "$me: PZORVIX_TOOL must name the pzorvix program" >&2
    exit 2
fi

run_tool() {
    if [ -n "${PZORVIX_EMULATOR:-}" ]; then
        "$PZORVIX_EMULATOR" "$tool" "$@"
    else
        "$tool" "$@"
    fi
}

case ${1-} in
--version)
    run_tool --version
    exit
    ;;
--help | --check) ;;
*)
    echo "usage: PZORVIX_TOOL=PROGRAM $me --help | --version | --check" >&2
    exit 2
    ;;
esac

work=$(mktemp -d "${TMPDIR:-/tmp}/pzorvix-help.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/commands"

if ! run_tool --help >"$work/main"; then
    echo "$me: $tool --help failed" >&2
    exit 1
fi
# The command names: the first word of each indented line of the paragraph
# that "Commands:" heads.
commands=$(awk '/^Commands:$/ { listing = 1; next }
                listing && !NF { exit }
                listing && /^  +[a-z]/ { print $1 }' "$work/main")
if [ -z "$commands" ]; then
    echo "$me: $tool --help lists no commands under \"Commands:\"" >&2
    exit 1
fi
files=""
for command in $commands; do
    if ! run_tool "$command" --help >"$work/commands/$command"; then
        echo "$me: $tool $command --help failed" >&2
        exit 1
    fi
    if ! grep -q "^usage: " "$work/commands/$command"; then
        echo "$me: $tool $command --help has no \"usage:\" line" >&2
        exit 1
    fi
    files="$files $work/commands/$command"
done

# shellcheck disable=SC2086 # the file names hold no white space but $work's
awk '
BEGIN { RS = ""; FS = "\n" }

function usage_paragraph() { return $1 ~ /^usage: / }
function strip_usage(line) { sub(/^usage: +/, "", line); sub(/^ +/, "", line); return line }

FNR == 1 { files++ }

files == 1 {
    main[++mains] = $0
    known[$0] = 1
    next
}

{
    name = FILENAME
    sub(/.*\//, "", name)
    if (FNR == 1) order[++commands] = name
    if (usage_paragraph()) {
        for (i = 1; i <= NF; i++) usage[name] = usage[name] "\n" strip_usage($i)
        next
    }
    if ($0 in known) next
    # In a paragraph of indented lines, each line indented as the first is
    # an item of its own (an example, an option), not a continuation that
    # help2man may join to the one before; deeper lines continue an item.
    indent = -1
    if ($1 ~ /^ /) {
        indent = match($1, /[^ ]/)
        for (i = 2; i <= NF; i++) if ($i !~ /^ /) indent = -1
    }
    text = ""
    for (i = 1; i <= NF; i++) {
        line = $i
        if (line == "Options:") continue
        if (i > 1 && indent > 0 && match(line, /[^ ]/) == indent) text = text "\n"
        # A heading: it begins in column 0, ends with a colon and the next
        # line is indented.
        if (line ~ /^[^ ].*:$/ && i < NF && $(i + 1) ~ /^ /)
            line = substr(line, 1, length(line) - 1) " of pzorvix " name ":"
        text = text (text == "" ? "" : "\n") line
    }
    if (text != "") body[name] = body[name] "\n\n" text
}

END {
    out = ""
    exit_status = ""
    for (p = 1; p <= mains; p++) {
        n = split(main[p], lines, "\n")
        if (lines[1] ~ /^usage: /) {
            synopsis = "Usage: " strip_usage(lines[1])
            for (i = 2; i <= n; i++) synopsis = synopsis "\n  or:  " strip_usage(lines[i])
            for (c = 1; c <= commands; c++) {
                m = split(substr(usage[order[c]], 2), more, "\n")
                for (i = 1; i <= m; i++) synopsis = synopsis "\n  or:  " more[i]
            }
            out = out "\n\n" synopsis
        } else if (lines[1] == "Exit status:") {
            for (i = 2; i <= n; i++) exit_status = exit_status "\n" lines[i]
        } else {
            out = out "\n\n" main[p]
        }
    }
    out = out "\n\n*Commands*"
    for (c = 1; c <= commands; c++) {
        name = order[c]
        heading = "pzorvix " name ":"
        m = split(substr(usage[name], 2), more, "\n")
        for (i = 1; i <= m; i++) heading = heading "\n  " more[i]
        out = out "\n\n" heading body[name]
    }
    if (exit_status != "") out = out "\n\n*Exit status*\n" exit_status
    print substr(out, 3)
}' "$work/main" $files >"$work/help"

if [ "$1" = --help ]; then
    cat "$work/help"
fi
