#!/usr/bin/env bash
# The manual pages: they format without a single groff warning, carry the version the
# programs report, and list exactly the options of the programs' usage texts; the
# README's option table lists them too. Every playbook example of playrun(1) parses, and
# with daemonsim the complete one runs through against it and php -S.
#   manpages.sh <man dir> <README> <playrun> <sockterm> [<daemonsim>]
set -uo pipefail

mandir=$1
readme=$2
playrun=$3
sockterm=$4
daemonsim=${5:-}
failures=0
nl=$'\n'

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The page as plain ASCII text, wide enough that option headings stay on their line.
render() { LC_ALL=C MANWIDTH=120 man --warnings=w -l "$1" 2>/dev/null; }

# Option words at the start of a usage or heading line: "-x, --long <value>" gives -x and --long.
options_of() { grep -E '^ *-' | grep -oE '(^ +|, )--?[A-Za-z][A-Za-z-]*' | sed -E 's/^(, | +)//' | LC_ALL=C sort -u; }

# The option headings of the page's OPTIONS section (its subsections included). A short heading
# shares its line with the start of its text, cut off at the gap between them: justified text
# may put ", -vv" there.
page_options()
{
    render "$1" | sed -n '/^OPTIONS/,/^[A-Z]/p' | grep -E '^       -' | sed -E 's/^( +)(([^ ]| [^ ])*).*/\1\2/' | options_of
}

# same_set <what> <expected> <actual>
same_set()
{
    [[ $2 == "$3" ]] || fail "$1:$nl$(diff <(echo "$2") <(echo "$3") | grep '^[<>]')"
}

version=$("$playrun" --version | head -n 1 | awk '{ print $NF }')
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "playrun --version gives no version: '$version'"

for page in "$mandir"/playrun.1 "$mandir"/sockterm.1 "$mandir"/daemonsim.1; do
    [[ -f $page ]] || { fail "$page is missing"; continue; }
    warnings=$(groff -ww -man -z "$page" 2>&1)
    [[ -z $warnings ]] || fail "groff warns about $page:$nl$warnings"
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "man warns about $page:$nl$warnings"
    head=$(grep -m1 '^\.TH ' "$page")
    [[ $head == *"\"playrun $version\""* ]] || fail "$page does not carry version $version: $head"
done

help_options=$("$playrun" --help | options_of)
[[ $(wc -l <<<"$help_options") -gt 10 ]] || fail "playrun --help lists too few options: $help_options"
same_set "options of playrun(1) against playrun --help" "$help_options" "$(page_options "$mandir/playrun.1")"
readme_options=$(sed -n '/^## playrun/,/^## /p' "$readme" | grep -E '^\| `-' | grep -oE '`--?[A-Za-z][A-Za-z-]*' | tr -d '`' | LC_ALL=C sort -u)
same_set "options of the README against playrun --help" "$help_options" "$readme_options"

# sockterm: its options in its page and in the README's section, and the same version as playrun.
sockterm_version=$("$sockterm" --version | head -n 1 | awk '{ print $NF }')
[[ $sockterm_version == "$version" ]] || fail "sockterm --version gives '$sockterm_version', not $version"
sockterm_options=$("$sockterm" --help | options_of)
[[ -n $sockterm_options ]] || fail "sockterm --help lists no options"
same_set "options of sockterm(1) against sockterm --help" "$sockterm_options" "$(page_options "$mandir/sockterm.1")"
readme_options=$(sed -n '/^## sockterm/,/^## /p' "$readme" | grep -E '^\| `-' | grep -oE '`--?[A-Za-z][A-Za-z-]*' | tr -d '`' | LC_ALL=C sort -u)
same_set "options of the README against sockterm --help" "$sockterm_options" "$readme_options"

# Every playbook example of playrun(1) parses: task lists and expect blocks are run through
# --dump as tests of their own, whole files as they are; the global variables example is loaded.
extract_examples()
{
    awk -v dir="$2" '
        /^\.EX$/ { n++; file = sprintf("%s/%02d.txt", dir, n); printf "" > file; inside = 1; next }
        /^\.EE$/ { inside = 0; close(file); next }
        inside {
            gsub(/\\-/, "-"); gsub(/\\\(dq/, "\""); gsub(/\\\(aq/, "\047"); gsub(/\\f[IBRP]/, "")
            gsub(/\\e/, "\\"); gsub(/\\&/, "")
            print >> file
        }' "$1"
}
examples=$(mktemp -d)
trap 'rm -rf "$examples"' EXIT
extract_examples "$mandir/playrun.1" "$examples"
playbooks=()
for example in "$examples"/*.txt; do
    playbook=${example%.txt}.yaml
    case $(head -n 1 "$example") in
        "- "*) { echo "test: example"; echo "tasks:"; sed 's/^/  /' "$example"; } >"$playbook" ;;
        expect:*) { echo "test: example"; cat "$example"; } >"$playbook" ;;
        test:*) cp "$example" "$playbook" ;;
        "{"*) cp "$example" "$examples/vars.json" ;;
        *) continue ;;
    esac
    [[ -f $playbook ]] && playbooks+=("$playbook")
done
[[ -f $examples/vars.json ]] || fail "playrun(1) has no global variables example"
[[ ${#playbooks[@]} -ge 6 ]] || fail "playrun(1) has only ${#playbooks[@]} playbook examples"
for playbook in "${playbooks[@]}"; do
    if ! output=$("$playrun" --dump --load-vars "$examples/vars.json" "$playbook" 2>&1); then
        fail "the example of playrun(1) does not parse:$nl$(cat "$playbook")$nl$output"
    fi
done

# waits_for <file> <extended regexp>: prints the first match once the file has one (at most 5 s).
waits_for()
{
    local _ match
    for _ in $(seq 50); do
        match=$(grep -m 1 -oE -- "$2" "$1" 2>/dev/null) && { echo "$match"; return 0; }
        sleep 0.1
    done
    return 1
}

# The complete playbook of EXAMPLES runs through against the simulator and a PHP web server.
run_example()
{
    local playbook=$1 ws http
    "$daemonsim" --port 0 >"$examples/daemonsim.out" 2>&1 &
    peers+=($!)
    php -S 127.0.0.1:0 -t "$(dirname "$0")/../php" >"$examples/php.out" 2>&1 &
    peers+=($!)
    ws=$(waits_for "$examples/daemonsim.out" 'ws://127\.0\.0\.1:[0-9]+') || { fail "daemonsim did not start"; return; }
    http=$(waits_for "$examples/php.out" 'http://127\.0\.0\.1:[0-9]+') || { fail "php -S did not start"; return; }
    output=$(timeout 60 "$playrun" -w "$ws" -s "$http" "$playbook" 2>&1) ||
        fail "the EXAMPLES playbook of playrun(1) does not pass:$nl$output"
}

if [[ -n $daemonsim ]]; then
    peers=()
    trap 'kill "${peers[@]}" 2>/dev/null; rm -rf "$examples"' EXIT
    complete_example=$(grep -l '^test:' "${playbooks[@]}" | tail -n 1)
    run_example "$complete_example"

    sim_options=$("$daemonsim" --help | options_of)
    [[ -n $sim_options ]] || fail "daemonsim --help lists no options"
    same_set "options of daemonsim(1) against daemonsim --help" "$sim_options" "$(page_options "$mandir/daemonsim.1")"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "manpages: all checks passed"
