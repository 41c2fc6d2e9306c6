#!/usr/bin/env bash
# torvane station --midi=jack while torvane-devsim processes come and go on
# the JACK server that CTest started (TORVANE_JACK_SERVER):
#
#   jack_station.sh BIN_DIR WORK_DIR
#
# The station starts before any device. A loader is plugged in (its process
# started) and stays plugged in once upgraded; an application that comes
# back on new ports follows; then the first device is unplugged (its process
# stopped) and plugged in again under the same name, a new unit. The station takes three units and must end 0
# with all three complete, each device holding the packed firmware. Then a
# second station with no unit limit upgrades one device and is stopped with
# Ctrl-C (SIGINT): it ends 0 once the run is over; a third is stopped twice
# during a slow device's transfer: it ends 1 at once, naming the unit. Exit status: 0 passed, 1
# failed, 77 skipped (no JACK server of the tests' own). Every process runs
# under a time limit; nothing is run again.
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
  local f
  for f in "$work"/*.out; do
    echo "--- $f"
    tail -n 30 "$f"
  done
  echo "FAIL: $*"
  exit 1
}

"$bin/make-sample-firmware" "$work/fw.bin" 4096 >"$work/make.out" 2>&1 || fail "make-sample-firmware"
head -c 4096 /dev/zero >"$work/tool"
"$bin/torvane-pack" "$work/tool" "$work/fw.bin" -o "$work/packed" --name fw.bin >"$work/pack.out" 2>&1 ||
  fail "torvane-pack"

suffix="$$"
# plug NAME LOG DEVSIM-OPTION...: a device process, plugged in until stopped.
plug() {
  local name="$1" log="$2"
  shift 2
  "$bin/torvane-devsim" --midi=jack --client="$name-$suffix" --expect="$work/fw.bin" \
    --timeout-s=120 --sim-reply-delay-ms=0 "$@" >"$work/$log.out" 2>&1 &
  pids+=($!)
  device_pid=$!
}
# counted LOG N: the station's counts reach N completed within 60 s.
counted() {
  for _ in $(seq 600); do
    grep -q "^Units: $2 completed" "$work/$1.out" && return 0
    sleep 0.1
  done
  fail "$1 did not count $2 completed units within 60 s"
}
# ended_within PID S: the status of the child PID once it ended, killed
# after S seconds when it is still there.
ended_within() {
  local rc=0
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && kill -KILL "$1"
  wait "$1" || rc=$?
  return $rc
}
# unplug LOG PID: the device process stopped, holding the packed firmware.
unplug() {
  local log="$1" pid="$2" rc=0
  stop_pid "$pid"
  wait "$pid" 2>/dev/null || rc=$?
  grep -q '^verdict: equals' "$work/$log.out" || fail "$log does not hold the packed firmware"
  grep -q '^device error:' "$work/$log.out" && fail "$log rejected a message"
  return 0
}

timeout 180 "$bin/torvane" station --midi=jack --image="$work/packed" --timeout-ms=1500 \
  --units=3 >"$work/station.out" 2>&1 &
station=$!
pids+=($station)
sleep 1

plug devsim-a a1 --sim-device=loader
a1=$device_pid
counted station 1
# The first stays plugged in, done, while the second is upgraded.
plug devsim-b b --sim-device=application --sim-reenumerate
b=$device_pid
counted station 2
# Unplugged well after its restart would have come, and plugged in again.
sleep 6
unplug a1 "$a1"
plug devsim-a a2 --sim-device=loader
a2=$device_pid
counted station 3

rc=0
wait "$station" || rc=$?
[[ $rc -eq 0 ]] || fail "the station exited $rc, expected 0"
unplug b "$b"
unplug a2 "$a2"
grep -qx 'Units: 3 completed, 0 failed, 0 in progress' "$work/station.out" ||
  fail "the station did not count three completed units"
[[ $(grep -cE "^devsim-a-[0-9]+:Sim Device In / devsim-a-[0-9]+:Sim Device Out +complete +4096 +147 " \
  "$work/station.out") -eq 2 ]] || fail "expected two complete rows of devsim-a, one per plug"
grep -qE "^devsim-b-[0-9]+:Sim Loader In / devsim-b-[0-9]+:Sim Loader Out +complete +4096 +147 " \
  "$work/station.out" || fail "the re-enumerated device was not upgraded on its new ports"

# Ctrl-C after a unit: no new units, and the station ends with its verdict.
# Signalled itself, not through `timeout` (which passes a signal on to the
# process and again to its group); ended (ended_within) should it hang.
"$bin/torvane" station --midi=jack --image="$work/packed" --timeout-ms=1500 \
  >"$work/station2.out" 2>&1 &
station=$!
pids+=($station)
sleep 1
plug devsim-c c --sim-device=loader
c=$device_pid
counted station2 1
kill -INT "$station"
rc=0
ended_within "$station" 30 || rc=$?
[[ $rc -eq 0 ]] || fail "the station stopped by Ctrl-C exited $rc, expected 0"
grep -qE "^devsim-c-[0-9]+:Sim Device In / devsim-c-[0-9]+:Sim Device Out +complete " \
  "$work/station2.out" || fail "the stopped station's table lacks its unit"
unplug c "$c"
# A second Ctrl-C during a run ends at once and names the unit cut off.
"$bin/torvane" station --midi=jack --image="$work/packed" --timeout-ms=1500 \
  >"$work/station3.out" 2>&1 &
station=$!
pids+=($station)
sleep 1
plug devsim-d d --sim-device=loader --sim-reply-delay-ms=40
d=$device_pid
for _ in $(seq 300); do
  grep -q 'Sending data...$' "$work/station3.out" && break
  sleep 0.1
done
kill -INT "$station"
sleep 0.5
kill -INT "$station"
rc=0
ended_within "$station" 5 || rc=$?
[[ $rc -eq 1 ]] || fail "the station stopped twice exited $rc, expected 1"
grep -qE "^station: stopped at once; cut off: unit 0 \(devsim-d-[0-9]+:Sim Device In / " \
  "$work/station3.out" || fail "the station stopped twice did not name the unit it cut off"
grep -q 'Complete!!!' "$work/station3.out" && fail "the unit cut off was said complete"
stop_pid "$d"

grep -qE 'ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:' "$work"/*.out &&
  fail "sanitizer report"
echo "PASS: a station over JACK"
exit 0
