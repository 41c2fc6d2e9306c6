#!/usr/bin/env bash
# The round trip per block over JACK: torvane --midi=jack upgrades
# torvane-devsim --midi=jack (a device in its loader) on a jackd of its own
# with the dummy driver, and devsim reports how long the blocks took.
#
#   tests/integration/measure_round_trip.sh BIN_DIR [PERIOD_FRAMES...]
#
# BIN_DIR holds torvane, torvane-devsim, torvane-pack and make-sample-firmware
# (e.g. build/linux/bin). Periods default to "64 128 256" at 48 kHz; the
# firmware is 48 KiB (1756 blocks) unless TORVANE_MEASURE_BYTES says otherwise.
set -euo pipefail

bin="$(cd "${1:?usage: $0 BIN_DIR [PERIOD...]}" && pwd)"
shift
periods=("$@")
[[ ${#periods[@]} -eq 0 ]] && periods=(64 128 256)
bytes="${TORVANE_MEASURE_BYTES:-49152}"

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/jack_server.sh"

work="$(mktemp -d)"
jackd_pid=""
devsim_pid=""
cleanup() {
  [[ -n "$devsim_pid" ]] && kill "$devsim_pid" 2>/dev/null || true
  [[ -n "$jackd_pid" ]] && kill "$jackd_pid" 2>/dev/null && wait "$jackd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$bin/make-sample-firmware" "$work/fw.bin" "$bytes" >/dev/null
head -c 4096 /dev/zero >"$work/tool"
"$bin/torvane-pack" "$work/tool" "$work/fw.bin" -o "$work/packed" >/dev/null

export JACK_NO_AUDIO_RESERVATION=1
for period in "${periods[@]}"; do
  export JACK_DEFAULT_SERVER="torvane-measure-$$-$period"
  # shellcheck disable=SC2086  # the options are words
  start_jackd "$JACK_DEFAULT_SERVER" "$period" "$work/jackd.log" --no-realtime ${TORVANE_JACKD_OPTIONS:-}
  timeout 300 "$bin/torvane-devsim" --midi=jack --sim-device=loader --quiet --exit-after-complete \
    --expect="$work/fw.bin" --timeout-s=280 >"$work/devsim.out" 2>&1 &
  devsim_pid=$!
  sleep 1
  start=$(date +%s.%N)
  rc=0
  timeout 300 "$bin/torvane" --midi=jack --image="$work/packed" --timeout-ms=3000 >"$work/torvane.out" 2>&1 || rc=$?
  end=$(date +%s.%N)
  # A device that did not get everything waits for its time limit: stop it.
  sleep 0.5
  kill "$devsim_pid" 2>/dev/null || true
  wait "$devsim_pid" || true
  devsim_pid=""
  xruns=$(grep -ci xrun "$work/jackd.log" || true)
  echo "period $period frames ($(awk "BEGIN{printf \"%.2f\", $period/48}") ms): torvane exit $rc," \
       "whole run $(awk "BEGIN{printf \"%.1f\", $end-$start}") s, xruns $xruns"
  grep '^verdict' "$work/devsim.out" | sed 's/^/  /'
  [[ $rc -eq 0 ]] || tail -3 "$work/torvane.out" | sed 's/^/  torvane: /'
  kill "$jackd_pid" 2>/dev/null || true
  wait "$jackd_pid" 2>/dev/null || true
  jackd_pid=""
done
