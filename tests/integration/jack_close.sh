#!/usr/bin/env bash
# Programs that close their JACK clients while other clients join and leave
# the server end, each with the exit status and the last line its run
# earned, with no hang.
#
#   jack_close.sh BIN_DIR SLOW_LIBRARY WORK_DIR
#
# JACK's client library can hang for good in jack_client_close when another
# client joins the server at that moment (platform/jack/client_close.h).
# Here each program under test runs with SLOW_LIBRARY preloaded, which holds
# the library in that window for a few seconds whenever a client named
# "lsp" joins, and makes jack_client_close pause before it begins; once a
# program has said its last line, jack_lsp joins, and the program's close
# begins while the window lasts. A close that is not bounded hangs there
# every time. A program that has not ended within its limit is a hang: its
# threads are printed and the test fails.
#
# Environment, for running it by hand as a reproducer:
#   TORVANE_CLOSE_ROUNDS=N     every case N times (default 1)
#   TORVANE_CLOSE_SLOW=0       without SLOW_LIBRARY, with jack_lsp joining
#                              all the time instead: only the real race,
#                              which is rare (it hung a device once in
#                              fifteen runs of the JACK tests). Under that
#                              churn the tool sometimes finds no device in
#                              the upgrade case: a wrong ending, not a hang
#   TORVANE_CLOSE_OWN_SERVER=1 on a real-time jackd of its own (-R -S,
#                              128 frames) with every core kept busy,
#                              instead of the tests' server
#
# Exit status: 0 passed, 1 failed, 77 skipped (no JACK server of the tests'
# own). Each run keeps its files in WORK_DIR/ROUND-CASE/.
set -uo pipefail

bin="$1"
slow_library="$2"
root="$3"
rounds="${TORVANE_CLOSE_ROUNDS:-1}"
here="$(dirname "${BASH_SOURCE[0]}")"
source "$here/../../testing/services/jack_server.sh"
source "$here/../../testing/services/spinners.sh"
export JACK_NO_AUDIO_RESERVATION=1

slow=1
preload=""
if [[ "${TORVANE_CLOSE_SLOW:-1}" == 0 ]]; then
  slow=0
else
  [[ -f "$slow_library" ]] || { echo "FAIL: no $slow_library (build it first)"; exit 1; }
  preload="$slow_library"
  export TORVANE_SLOW_NOTICE_CLIENT=_lsp TORVANE_SLOW_NOTICE_MS=4000 TORVANE_SLOW_CLOSE_MS=2000
fi

rm -rf "$root"
mkdir -p "$root"
jackd_pid=""
churn_pid=""
cleanup() {
  [[ -n "$churn_pid" ]] && stop_pid "$churn_pid"
  stop_spinners
  [[ -n "$jackd_pid" ]] && stop_pid "$jackd_pid"
}
trap cleanup EXIT

if [[ "${TORVANE_CLOSE_OWN_SERVER:-0}" == 1 ]]; then
  server="torvane-close-$$"
  if ! start_jackd --time-limit 7200 "$server" 128 "$root/jackd.log" -R -S; then
    cat "$root/jackd.log"
    echo "FAIL: jackd -R did not start"
    exit 1
  fi
  export JACK_DEFAULT_SERVER="$server"
  start_spinners
else
  use_test_jack_server
fi

# One firmware for every run, in a packed file torvane reads with --image.
if ! "$bin/make-sample-firmware" "$root/fw.bin" 4096 >"$root/make.out" 2>&1 ||
  ! head -c 4096 /dev/zero >"$root/tool" ||
  ! "$bin/torvane-pack" "$root/tool" "$root/fw.bin" -o "$root/packed" --name fw.bin \
    >"$root/pack.out" 2>&1; then
  cat "$root/make.out" "$root/pack.out"
  echo "FAIL: no packed firmware"
  exit 1
fi
fw_sha256="$(sha256sum "$root/fw.bin" | cut -d' ' -f1)"

# Without the slow library, clients join and leave all the time instead.
if [[ $slow -eq 0 ]]; then
  (while true; do jack_lsp >/dev/null 2>&1; done) &
  churn_pid=$!
fi

# --- the cases -----------------------------------------------------------------
# Each starts its programs with `start NAME STATUS LAST_LINE COMMAND...`;
# every program must then end with that exit status and last line. A limit
# covers a program's run, its waits, and its closes: paused and left behind.
limit_s=40

# A device that nobody upgrades stops at its time limit.
case_device_stops() {
  local name="close-device-$$"
  start device 1 "verdict: incomplete, no firmware rebuilt" \
    "$bin/torvane-devsim" --midi=jack --name="$name" --sim-device=loader --timeout-s=1 --quiet
  await_last device && join_client
}

