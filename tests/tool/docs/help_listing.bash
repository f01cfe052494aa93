# What the tool's own help lists, read the way a user reads it: the commands
# under "Commands:" in `pzorvix --help`, and the options of a command in its
# usage lines and its option lines ("  --name ..."). Sourced by the tests of
# the manual page and of the completion, which must offer all of them.

# help_commands TOOL: one command name a line.
help_commands() {
    "$1" --help | awk '/^Commands:$/ { listing = 1; next }
                       listing && !NF { exit }
                       listing && /^  +[a-z]/ { print $1 }'
}

# help_options TOOL COMMAND: one option a line, each once.
help_options() {
    "$1" "$2" --help |
        awk '/^usage: / || /^ +-/' |
        grep -o -- '--[a-z][a-z0-9-]*' |
        awk '!seen[$0]++'
}

# help_listing_check TOOL: fails unless the help lists a command and every
# command an option, the least any version of the tool has; a change of the
# help's layout then fails the tests instead of emptying their lists.
help_listing_check() {
    local commands command
    commands=$(help_commands "$1") || return 1
    if [[ -z $commands ]]; then
        echo "$1 --help lists no commands under \"Commands:\"" >&2
        return 1
    fi
    for command in encode decode; do
        if ! grep -qx -- "$command" <<<"$commands"; then
            echo "$1 --help does not list $command: is the listing read right?" >&2
            return 1
        fi
    done
    if [[ -z $(help_options "$1" decode) ]]; then
        echo "$1 decode --help lists no options" >&2
        return 1
    fi
}
