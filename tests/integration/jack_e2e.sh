#!/usr/bin/env bash
# torvane --midi=jack against torvane-devsim --midi=jack, end to end, on the
# JACK server that CTest started (TORVANE_JACK_SERVER). One scenario per
# call:
#
#   jack_e2e.sh SCENARIO BIN_DIR WORK_DIR
#
# The device is BIN_DIR's torvane-devsim, or TORVANE_DEVICE_BIN_DIR's.
#
# Exit status: 0 passed, 1 failed, 77 skipped (no JACK server of the tests'
# own). Each attempt keeps its files in WORK_DIR/SCENARIO/attempt-N.
#
# A run passes only when every program ended as the scenario says, by its
# exit status and its last lines, with no sanitizer report anywhere and no
# message the device rejected. A crash, a hang or any other ending fails and
# is never run again. The one exception, run again at most twice and always
# announced by a line starting "RETRIED:" (which ./run counts), is on a
# server of the scenario's own: its log names one of the run's clients as
# having missed its cycle, and the run ended as a lost answer ends it.
#
# A loader's probe answer that reached the tool after discovery's 10 ms
# window is no reason to run again: discovery pairs such an answer by asking
# the outputs again, so a run that then took the device without an output or
# sent its start message elsewhere fails, with the device's log line that
# shows how late the answer was.
#
# Every process runs under a time limit; nothing here can hang a test run.
set -uo pipefail

scenario="$1"
bin="$2"
root="$3/$scenario"
# The device may come from another build: under ThreadSanitizer a device
# answers a probe too slowly for discovery's window, and the programs under
# test are the tool's.
device_bin="${TORVANE_DEVICE_BIN_DIR:-$bin}"
if [[ ! -x "$device_bin/torvane-devsim" ]]; then
  echo "FAIL ($scenario): no torvane-devsim in $device_bin (build that preset first)"
  exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/jack_server.sh"
# The late probe answer's evidence, and the spinners that keep every core busy.
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/late_probe.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/spinners.sh"
use_test_jack_server
export JACK_NO_AUDIO_RESERVATION=1

# Over JACK a probe reaches the device one period after the tool sent it and
# the answer reaches the tool one period after the device sent it; devsim
# reports the time in between, from the probe's arrival to the answer's
# departure.
period_frames="${TORVANE_JACK_PERIOD:-128}"
window_ms=10
max_attempts=3

sanitizer_pattern='ERROR: AddressSanitizer|WARNING: ThreadSanitizer|runtime error:|ERROR: LeakSanitizer'

