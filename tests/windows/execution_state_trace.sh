#!/usr/bin/env bash
# A Windows program under Wine keeps the system awake for each of its runs:
# Wine's own trace of SetThreadExecutionState (its ntdll warns on every
# call) must show the state held (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) and let
# go (ES_CONTINUOUS) once per run, in that order, and nothing else.
#
#   execution_state_trace.sh EXIT RUNS LINE -- COMMAND [ARGS...]
#
# Also checks that COMMAND exits with EXIT and prints LINE as a whole line
# (carriage returns dropped): the trace of a run that did not happen proves
# nothing.
set -uo pipefail

expected_exit="$1" runs="$2" line="$3"
shift 3
[[ "${1:-}" == "--" ]] && shift
out="$(mktemp)"
trap 'rm -f "$out"' EXIT

WINEDEBUG="-all,warn+ntdll" "$@" >"$out" 2>&1
rc=$?
sed -i 's/\r$//' "$out"

fail() {
  echo "FAIL: $*"
  grep -v ':warn:ntdll:' "$out" | tail -n 30
  exit 1
}

[[ $rc -eq $expected_exit ]] || fail "exit status $rc, expected $expected_exit"
grep -qxF -- "$line" "$out" || fail "no line '$line'"
calls="$(sed -n 's/.*NtSetThreadExecutionState (\(0x[0-9a-fA-F]*\),.*/\1/p' "$out" | tr '\n' ' ')"
expected=""
for ((i = 0; i < runs; ++i)); do expected+="0x80000001 0x80000000 "; done
echo "execution state set to: ${calls:-nothing}"
[[ "$calls" == "$expected" ]] || fail "expected the calls: $expected"
echo "PASS: $runs run(s), each held the system awake and let go at its end"
