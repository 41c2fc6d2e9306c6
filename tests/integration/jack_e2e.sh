#!/usr/bin/env bash
# torvane --midi=jack against torvane-devsim --midi=jack, end to end, on the
# JACK server that ./run test started (TORVANE_JACK_SERVER). One scenario per
# call; exits 77 (skipped) without a server of the tests' own.
#
#   jack_e2e.sh SCENARIO BIN_DIR WORK_DIR
#
# Every process runs under `timeout`, so no scenario can hang the test run.
set -euo pipefail

# Discovery gives a loader 10 ms to answer each probe. Over JACK an answer
# takes two periods plus a few thread hand-overs in both programs; on a loaded
# machine (a sanitizer build, other builds beside) it can come later, and the
# run then takes the device without an output and ends after "Device Firmware
# Upgrade...", as a real late device would. That is the discovery's rule, not
# the scenario under test: such an attempt (exit 3) is run again, twice at most.
if [[ -z "${TORVANE_E2E_ATTEMPT:-}" ]]; then
  for attempt in 1 2 3; do
    set +e
    TORVANE_E2E_ATTEMPT=$attempt "$0" "$@"
    rc=$?
    set -e
    [[ $rc -eq 3 ]] || exit "$rc"
    echo "attempt $attempt: the loader's probe answer came too late for discovery; again"
  done
  echo "FAIL ($1): the probe answers came too late in every attempt"
  exit 1
fi

scenario="$1"
bin="$2"
work="$3/$scenario"

if [[ -z "${TORVANE_JACK_SERVER:-}" ]]; then
  echo "no JACK server of the tests' own (TORVANE_JACK_SERVER): skipped"
  exit 77
fi
export JACK_DEFAULT_SERVER="$TORVANE_JACK_SERVER"

rm -rf "$work"
mkdir -p "$work"
devsim_pid=""
cleanup() {
  if [[ -n "$devsim_pid" ]]; then kill "$devsim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

# A small firmware (147 blocks) in a packed file that torvane reads with
# --image, so that debug builds above 2 MiB serve as well.
"$bin/make-sample-firmware" "$work/fw.bin" 4096 >/dev/null
head -c 4096 /dev/zero >"$work/tool"
"$bin/torvane-pack" "$work/tool" "$work/fw.bin" -o "$work/packed" --name fw.bin >/dev/null

# Scenario table: the device's options; torvane's exit status and the status
# line it must end with; the device's exit status ("" when it is killed or
# absent) and what its verdict must hold.
devsim=1
devsim_args=()
torvane_rc=0
torvane_last="Complete!!!"
devsim_rc=0
verdicts=("verdict: equals")
kill_after_blocks=0
case "$scenario" in
  loader)
    devsim_args=(--sim-device=loader) ;;
  application_reenumerates)
    devsim_args=(--sim-device=application --sim-reenumerate) ;;
  refusals_then_accepted)
    # Three refusals are answered by sending the block again; so is the last
    # block's one.
    devsim_args=(--sim-device=loader --sim-refuse-block=100:3 --sim-refuse-block=1:1)
    verdicts=("verdict: equals" "refusals sent 4") ;;
  refused_block)
    devsim_args=(--sim-device=loader --sim-refuse-block=100:4)
    torvane_rc=1; torvane_last="ERROR!!!"; devsim_rc=1; verdicts=("refusals sent 4" "incomplete") ;;
  killed_mid_transfer)
    devsim_args=(--sim-device=loader)
    kill_after_blocks=40
    torvane_rc=1; torvane_last="ERROR:: no answer from MIDI Device!!!"; devsim_rc=""; verdicts=() ;;
  no_device)
    devsim_args=(--sim-device=absent)
    torvane_rc=1; torvane_last="ERROR:: NO found MIDI Device!!!"; devsim_rc=1; verdicts=("no device simulated") ;;
  no_ports)
    devsim=0
    torvane_rc=1; torvane_last="Can not found any MIDI devices, please plug device and restart program"
    devsim_rc=""; verdicts=() ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2 ;;
esac

fail() {
  echo "FAIL ($scenario): $*"
  echo "--- torvane"; cat "$work/torvane.out" 2>/dev/null || true
  echo "--- devsim (last lines)"; tail -n 25 "$work/devsim.out" 2>/dev/null || true
  exit 1
}