# --- the scenario table ------------------------------------------------------
# The device's options; torvane's exit status and the status line it must
# end with; the device's exit status ("" when it is killed or absent) and
# what its verdict must hold. A scenario with `alternatives` also passes
# with the other ending listed there.
devsim=1
devsim_args=()
# torvane's limits: short ones, so that a lost answer ends a run soon.
torvane_args=(--timeout-ms=1500)
# A second port pair after the device's: a torvane-devsim with no device,
# whose log must show no start message and no block.
second_pair=0
torvane_rc=0
torvane_last="Complete!!!"
devsim_rc=0
verdicts=("verdict: equals")
kill_after_blocks=0
firmware_bytes=4096
# The blocks of the 4096-byte firmware (7-bit packed: 4682 bytes), numbered
# down to 1: the first block carries this number.
first_block=$(( (firmware_bytes + (firmware_bytes + 6) / 7 + 31) / 32 ))
own_server=0
own_server_mode=""
busy=0
may_lose_answer=0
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
    # SIGKILL: the device is gone at once, its ports with it, as when the
    # cable is pulled; nothing of it says goodbye.
    devsim_args=(--sim-device=loader)
    kill_after_blocks=40
    # Long enough that the kill, looked for every 0.2 s, lands mid-way
    # even on a loaded machine at a block per period.
    firmware_bytes=65536
    torvane_rc=1; torvane_last="ERROR:: no answer from MIDI Device!!!"; devsim_rc=""; verdicts=() ;;
  no_device)
    devsim_args=(--sim-device=absent)
    torvane_rc=1; torvane_last="ERROR:: NO found MIDI Device!!!"; devsim_rc=1; verdicts=("no device simulated") ;;
  no_ports)
    devsim=0
    torvane_rc=1; torvane_last="Can not found any MIDI devices, please plug device and restart program"
    devsim_rc=""; verdicts=() ;;
  slow_blocks_quick_last)
    # A healthy loader that takes 20 ms over every block but the last, which
    # it answers at once.
    devsim_args=(--sim-device=loader --sim-late-reply="B$first_block-2:20") ;;
  late_probe_two_pairs)
    # Two port pairs, the device on the first; its reply to the second probe
    # leaves 15 ms late, when the tool is probing the other pair. The
    # firmware must still go to the device's own ports, and nothing to the
    # other pair.
    devsim_args=(--sim-device=loader --sim-late-reply=2:15)
    second_pair=1 ;;
  first_block_erase)
    # The loader erases its flash over the first block for 15 s: longer
    # than a block's limit, well within the start message's, which the
    # first block may take. The tool's own limits.
    devsim_args=(--sim-device=loader --sim-late-reply="B$first_block:15000")
    torvane_args=() ;;
  repeat_then_last_refused)
    # The ACK of block 2 comes again 4 ms later; the device would refuse
    # the last block, its NAK 60 ms after it. The repeat, taken for the last
    # block's answer or seen before the last block goes out, must never end
    # in "Complete!!!".
    devsim_args=(--sim-device=loader --sim-repeat-reply=B2:4 --sim-refuse-block=1 --sim-late-reply=B1:60)
    torvane_rc=1; torvane_last="ERROR!!!"; devsim_rc=1; verdicts=("incomplete") ;;
  busy_no_realtime)
    # A jackd without real-time scheduling on a machine whose cores are all
    # busy misses cycles, and an answer can be lost. That may end the run,
    # but only as a lost answer ends it (the no-answer line, or discovery's
    # ending for a probe that went unanswered) and with exit 1: never a
    # crash, a hang or a wrong verdict.
    devsim_args=(--sim-device=loader)
    own_server=1; own_server_mode=--no-realtime; busy=1; may_lose_answer=1 ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2 ;;
esac
# A server of the scenario's own, in the mode asked for (-R or
# --no-realtime), instead of the one the tests share.
if [[ -n "${TORVANE_E2E_SERVER_MODE:-}" ]]; then
  own_server=1; own_server_mode="$TORVANE_E2E_SERVER_MODE"
fi

# --- processes, all ended under the trap ---------------------------------------
devsim_pid=""
other_pid=""
torvane_pid=""
jackd_pid=""

stop_attempt() {
  stop_pid "$torvane_pid"; torvane_pid=""
  stop_pid "$devsim_pid"; devsim_pid=""
  stop_pid "$other_pid"; other_pid=""
  stop_spinners
  stop_pid "$jackd_pid"; jackd_pid=""
}
trap stop_attempt EXIT
trap 'exit 130' INT TERM