# An upgrade, the device stopping once it holds the firmware. The tool
# closes its ports after its last line (up to a second), then its clients.
case_upgrade() {
  local name="close-upgrade-$$"
  start device 0 "verdict: equals $root/fw.bin (4096 bytes, sha256 $fw_sha256)" \
    "$bin/torvane-devsim" --midi=jack --name="$name" --sim-device=loader \
    --exit-after-complete --expect="$root/fw.bin" --timeout-s=20 --quiet
  await_ports "$name" || return
  start tool 0 "Complete!!!" "$bin/torvane" --midi=jack --image="$root/packed" --timeout-ms=1500
  await_last device && await_last tool && sleep 1 && join_client
}

cases=(device_stops upgrade)

# --- running them --------------------------------------------------------------
# What platform/jack says of a close it left behind, and of one it did not
# try after that.
close_lines="^JACK: client '[^']+' (did not close within 3 s \\(stuck in JACK's client library\\): left behind|left open: JACK's client library is stuck in an earlier close)\$"
runs=0
hangs=0
wrong=0
left_behind=0
names=()
pids=()
statuses=()
lasts=()

start() {
  local name="$1" status="$2" last="$3"
  shift 3
  # Line-buffered: the test acts on a program's last line before it ends.
  LD_PRELOAD="$preload" stdbuf -oL "$@" >"$work/$name.out" 2>"$work/$name.err" &
  names+=("$name")
  pids+=($!)
  statuses+=("$status")
  lasts+=("$last")
}

not_yet() {
  echo "FAIL ($work): $1"
  wrong=$((wrong + 1))
  return 1
}

# Listed by torvane, whose clients the slow library lets through.
await_ports() {
  for _ in $(seq 100); do
    timeout 20 "$bin/torvane" list --midi=jack 2>/dev/null | grep -q " $1:Sim " && return 0
    sleep 0.1
  done
  not_yet "the device's ports never appeared"
}

# Until the program named $1 has said the last line it must say.
await_last() {
  local i
  for i in "${!names[@]}"; do [[ "${names[$i]}" == "$1" ]] && break; done
  for _ in $(seq 400); do
    grep -qxF "${lasts[$i]}" "$work/$1.out" && return 0
    kill -0 "${pids[$i]}" 2>/dev/null || return 0
    sleep 0.05
  done
  not_yet "$1 never said: ${lasts[$i]}"
}

# The client the slow library waits on joins, and leaves.
join_client() {
  [[ $slow -eq 1 ]] || return 0
  timeout 20 jack_lsp >/dev/null 2>&1 || not_yet "jack_lsp failed"
}

# Waits for one program; a hang's threads are printed before it is killed.
await() {
  local i="$1" waited=0
  local name="${names[$i]}" pid="${pids[$i]}"
  while kill -0 "$pid" 2>/dev/null && ((waited < limit_s * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  runs=$((runs + 1))
  if kill -0 "$pid" 2>/dev/null; then
    hangs=$((hangs + 1))
    echo "FAIL ($work): $name did not end within $limit_s s; its threads:"
    timeout 60 gdb -batch -p "$pid" -ex "thread apply all bt" 2>&1 | grep '^#\|^Thread' | head -n 60
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return
  fi
  wait "$pid"
  local status=$? last
  last="$(grep -v '^$' "$work/$name.out" | tail -n 1)"
  left_behind=$((left_behind + $(grep -c "left behind" "$work/$name.err")))
  # On stderr only what a close left behind says.
  local other
  other="$(grep -v -E "$close_lines" "$work/$name.err" | head -n 3)"
  if [[ -n "$other" ]]; then
    wrong=$((wrong + 1))
    echo "FAIL ($work): $name wrote on stderr:"
    echo "$other" | sed 's/^/  /'
  fi
  if [[ $status -ne ${statuses[$i]} || "$last" != "${lasts[$i]}" ]]; then
    wrong=$((wrong + 1))
    echo "FAIL ($work): $name exited $status (expected ${statuses[$i]}), last line: $last"
    echo "  expected: ${lasts[$i]}"
    sed 's/^/  stderr: /' "$work/$name.err" | head -n 5
  fi
}

started=$(date +%s)
for ((round = 1; round <= rounds; round++)); do
  for case_name in "${cases[@]}"; do
    work="$root/$round-$case_name"
    mkdir -p "$work"
    names=() pids=() statuses=() lasts=()
    "case_$case_name"
    for i in "${!pids[@]}"; do await "$i"; done
  done
done
seconds=$(($(date +%s) - started))

echo "jack_close: $rounds rounds, $runs programs, $hangs hangs, $wrong wrong endings," \
  "$left_behind closes left behind, $seconds s"
[[ $hangs -eq 0 && $wrong -eq 0 ]] || exit 1
echo "PASS"
