#!/usr/bin/env bash
# The bash completion of sockterm: it loads in a plain bash, completes the options that
# `sockterm --help` lists (no more, no fewer), playbooks for --record, nothing for the
# address and any file for the command file.
#   completion_sockterm.sh <completion script> <sockterm binary>
set -uo pipefail

script=$1
sockterm=$(realpath "$2")
program=sockterm
# shellcheck source=tests/shell/completion_lib.sh
source "$(dirname "$0")/completion_lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch -- session.yaml old.yml cmds.txt 'with space.yaml'
mkdir cases

nl=$'\n'
expect "a long option prefix" "--record" sockterm --recor
expect "a prefix of two options" "--reconnect${nl}--record" sockterm --rec
expect "nothing for the milliseconds of --wait" "" sockterm --wait ""
expect "the command file after --wait" "cmds.txt" sockterm --wait 500 127.0.0.1:10091 cm
expect "a prefix that is not an option" "" sockterm --nothing
expect "nothing for the address" "" sockterm ""
expect "nothing for the address after --record" "" sockterm --record out.yaml ""
expect "playbooks for --record" "cases${nl}old.yml${nl}session.yaml${nl}with space.yaml" sockterm --record ""
expect "playbooks for -r by prefix" "session.yaml" sockterm -r s
expect "right after --record=" "old.yml" sockterm --record = o
expect "any file for the command file" "cases${nl}cmds.txt${nl}old.yml${nl}session.yaml${nl}with space.yaml" \
    sockterm 127.0.0.1:10091 ""
expect "the command file after --record=" "cases${nl}cmds.txt" sockterm --record = out.yaml 127.0.0.1:10091 c
expect "nothing after the command file" "" sockterm 127.0.0.1:10091 cmds.txt ""
expect "a dash word after -- is the address" "" sockterm -- -
expect "any file for --ca-file" "cmds.txt" sockterm --ca-file cm
expect "nothing for the address after --client-key" "" sockterm --client-key k.pem ""
expect "the command file after a TLS option" "cmds.txt" sockterm --ca-file ca.pem wss://127.0.0.1:10091 cm

# Every option of the usage text is offered for "-", and nothing else.
help_options=$("$sockterm" --help | grep -E '^ {2}-' | grep -oE '(^ +|, )--?[A-Za-z][A-Za-z-]*' |
    sed -E 's/^(, | +)//' | LC_ALL=C sort)
[[ -n $help_options ]] || fail "sockterm --help lists no options"
offered=$(candidates sockterm -)
[[ $offered == "$help_options" ]] ||
    fail "offered options differ from sockterm --help:$nl$(diff <(echo "$help_options") <(echo "$offered"))"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "completion of sockterm: all checks passed"
