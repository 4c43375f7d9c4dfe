#!/usr/bin/env bash
# The manual pages: they format without a single groff warning, carry the version the
# programs report, and list exactly the options of the programs' usage texts; the
# README's option table lists them too.
#   manpages.sh <man dir> <README> <playrun> [<daemonsim>]
set -uo pipefail

mandir=$1
readme=$2
playrun=$3
daemonsim=${4:-}
failures=0
nl=$'\n'

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The page as plain ASCII text, wide enough that option headings stay on their line.
render() { LC_ALL=C MANWIDTH=120 man --warnings=w -l "$1" 2>/dev/null; }

# Option words at the start of a usage or heading line: "-x, --long <value>" gives -x and --long.
options_of() { grep -E '^ *-' | grep -oE '(^ +|, )--?[A-Za-z][A-Za-z-]*' | sed -E 's/^(, | +)//' | LC_ALL=C sort -u; }

# The option headings of the page's OPTIONS section (its subsections included).
page_options() { render "$1" | sed -n '/^OPTIONS/,/^[A-Z]/p' | grep -E '^       -' | options_of; }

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

if [[ -n $daemonsim ]]; then
    sim_options=$("$daemonsim" --help | options_of)
    [[ -n $sim_options ]] || fail "daemonsim --help lists no options"
    same_set "options of daemonsim(1) against daemonsim --help" "$sim_options" "$(page_options "$mandir/daemonsim.1")"
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "manpages: all checks passed"
