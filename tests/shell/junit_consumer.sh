#!/usr/bin/env bash
# A JUnit report of a run with --trace, as a JUnit consumer reads it (junitparser, the Debian
# package python3-junitparser): the failed test carries its failure and its trace in
# system-out, the passed one none, and every testcase its file and line.
#   junit_consumer.sh <playrun> <daemonsim>
set -uo pipefail

playrun=$1
daemonsim=$2
python=/usr/bin/python3
work=$(mktemp -d)
sim=
trap '[[ -n $sim ]] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT

"$python" -c 'import junitparser' 2>/dev/null || { echo "FAIL: python3-junitparser is missing (scripts/install-deps)"; exit 1; }

"$daemonsim" --port 0 >"$work/daemonsim.out" 2>&1 &
sim=$!
ws=
for _ in $(seq 50); do
    ws=$(grep -m 1 -oE 'ws://127\.0\.0\.1:[0-9]+' "$work/daemonsim.out") && break
    sleep 0.1
done
[[ -n $ws ]] || { echo "FAIL: daemonsim did not start"; exit 1; }

cat >"$work/suite.yaml" <<'YAML'
---
test: passes
tasks:
  - rpc: sim.echo
---
test: fails
tasks:
  - rpc: sim.echo
    params: {x: 1}
    result: {fields: [{name: x, value: 2}]}
YAML
timeout 60 "$playrun" -w "$ws" --trace -k -j "$work/report.xml" "$work/suite.yaml" >"$work/run.out" 2>&1
status=$?
[[ $status -eq 1 ]] || { echo "FAIL: playrun ended with $status, not 1:"; cat "$work/run.out"; exit 1; }

"$python" - "$work/report.xml" "$work/suite.yaml" <<'PY'
import sys
from junitparser import JUnitXml, Failure

report, playbook = sys.argv[1], sys.argv[2]
cases = {case.name: case for suite in JUnitXml.fromfile(report) for case in suite}
problems = []
def check(condition, what):
    if not condition:
        problems.append(what)

passes, fails = cases.get("passes"), cases.get("fails")
check(passes is not None and fails is not None, "both testcases are read: %s" % sorted(cases))
if passes is not None and fails is not None:
    check(passes.is_passed and not passes.system_out, "the passed test has no result and no system-out")
    check(any(isinstance(r, Failure) for r in fails.result), "the failed test has a failure")
    out = fails.system_out or ""
    check("SEND rpc sim.echo" in out and "RECV answer" in out, "the failed test's system-out holds its trace: %r" % out)
    for case, line in ((passes, "2"), (fails, "6")):
        check(case._elem.get("file") == playbook, "%s: file attribute %r" % (case.name, case._elem.get("file")))
        check(case._elem.get("line") == line, "%s: line attribute %r" % (case.name, case._elem.get("line")))
for p in problems:
    print("FAIL:", p)
sys.exit(1 if problems else 0)
PY
result=$?
[[ $result -eq 0 ]] && echo "junit_consumer: all checks passed"
exit $result
