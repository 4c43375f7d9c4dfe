#!/usr/bin/env bash
# The bash completion of playrun: it loads in a plain bash, completes the options that
# `playrun --help` lists (no more, no fewer), files or directories for option values,
# and playbook files for plain arguments.
#   completion.sh <completion script> <playrun binary>
set -uo pipefail

script=$1
playrun=$(realpath "$2")
program=playrun
# shellcheck source=tests/shell/completion_lib.sh
source "$(dirname "$0")/completion_lib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
touch -- one.yaml two.yml notes.txt 'with space.yaml' vars.json -dash.yaml
mkdir cases
touch cases/run.html cases/run.xml

nl=$'\n'
expect "a long option prefix" "--output-junit" playrun --out
expect "a prefix that is not an option" "" playrun --nothing
expect "playbooks for a plain word" "-dash.yaml${nl}cases${nl}one.yaml${nl}two.yml${nl}with space.yaml" playrun ""
expect "playbooks by prefix" "two.yml" playrun -v t
expect "any file for the JUnit report" "-dash.yaml${nl}cases${nl}notes.txt${nl}one.yaml${nl}two.yml${nl}vars.json${nl}with space.yaml" playrun -j ""
expect "any file for --save-vars" "notes.txt" playrun --save-vars no
expect "JSON files for --load-vars" "cases${nl}vars.json" playrun -L ""
expect "the value of --load-vars=" "vars.json" playrun --load-vars = v
expect "right after --output-junit=" "notes.txt" playrun --output-junit = n
expect "HTML files for --report-html" "cases/run.html" playrun --report-html cases/
expect "directories for --tmp-dir" "cases" playrun --tmp-dir ""
expect "directories for -p" "cases" playrun -p c
expect "nothing for a free value" "" playrun --name ""
expect "nothing for a multiplier" "" playrun -t ""
expect "playbooks after --" "-dash.yaml" playrun -- -
expect "a playbook, not an option, for --setup" "-dash.yaml" playrun --setup -
expect "a playbook for --teardown=" "one.yaml" playrun --teardown = o
expect "playbooks after the value of an option" "one.yaml" playrun -j out.xml o
expect "any file for --ca-file" "notes.txt" playrun --ca-file no
expect "any file for --client-key=" "vars.json" playrun --client-key = v
expect "the values of --jobs-order" "finish" playrun --jobs-order f
expect "reports for --durations" "cases/run.xml" playrun --durations cases/
expect "reports to merge after --merge" "cases/run.xml" playrun --merge all.xml cases/

# Every option of the usage text is offered for "-", and nothing else.
help_options=$("$playrun" --help | grep -E '^ {2}(-| {4}--)' | grep -oE '(^ +|, )--?[A-Za-z][A-Za-z-]*' |
    sed -E 's/^(, | +)//' | LC_ALL=C sort)
[[ -n $help_options ]] || fail "playrun --help lists no options"
offered=$(candidates playrun -)
[[ $offered == "$help_options" ]] ||
    fail "offered options differ from playrun --help:$nl$(diff <(echo "$help_options") <(echo "$offered"))"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "completion: all checks passed"
