#!/usr/bin/env bash
# The terminal tool as users run it on Linux: a release torvane, packed with
# a firmware and reading the image from its own executable, over RtMidi's
# ALSA backend (the ALSA sequencer of with-jack-seq) to torvane-devsim on the
# JACK server that CTest started (TORVANE_JACK_SERVER); exits 77
# (skipped) without one.
#
#   alsa_jack.sh BIN_DIR WORK_DIR
#
# BIN_DIR is a release build's bin folder (torvane, torvane-pack,
# torvane-devsim, make-sample-firmware, with-jack-seq).
set -euo pipefail

# A failure after a loader's probe answer that came after discovery's 10 ms
# window is explained with the device's log line (testing/services/late_probe.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/late_probe.sh"

bin="$1"
work="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/jack_server.sh"
use_test_jack_server
for tool in torvane torvane-pack torvane-devsim make-sample-firmware with-jack-seq; do
  [[ -x "$bin/$tool" ]] || { echo "FAIL: $bin/$tool is missing"; exit 1; }
done
rm -rf "$work"
mkdir -p "$work"
devsim_pid=""
cleanup() { [[ -z "$devsim_pid" ]] || stop_pids "$devsim_pid"; }
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  local f
  for f in list.out torvane.out; do
    [[ -s "$work/$f" ]] && { echo "--- $f"; cat "$work/$f"; }
  done
  [[ -s "$work/devsim.out" ]] && { echo "--- devsim (last lines)"; tail -n 25 "$work/devsim.out"; }
  exit 1
}

# The tool carries the firmware: it must end below the image's 2 MiB offset.
size=$(stat -c %s "$bin/torvane")
[[ $size -lt 2097152 ]] || fail "torvane is $size bytes, not below 2 MiB (a release build is needed)"
"$bin/make-sample-firmware" "$work/fw-1000.bin" 1000 >/dev/null
"$bin/torvane-pack" "$bin/torvane" "$work/fw-1000.bin" -o "$work/torvane" >/dev/null

client="adev-$$"
"$bin/torvane-devsim" --midi=jack --client="$client" --expect="$work/fw-1000.bin" --exit-after-complete \
  --timeout-s=90 --sim-reply-delay-ms=0 --sim-device=loader >"$work/devsim.out" 2>&1 &
devsim_pid=$!
for _ in $(seq 200); do
  grep -q '^ports:' "$work/devsim.out" 2>/dev/null && break
  kill -0 "$devsim_pid" 2>/dev/null || fail "torvane-devsim ended early"
  sleep 0.05
done

# The sequencer shows a JACK client's ports under its name; RtMidi adds
# client:port numbers. The device's two ports belong to two JACK clients.
timeout 30 "$bin/with-jack-seq" "$work/torvane" list --midi=alsa >"$work/list.out" 2>&1 ||
  fail "torvane list --midi=alsa exited $?"
grep -Eq "^  [0-9]+: $client:Sim Device In [0-9]+:[0-9]+\$" "$work/list.out" || fail "the device's input is not listed"
grep -Eq "^  [0-9]+: $client(-[0-9]+)?:Sim Device Out [0-9]+:[0-9]+\$" "$work/list.out" ||
  fail "the device's output is not listed"
cat "$work/list.out"

set +e
timeout 60 "$bin/with-jack-seq" "$work/torvane" --midi=alsa >"$work/torvane.out" 2>"$work/torvane.err"
rc=$?
set -e
cat "$work/torvane.out"
last="$(tail -n 1 "$work/torvane.out")"
# The ending a late probe answer had before discovery paired it (the device
# taken without an output, nothing sent): a failure, explained.
if [[ "$last" == "Device Firmware Upgrade..." && $rc -eq 1 ]] && ! grep -q '^<- start' "$work/devsim.out"; then
  explanation="$(late_probe_failure "$work/devsim.out")"
  [[ -z "$explanation" ]] || fail "the run took the device without an output: $explanation"
fi
[[ $rc -ne 124 ]] || fail "torvane did not end within 60 s"
[[ $rc -eq 0 ]] || fail "torvane exited $rc, expected 0"
expected="$(printf '%s\n' "Ready..." "Finding MIDI device..." "Device Firmware Upgrade..." "fw-1000.bin" \
  "Loading firmware data 1000 Bytes" "Sending data..." "Complete!!!")"
[[ "$(cat "$work/torvane.out")" == "$expected" ]] || fail "status lines differ; expected:
$expected"

set +e
wait "$devsim_pid"
drc=$?
set -e
devsim_pid=""
[[ $drc -eq 0 ]] || fail "torvane-devsim exited $drc, expected 0"
grep -q '^verdict: equals .*/fw-1000.bin (' "$work/devsim.out" || fail "the device's verdict lacks 'equals fw-1000.bin'"
grep '^verdict' "$work/devsim.out"
echo "PASS"