if [[ $devsim -eq 1 ]]; then
  # A client name of this scenario's own, so that nothing else on the server
  # is taken for the device; torvane starts once its ports are listed.
  # Started directly, not under `timeout`, so that its process id is the
  # device's own (the kill below must reach it); --timeout-s bounds it.
  "$bin/torvane-devsim" --midi=jack --client="devsim-$scenario" --expect="$work/fw.bin" \
    --exit-after-complete --timeout-s=90 --sim-reply-delay-ms=0 "${devsim_args[@]}" >"$work/devsim.out" 2>&1 &
  devsim_pid=$!
  for _ in $(seq 200); do
    grep -q '^ports:' "$work/devsim.out" 2>/dev/null && break
    kill -0 "$devsim_pid" 2>/dev/null || fail "torvane-devsim ended early"
    sleep 0.05
  done
  timeout 20 "$bin/torvane" list --midi=jack >"$work/list.out" 2>&1 || fail "torvane list failed"
  grep -q "devsim-$scenario.*:Sim " "$work/list.out" || { cat "$work/list.out"; fail "the device's ports are not listed"; }
fi

start=$(date +%s)
set +e
timeout 60 "$bin/torvane" --midi=jack --image="$work/packed" --timeout-ms=1500 >"$work/torvane.out" 2>&1 &
torvane_pid=$!
if [[ $kill_after_blocks -gt 0 ]]; then
  # Killed once the transfer is under way. Looked at only
  # every 0.2 s: a busy loop here would slow the probes' answers past the
  # 10 ms that discovery gives them on a loaded machine.
  for _ in $(seq 150); do
    sleep 0.2
    [[ $(grep -c '^<- block' "$work/devsim.out" 2>/dev/null) -ge $kill_after_blocks ]] && break
    kill -0 "$torvane_pid" 2>/dev/null || break
  done
  # SIGTERM: the device closes its ports and is gone, as when unplugged.
  # (SIGKILL on a synchronous jackd stalls the server for a second per lost
  # client and has been seen to crash torvane as it closes; see the notes.)
  kill -TERM "$devsim_pid" 2>/dev/null
  wait "$devsim_pid" 2>/dev/null
  devsim_pid=""
fi
wait "$torvane_pid"
rc=$?
set -e
elapsed=$(( $(date +%s) - start ))

[[ $rc -ne 124 ]] || fail "torvane did not end within 60 s"
last="$(grep -v '^$' "$work/torvane.out" | grep -v '^device\|^firmware\|^the device' | tail -n 1)"
if [[ "$last" == "Device Firmware Upgrade..." && "$torvane_last" != "$last" ]]; then
  echo "late probe answer: the run took the device without an output"
  exit 3
fi
[[ $rc -eq $torvane_rc ]] || fail "torvane exited $rc, expected $torvane_rc"
[[ "$last" == "$torvane_last" ]] || fail "last status line '$last', expected '$torvane_last'"

case "$scenario" in
  no_device)
    passes=$(grep -c '^Finding MIDI device' "$work/torvane.out" || true)
    # One "Finding" line per run; the ten passes run behind it. Each pass
    # probes the device's one output: ten probe pairs reached it.
    probes=$(grep -c '^<- probe 2' "$work/devsim.out" || true)
    [[ $passes -eq 1 && $probes -eq 10 ]] || fail "expected ten passes, saw $probes second probes" ;;
  application_reenumerates)
    grep -q 'device restarts into its loader on new ports' "$work/devsim.out" || fail "no re-enumeration" ;;
  killed_mid_transfer)
    [[ $elapsed -lt 30 ]] || fail "took $elapsed s to give up" ;;
esac

if [[ -n "$devsim_rc" ]]; then
  if [[ $devsim_rc -ne 0 ]]; then
    # A device left without a whole firmware waits for its time limit; stop it.
    kill -TERM "$devsim_pid" 2>/dev/null || true
  fi
  set +e
  wait "$devsim_pid"
  drc=$?
  set -e
  devsim_pid=""
  [[ $drc -eq $devsim_rc ]] || fail "torvane-devsim exited $drc, expected $devsim_rc"
  for verdict in "${verdicts[@]}"; do
    grep -q "$verdict" "$work/devsim.out" || fail "the device's verdict lacks '$verdict'"
  done
fi
echo "PASS ($scenario) in ${elapsed} s"
grep '^verdict' "$work/devsim.out" 2>/dev/null || true