# Where a process that did not end is stuck: each thread's state and kernel
# wait channel, and its stacks when gdb is installed.
show_stuck() {  # pid name
  local pid="$1" name="$2" task
  echo "--- $name (pid $pid) did not end; its threads:"
  for task in /proc/"$pid"/task/*; do
    [[ -r "$task/stat" ]] || continue
    echo "  $(cat "$task/comm" 2>/dev/null) state $(awk '{print $3}' "$task/stat" 2>/dev/null) wchan $(cat "$task/wchan" 2>/dev/null)"
  done
  if command -v gdb >/dev/null; then
    timeout 60 gdb -p "$pid" -batch -ex "thread apply all bt" 2>&1 | grep -E '^(Thread|#)' | head -n 120
  fi
}

# Waits up to `seconds` for `pid` (a child of ours) to end; its status goes
# to `waited_rc`, 124 when it did not end in time (it is then shown and
# killed).
wait_bounded() {  # pid seconds name
  local pid="$1" seconds="$2" i
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    show_stuck "$pid" "$3" >>"$work/stuck.out" 2>&1
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null
    waited_rc=124
    return
  fi
  wait "$pid"
  waited_rc=$?
}

signal_name() { kill -l "$(( $1 - 128 ))" 2>/dev/null || echo "$(( $1 - 128 ))"; }

# --- one firmware for every attempt --------------------------------------------
rm -rf "$root"
mkdir -p "$root"
# A small firmware (147 blocks, unless the scenario asks for more) in a
# packed file that torvane reads with --image, so that debug builds above
# 2 MiB serve as well.
if ! "$bin/make-sample-firmware" "$root/fw.bin" "$firmware_bytes" >"$root/make.out" 2>&1; then
  cat "$root/make.out"; echo "FAIL ($scenario): make-sample-firmware failed"; exit 1
fi
head -c 4096 /dev/zero >"$root/tool"
if ! "$bin/torvane-pack" "$root/tool" "$root/fw.bin" -o "$root/packed" --name fw.bin >"$root/pack.out" 2>&1; then
  cat "$root/pack.out"; echo "FAIL ($scenario): torvane-pack failed"; exit 1
fi

# --- one attempt ---------------------------------------------------------------
# Sets `outcome` (pass, fail or late) and `reason`; for late, `evidence` is
# the server's log line that proves an answer was lost in a missed cycle.
# Every step below that can fail the attempt sets `reason` and returns 1.
outcome=""
reason=""
evidence=""
# What the run leaves to judge: torvane's exit status, its last status line
# and how long it took; the device's exit status ("" when it was killed or
# is absent); for a kill mid-transfer, whether it landed and on how many
# blocks.
rc=""
last=""
elapsed=0
drc=""
killed=0
blocks_at_kill=0

start_own_server() {
  local name="torvane-e2e-$scenario-$$"
  if ! start_jackd --time-limit 300 "$name" "$period_frames" "$work/jackd.log" "$own_server_mode" -S; then
    cat "$work/jackd.log"
    return 1
  fi
  export JACK_DEFAULT_SERVER="$name"
}

begin_attempt() {
  outcome=fail; reason=""; evidence=""
  rc=""; last=""; elapsed=0; drc=""; killed=0; blocks_at_kill=0
  : >"$work/torvane.out"
  : >"$work/devsim.out"
  : >"$work/list.out"
  : >"$work/other.out"
}

# The server of the scenario's own and the busy cores, where it asks for them.
start_services() {
  if [[ $own_server -eq 1 ]]; then
    start_own_server || { reason="jackd $own_server_mode did not start"; return 1; }
  fi
  if [[ $busy -eq 1 ]]; then start_spinners; fi
  return 0
}

# Until a torvane-devsim's log lists its ports (10 s at the most); fails when
# it ends first.
wait_for_ports() {  # pid log
  local _
  for _ in $(seq 200); do
    grep -q '^ports:' "$2" && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The device under a client name of this scenario's own, so that nothing
# else on the server is taken for it, then the second pair where there is
# one: ports made after the device's are listed after them. The device is
# started directly, not under `timeout`, so that its process id is its own
# (a kill mid-transfer must reach it); --timeout-s bounds it.
start_devices() {
  "$device_bin/torvane-devsim" --midi=jack --client="devsim-$scenario" --expect="$root/fw.bin" \
    --exit-after-complete --timeout-s=90 --sim-reply-delay-ms=0 "${devsim_args[@]}" >"$work/devsim.out" 2>&1 &
  devsim_pid=$!
  wait_for_ports "$devsim_pid" "$work/devsim.out" ||
    { reason="torvane-devsim did not make its ports"; return 1; }
  [[ $second_pair -eq 1 ]] || return 0
  "$device_bin/torvane-devsim" --midi=jack --client="devsim-$scenario-other" --sim-device=absent \
    --timeout-s=90 >"$work/other.out" 2>&1 &
  other_pid=$!
  wait_for_ports "$other_pid" "$work/other.out" ||
    { reason="the second torvane-devsim did not make its ports"; return 1; }
}

# `torvane list` ends by itself and shows the device's ports, first where a
# second pair follows them.
check_listing() {
  local lrc=0
  timeout 20 "$bin/torvane" list --midi=jack >"$work/list.out" 2>&1 || lrc=$?
  if [[ $lrc -ge 124 ]]; then
    reason="torvane list $( [[ $lrc -eq 124 ]] && echo 'did not end within 20 s' || echo "CRASHED: died of SIG$(signal_name "$lrc")")"
    return 1
  fi
  [[ $lrc -eq 0 ]] || { reason="torvane list exited $lrc"; return 1; }
  grep -q "devsim-$scenario.*:Sim " "$work/list.out" || { reason="the device's ports are not listed"; return 1; }
  [[ $second_pair -eq 1 ]] || return 0
  grep -q "^  0: devsim-$scenario:Sim " "$work/list.out" &&
    grep -q "^  1: devsim-$scenario-other:Sim " "$work/list.out" ||
    { reason="the device's ports are not the first pair, the other's the second"; return 1; }
}

# The device killed with SIGKILL once it has taken `kill_after_blocks`
# blocks: gone at once, its ports with it, as when the cable is pulled.
# Looked at only every 0.2 s: a busy loop here would slow the probes'
# answers past the 10 ms that discovery gives them on a loaded machine.
kill_device_mid_transfer() {
  local _
  for _ in $(seq 150); do
    sleep 0.2
    [[ $(grep -c '^<- block' "$work/devsim.out") -ge $kill_after_blocks ]] && break
    kill -0 "$torvane_pid" 2>/dev/null || break
  done
  if kill -0 "$devsim_pid" 2>/dev/null; then
    blocks_at_kill=$(grep -c '^<- block' "$work/devsim.out")
    kill -KILL "$devsim_pid" 2>/dev/null
    wait "$devsim_pid" 2>/dev/null
    killed=1
  else
    wait "$devsim_pid"
    drc=$?
  fi
  devsim_pid=""
}

# The last status line: the guidance line after a failure is not one, nor
# is the note of a JACK client whose close hung in libjack and was left
# behind (platform/jack/client_close.h); the run ended as it earned.
last_status_line() {
  grep -v '^$' "$work/torvane.out" |
    grep -v '^device\|^firmware\|^the device\|^What to do: \|^JACK: client ' | tail -n 1
}

# torvane's run, to its end or its time limit: sets `rc`, `elapsed` and
# `last`. In the attempt's folder, so that a core file lands there. Not
# under `timeout`: the process id is torvane's own, to look at it when it
# hangs.
run_tool() {
  local start
  start=$(date +%s)
  (cd "$work" && ulimit -c unlimited 2>/dev/null; exec "$bin/torvane" --midi=jack --image="$root/packed" "${torvane_args[@]}") \
    >"$work/torvane.out" 2>&1 &
  torvane_pid=$!
  if [[ $kill_after_blocks -gt 0 ]]; then kill_device_mid_transfer; fi
  wait_bounded "$torvane_pid" 60 torvane
  rc=$waited_rc
  torvane_pid=""
  elapsed=$(( $(date +%s) - start ))
  last="$(last_status_line)"
  grep -h '^JACK: client ' "$work/torvane.out" "$work/devsim.out" | sed 's/^/NOTE: /'
}

# The device: waited for when it should end by itself, stopped otherwise (a
# device left without a whole firmware waits for its time limit). Sets
# `drc`.
end_device() {
  [[ -n "$devsim_pid" ]] || return 0
  if [[ "$devsim_rc" != 0 || $rc -ne 0 ]]; then kill -TERM "$devsim_pid" 2>/dev/null; fi
  wait_bounded "$devsim_pid" 10 torvane-devsim
  drc=$waited_rc
  devsim_pid=""
}

# --- judging: first the endings that never pass and are never run again --------
tool_ended() {
  if [[ $rc -eq 124 ]]; then
    reason="torvane did not end within 60 s"
    cat "$work/stuck.out"
    return 1
  fi
  [[ $rc -ge 128 ]] || return 0
  reason="CRASHED: torvane died of SIG$(signal_name "$rc")"
  local core
  core="$(ls "$work"/core* 2>/dev/null | head -n 1)"
  if [[ -n "$core" ]] && command -v gdb >/dev/null; then
    echo "--- backtrace of torvane ($core)"
    timeout 60 gdb -batch -ex "thread apply all bt" "$bin/torvane" "$core" 2>&1 | tail -n 80
  fi
  return 1
}

no_sanitizer_report() {
  local found
  found="$(grep -h -m 1 -E "$sanitizer_pattern" "$work/torvane.out" "$work/devsim.out" "$work/list.out" "$work/other.out")"
  [[ -z "$found" ]] || { reason="sanitizer report: $found"; return 1; }
}

device_ended() {
  if [[ "$drc" == 124 ]]; then
    reason="torvane-devsim did not end within 10 s"
    cat "$work/stuck.out"
    return 1
  fi
  if [[ -n "$drc" && "$drc" -ge 128 ]]; then reason="CRASHED: torvane-devsim died of SIG$(signal_name "$drc")"; return 1; fi
  return 0
}

# A kill mid-transfer that did not land mid-transfer checked nothing.
kill_landed() {
  [[ $kill_after_blocks -gt 0 ]] || return 0
  [[ $killed -eq 1 ]] || { reason="torvane-devsim was gone before the kill"; return 1; }
  [[ $blocks_at_kill -lt $kill_after_blocks ]] || return 0
  reason="the device had $blocks_at_kill blocks when it was killed, not $kill_after_blocks: the run had ended before"
  lost_in_missed_cycle
  return 1
}

# The second pair's device, stopped now: it must have heard no start message
# and no block.
other_pair_untouched() {
  [[ -n "$other_pid" ]] || return 0
  kill -TERM "$other_pid" 2>/dev/null
  wait_bounded "$other_pid" 10 "the second torvane-devsim"
  other_pid=""
  local found
  found="$(grep -m 1 -E '^<- (start|block)' "$work/other.out")"
  [[ -z "$found" ]] || { reason="the other port pair was sent the firmware: $found"; return 1; }
}

device_took_what_was_sent() {
  local found
  found="$(grep -m 1 '^device error:' "$work/devsim.out")"
  if [[ -n "$found" ]]; then reason="the device rejected a message: $found"; return 1; fi
  found="$(grep -m 1 '^verdict: DIFFERS' "$work/devsim.out")"
  if [[ -n "$found" ]]; then reason="the device rebuilt another firmware: $found"; return 1; fi
  return 0
}

no_fault() {
  tool_ended && no_sanitizer_report && device_ended && kill_landed && other_pair_untouched &&
    device_took_what_was_sent
}

# --- then the ending the scenario asks for ---------------------------------------
# Sets `want_rc`, `want_last`, `want_drc` (a pattern; "" when the device is
# killed or absent) and `want_verdicts`: the scenario's, or what a lost
# answer leaves where the scenario allows one.
want_rc=""
want_last=""
want_drc=""
want_verdicts=()
expect_ending() {
  want_rc="$torvane_rc"; want_last="$torvane_last"; want_drc="$devsim_rc"; want_verdicts=("${verdicts[@]}")
  [[ $may_lose_answer -eq 1 && $rc -eq 1 ]] || return 0
  if [[ "$last" == "ERROR:: no answer from MIDI Device!!!" ]]; then
    # The lost answer may be the last block's: the device then holds the
    # whole firmware (exit 0, and the verdict check above saw no difference).
    want_rc=1; want_last="$last"; want_drc="0|1"; want_verdicts=()
  fi
  if [[ ! -s "$work/stuck.out" ]] && ! grep -q '^<- start' "$work/devsim.out" &&
     [[ "$last" == "Device Firmware Upgrade..." || "$last" == "ERROR:: NO found MIDI Device!!!" ]]; then
    # The lost answer may be a probe's: discovery then ends the way it ends
    # for a device that did not answer in its window (no output for the
    # device, or no device at all), and the device never saw a start.
    want_rc=1; want_last="$last"; want_drc="1"; want_verdicts=("incomplete")
  fi
}

# Prints how the run's ending differs from the one expected; nothing when it
# does not.
ending_miss() {
  if [[ $rc -ne $want_rc ]]; then
    echo "torvane exited $rc, expected $want_rc"
  elif [[ "$last" != "$want_last" ]]; then
    echo "last status line '$last', expected '$want_last'"
  elif [[ -n "$want_drc" && ! "$drc" =~ ^($want_drc)$ ]]; then
    echo "torvane-devsim exited $drc, expected $want_drc"
  else
    local verdict
    for verdict in "${want_verdicts[@]}"; do
      grep -q "$verdict" "$work/devsim.out" || { echo "the device's verdict lacks '$verdict'"; return; }
    done
  fi
}

# Prints what a scenario's own check found amiss; nothing when all is well.
scenario_miss() {
  case "$scenario" in
    no_device)
      # One "Finding" line per run; the ten passes run behind it. Each
      # pass probes the device's one output: ten probe pairs reached it.
      local passes probes
      passes=$(grep -c '^Finding MIDI device' "$work/torvane.out")
      probes=$(grep -c '^<- probe 2' "$work/devsim.out")
      [[ $passes -eq 1 && $probes -eq 10 ]] || echo "expected one run of ten passes, saw $passes and $probes second probes" ;;
    application_reenumerates)
      grep -q 'device restarts into its loader on new ports' "$work/devsim.out" || echo "no re-enumeration" ;;
    killed_mid_transfer)
      [[ $elapsed -lt 30 ]] || echo "took $elapsed s to give up" ;;
  esac
}

judge_ending() {
  expect_ending
  local miss
  miss="$(ending_miss)"
  [[ -n "$miss" ]] || miss="$(scenario_miss)"
  if [[ -z "$miss" ]]; then
    outcome=pass; reason="in ${elapsed} s"
    return
  fi
  reason="$miss"
  late_probe_explains "$miss" || lost_in_missed_cycle
}

# Explained, not retried: the loader's answer left the device too late for
# discovery's window, and the run took the device without an output (it
# stops after "Device Firmware Upgrade...") or with another output, where
# the start message is never heard (no answer, and the device saw no start
# message). Discovery confirms such an answer; this ending is its fault.
late_probe_explains() {  # miss
  [[ $rc -eq 1 ]] || return 1
  [[ "$last" == "Device Firmware Upgrade..." ]] ||
    { [[ "$last" == "ERROR:: no answer from MIDI Device!!!" ]] && ! grep -q '^<- start' "$work/devsim.out"; } ||
    return 1
  evidence="$(late_probe_evidence "$work/devsim.out")"
  [[ -n "$evidence" ]] || return 1
  reason="the loader's probe answer reached the tool after discovery's ${window_ms} ms window"
  reason+=" and discovery did not pair it with the device's own output ($1); torvane-devsim: $evidence"
}

# The other case a retry covers, on a server of the scenario's own only: the
# run ended as a lost answer ends it (exit 1, the no-answer line or
# discovery's ending) and the server's log names one of this run's clients
# as not finished with its cycle (an xrun). What a client misses in such a
# cycle is lost; ThreadSanitizer's clients miss cycles on a busy machine.
lost_in_missed_cycle() {
  [[ $own_server -eq 1 && $rc -eq 1 ]] || return 0
  case "$last" in
    "ERROR:: no answer from MIDI Device!!!" | "Device Firmware Upgrade..." | "ERROR:: NO found MIDI Device!!!") ;;
    *) return 0 ;;
  esac
  local line
  line="$(grep -m 1 -E "JackEngine::XRun: client = (torvane|devsim-$scenario)[^ ]* was not finished" "$work/jackd.log" 2>/dev/null)"
  if [[ -n "$line" ]]; then
    outcome=late; evidence="jackd: $line"
    reason="a client missed its cycle on the server and an answer was lost ($reason)"
  fi
}

# Start, run, judge.
run_attempt() {
  begin_attempt
  start_services || return
  if [[ $devsim -eq 1 ]]; then
    start_devices || return
    check_listing || return
  fi
  run_tool
  end_device
  no_fault || return
  judge_ending
}

show_attempt() {
  echo "--- torvane ($work/torvane.out)"; cat "$work/torvane.out" 2>/dev/null
  echo "--- torvane-devsim, last lines ($work/devsim.out)"; tail -n 25 "$work/devsim.out" 2>/dev/null
  if [[ $second_pair -eq 1 ]]; then
    echo "--- the second torvane-devsim ($work/other.out)"; tail -n 25 "$work/other.out" 2>/dev/null
  fi
}

for ((attempt = 1; attempt <= max_attempts; attempt++)); do
  work="$root/attempt-$attempt"
  mkdir -p "$work"
  export JACK_DEFAULT_SERVER="$TORVANE_JACK_SERVER"
  run_attempt
  stop_attempt
  case "$outcome" in
    pass)
      echo "PASS ($scenario) $reason$([[ $attempt -gt 1 ]] && echo ", attempt $attempt")"
      grep '^verdict' "$work/devsim.out" 2>/dev/null
      exit 0 ;;
    late)
      if [[ $attempt -lt $max_attempts ]]; then
        echo "RETRIED: $scenario attempt $attempt: $reason; log: $evidence"
        continue
      fi
      show_attempt
      echo "FAIL ($scenario): $reason in every one of $max_attempts attempts; log: $evidence"
      exit 1 ;;
    *)
      show_attempt
      echo "FAIL ($scenario): $reason"
      exit 1 ;;
  esac
done
