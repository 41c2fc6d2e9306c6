#!/usr/bin/env bash
# torvane --all --midi=jack against two torvane-devsim processes, each one
# device under a client name of its own (--name), on the JACK server that
# CTest started (TORVANE_JACK_SERVER):
#
#   jack_two_devices.sh BIN_DIR WORK_DIR
#
# One device in its loader, one in its application that comes back on new
# ports. Passes when torvane exits 0 with both devices complete, each device
# ends with a whole firmware equal to the one packed, and neither rejected a
# message. Exit status: 0 passed, 1 failed, 77 skipped (no JACK server of the
# tests' own). Every process runs under a time limit; nothing is run again.
set -uo pipefail

bin="$1"
work="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/jack_server.sh"
use_test_jack_server
export JACK_NO_AUDIO_RESERVATION=1

rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() { stop_pids "${pids[@]}"; }
trap cleanup EXIT

fail() {
  local name
  for name in torvane devsim-a devsim-b; do
    echo "--- $name"
    tail -n 30 "$work/$name.out" 2>/dev/null
  done
  echo "FAIL: $*"
  exit 1
}

"$bin/make-sample-firmware" "$work/fw.bin" 4096 >"$work/make.out" 2>&1 || fail "make-sample-firmware"
head -c 4096 /dev/zero >"$work/tool"
"$bin/torvane-pack" "$work/tool" "$work/fw.bin" -o "$work/packed" --name fw.bin >"$work/pack.out" 2>&1 ||
  fail "torvane-pack"

# Two devices side by side, told apart by their client names.
suffix="$$"
"$bin/torvane-devsim" --midi=jack --name="devsim-a-$suffix" --sim-device=loader \
  --expect="$work/fw.bin" --exit-after-complete --timeout-s=90 --sim-reply-delay-ms=0 \
  >"$work/devsim-a.out" 2>&1 &
pids+=($!)
devsim_a=$!
"$bin/torvane-devsim" --midi=jack --client="devsim-b-$suffix" --sim-device=application \
  --sim-reenumerate --expect="$work/fw.bin" --exit-after-complete --timeout-s=90 \
  --sim-reply-delay-ms=0 >"$work/devsim-b.out" 2>&1 &
pids+=($!)
devsim_b=$!

for name in devsim-a devsim-b; do
  listed=0
  for _ in $(seq 200); do
    grep -q '^ports:' "$work/$name.out" && { listed=1; break; }
    sleep 0.05
  done
  [[ $listed -eq 1 ]] || fail "$name did not make its ports"
done
timeout 20 "$bin/torvane" list --midi=jack >"$work/list.out" 2>&1 || fail "torvane list"
for name in devsim-a devsim-b; do
  grep -q "$name-$suffix.*:Sim " "$work/list.out" || fail "the ports of $name are not listed"
done

rc=0
timeout 120 "$bin/torvane" --midi=jack --all --image="$work/packed" --timeout-ms=1500 \
  >"$work/torvane.out" 2>&1 || rc=$?
[[ $rc -eq 0 ]] || fail "torvane exited $rc, expected 0"

for pid in "$devsim_a" "$devsim_b"; do
  drc=0
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "a torvane-devsim did not end within 10 s"
  wait "$pid" || drc=$?
  [[ $drc -eq 0 ]] || fail "a torvane-devsim exited $drc, expected 0"
done
pids=()

# Each device's lines carry its ports' names; the loader that re-enumerated
# shows its new ones.
label='devsim-[ab]-[0-9]+:Sim (Device|Loader) In / devsim-[ab]-[0-9]+:Sim (Device|Loader) Out'
[[ $(grep -cE "^\[$label\] Complete!!!$" "$work/torvane.out") -eq 2 ]] ||
  fail "expected two devices ending with Complete!!!"
[[ $(grep -cE "^$label +complete +4096 +147 " "$work/torvane.out") -eq 2 ]] ||
  fail "expected two complete rows of 4096 bytes and 147 blocks in the table"
grep -qE "^\[devsim-b-[0-9]+:Sim Loader In / devsim-b-[0-9]+:Sim Loader Out\] Complete!!!$" "$work/torvane.out" ||
  fail "the re-enumerated device was not upgraded on its new ports"
for name in devsim-a devsim-b; do
  grep -q '^verdict: equals' "$work/$name.out" || fail "$name does not hold the packed firmware"
  grep -q '^device error:' "$work/$name.out" && fail "$name rejected a message"
done
grep -q 'device restarts into its loader on new ports' "$work/devsim-b.out" || fail "no re-enumeration"
grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' "$work"/*.out &&
  fail "sanitizer report"
echo "PASS: two devices over JACK"
exit 0
