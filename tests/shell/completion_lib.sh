# The harness that the completion tests share. The caller sets `program` (the command whose
# completion is tested) and `script` (the completion file), then sources this file.
# shellcheck shell=bash

failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# shellcheck source=/dev/null
source "$script" || { echo "FAIL: $script does not load"; exit 1; }
[[ $(complete -p "$program" 2>/dev/null) == *"-F _$program"* ]] || fail "no completion registered for $program"

# Completes the last of the given words; prints the candidates sorted, one per line.
candidates()
{
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    "_$program"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

# expect <what> <expected candidates, one per line> <words...>
expect()
{
    local what=$1 expected=$2 actual
    shift 2
    actual=$(candidates "$@")
    [[ $actual == "$expected" ]] || fail "$what: expected [${expected//$'\n'/|}], got [${actual//$'\n'/|}]"
}
