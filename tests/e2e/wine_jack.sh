#!/usr/bin/env bash
# The Windows tools as users run them: Torvane.exe (the dialog, driven by
# tests/gui/dialog_driver) and torvane.exe (the console tool), each packed and
# reading the image from its own executable, over Wine's real WinMM to
# torvane-devsim on the JACK server that CTest started
# (TORVANE_JACK_SERVER); torvane.exe's station upgrades two devices that are
# there when it starts (Wine lists the ports once, at start). Wine's MIDI driver reaches JACK through
# with-jack-seq. One scenario per call; exits 77 (skipped) without a server.
#
#   wine_jack.sh SCENARIO WORK_DIR
#
# CMake sets the rest in the environment: TORVANE_NATIVE_BIN (a native
# release build's bin folder: torvane-devsim, with-jack-seq, torvane-pack,
# jack-midi-flood), TORVANE_WINE_RUN, TORVANE_WITH_DISPLAY,
# TORVANE_DIALOG_DRIVER, TORVANE_PACKED_GUI (Torvane.exe packed with
# TORVANE_PAYLOAD), TORVANE_CONSOLE (torvane.exe as built),
# TORVANE_REOPEN_CHECK, TORVANE_ARTIFACTS, TORVANE_SIGNED_DIR (the signed
# tools of tests/windows/sign_fixture.sh, for the *_signed scenarios).
#
# Every process runs under `timeout` or with a time limit of its own.
set -euo pipefail

# A loader's probe answer that comes after the 10 ms after its probe is
# paired by discovery asking the outputs again. A run that ends after "Device
# Firmware Upgrade..." with nothing sent, when the device's log shows such a
# late answer, fails with that line as its explanation (testing/services/late_probe.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/late_probe.sh"

scenario="$1"
work="$2/$scenario"
# A command that ends the script through `set -e` says which one it was.
trap 'err_rc=$?; [[ $- == *e* ]] && echo "FAIL ($scenario): line $LINENO: $BASH_COMMAND exited $err_rc"' ERR

source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/jack_server.sh"
use_test_jack_server
export WINEDEBUG="${WINEDEBUG:--all}"

native="$TORVANE_NATIVE_BIN"
for tool in torvane-devsim with-jack-seq torvane-pack jack-midi-flood; do
  if [[ ! -x "$native/$tool" ]]; then
    echo "FAIL ($scenario): $native/$tool is missing: build the native release tools first" \
         "(./run build linux-release, or ./run test, which does)"
    exit 1
  fi
done

rm -rf "$work"
mkdir -p "$work"
pids=()
cleanup() { stop_pids "${pids[@]}"; }
trap cleanup EXIT

payload="$TORVANE_PAYLOAD"
gui_program="$TORVANE_PACKED_GUI"
console_program=""  # packed here from TORVANE_CONSOLE
case "$scenario" in
  gui_signed)
    gui_program="$TORVANE_SIGNED_DIR/Torvane.exe" ;;
  gui_changed_after_signing)
    gui_program="$TORVANE_SIGNED_DIR/Torvane-tampered.exe" ;;
  console_signed)
    console_program="$TORVANE_SIGNED_DIR/torvane.exe"
    payload="$TORVANE_SIGNED_DIR/sample-1003.bin" ;;
  console_changed_after_signing)
    console_program="$TORVANE_SIGNED_DIR/torvane-tampered.exe"
    payload="$TORVANE_SIGNED_DIR/sample-1003.bin" ;;
esac
payload_name="$(basename "$payload")"
payload_bytes=$(stat -c %s "$payload")
# 7-bit packing adds a byte to every 7; blocks carry 32 packed bytes.
packed_bytes=$((payload_bytes + (payload_bytes + 6) / 7))
blocks=$(((packed_bytes + 31) / 32))

# Scenario table: how the device behaves, what the tool ends with, and what
# the device's verdict must hold ("" for its exit status: it is stopped).
kind=gui
devsim_args=(--sim-device=loader)
driver_scenario=complete
accepted=0
flood=0
console_rc=0
last_line="Complete!!!"
guidance=""  # the console tool's line after its status lines, when it fails
devsim_rc=0
verdicts=("^verdict: equals .*/$payload_name (")
# A signed tool changed after signing stops before discovery: these lines
# alone, and the device receives nothing at all.
mismatch="ERROR:: the firmware does not match the tool's signature"
stopped_early=0
case "$scenario" in
  gui_loader|gui_signed) ;;
  gui_application)
    # Keeps its ports across the switch: Wine lists ports once, at start.
    devsim_args=(--sim-device=application) ;;
  gui_refused)
    devsim_args=(--sim-device=loader --sim-refuse-block=$((blocks - 3)):4)
    driver_scenario=refused-block; accepted=3; last_line="ERROR!!!"
    devsim_rc=1; verdicts=("refusals sent 4" "accepted 3 of $blocks" "incomplete") ;;
  gui_silent)
    devsim_args=(--sim-device=loader --sim-silent-after=5)
    driver_scenario=no-answer; accepted=5; last_line="ERROR:: no answer from MIDI Device!!!"
    devsim_rc=1; verdicts=("accepted 5 of $blocks" "incomplete") ;;
  gui_changed_after_signing)
    driver_scenario=bad-signature; last_line="$mismatch"; stopped_early=1
    devsim_rc=1; verdicts=("^verdict: blocks received 0, accepted 0 of 0, refusals sent 0$" "incomplete") ;;
  console_complete|console_signed)
    kind=console ;;
  console_changed_after_signing)
    kind=console; console_rc=1; last_line="$mismatch"; stopped_early=1
    devsim_rc=1; verdicts=("^verdict: blocks received 0, accepted 0 of 0, refusals sent 0$" "incomplete") ;;
  console_refused)
    kind=console
    devsim_args=(--sim-device=loader --sim-refuse-block=$((blocks - 3)):4)
    console_rc=1; last_line="ERROR!!!"
    guidance="What to do: the device refused block 4 of $blocks; start again; if it repeats, this firmware may not be meant for this device"
    devsim_rc=1; verdicts=("refusals sent 4" "accepted 3 of $blocks" "incomplete") ;;
  console_station)
    # Two loaders, each upgraded once by one station that then ends.
    kind=station ;;
  console_chatter)
    # Another device on the machine never stops sending: discovery opens
    # and closes its input on every pass while its data keeps coming.
    kind=console; flood=1 ;;
  winmm_reopen)
    kind=reopen; flood=1 ;;
  *)
    echo "unknown scenario $scenario" >&2
    exit 2 ;;
esac

fail() {
  echo "FAIL ($scenario): $*"
  local f
  for f in list.out tool.out tool.err; do
    [[ -s "$work/$f" ]] && { echo "--- $f"; grep -v '^ALSA lib' "$work/$f" | tail -n 40; }
  done
  for f in "$work"/devsim*.out; do
    [[ -s "$f" ]] && { echo "--- $(basename "$f" .out) (last lines)"; tail -n 25 "$f"; }
  done
  local jack_log="${TORVANE_JACK_LOG:-${TORVANE_TEST_SERVICE_DIR:-}/jackd.log}"
  [[ -s "$jack_log" ]] && { echo "--- jackd (last lines)"; tail -n 25 "$jack_log"; }
  exit 1
}

# Waits (up to 30 s) for a process that prints "ports:" once its ports exist.
wait_for_ports() {
  local pid="$1" log="$2"
  for _ in $(seq 600); do
    grep -q '^ports:' "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || fail "$(basename "$log" .out) ended early: $(cat "$log")"
    sleep 0.05
  done
  fail "$(basename "$log" .out) did not open its ports"
}

# A Wine program that dies with a MIDI port open (Torvane.exe leaves the
# transfer's input open, and Wine 8 crashes on the way out) leaves its
# sequencer's JACK client behind; a synchronous jackd stalls for seconds
# until it has dropped it. Start, and end, on a server without one.
wait_for_wine_clients_gone() {
  local _
  for _ in $(seq 60); do
    # Not `jack_lsp | grep -q`: under pipefail, a jack_lsp cut off by grep's
    # early exit (SIGPIPE) would read as "no client left".
    grep -q '^WINE midi driver:' <(timeout 10 jack_lsp 2>/dev/null) || return 0
    sleep 0.5
  done
  echo "note: a Wine program's JACK client was still on the server after 30 s"
}
if command -v jack_lsp >/dev/null; then
  wait_for_wine_clients_gone
  trap 'cleanup; wait_for_wine_clients_gone' EXIT
fi

# Wine reads the port list once, when a program starts: every device is up
# before the tool starts. Short client names: Wine shows a port as "client -
# port" only while that fits in 31 characters, else by its port name alone.
flood_client="wf$$"
device_client="wd$$"
if [[ $flood -eq 1 ]]; then
  "$native/jack-midi-flood" --client "$flood_client" --timeout-s 150 >"$work/flood.out" 2>&1 &
  pids+=($!)
  wait_for_ports "${pids[-1]}" "$work/flood.out"
fi
devsim_pid=""
station_devices=()  # client names of the station's devices
if [[ "$kind" == station ]]; then
  for client in "wa$$" "wb$$"; do
    "$native/torvane-devsim" --midi=jack --client="$client" --expect="$payload" \
      --exit-after-complete --timeout-s=150 --sim-reply-delay-ms=0 "${devsim_args[@]}" \
      >"$work/devsim-$client.out" 2>&1 &
    pids+=($!)
    wait_for_ports "${pids[-1]}" "$work/devsim-$client.out"
    station_devices+=("$client:${pids[-1]}")
  done
elif [[ "$kind" != reopen ]]; then
  # Started directly, not under `timeout`, so that its process id is the
  # device's own; --timeout-s bounds it.
  "$native/torvane-devsim" --midi=jack --client="$device_client" --expect="$payload" \
    --exit-after-complete --timeout-s=150 --sim-reply-delay-ms=0 "${devsim_args[@]}" >"$work/devsim.out" 2>&1 &
  devsim_pid=$!
  pids+=("$devsim_pid")
  wait_for_ports "$devsim_pid" "$work/devsim.out"
fi

wine_path() { echo "Z:${1//\//\\}"; }


# The device answered the second probe, yet the run stopped right after
# "Device Firmware Upgrade..." and nothing reached the device: the ending a
# late answer had before discovery paired it. With the device's proof of the
# late answer (testing/services/late_probe.sh) the scenario fails with it as the reason.
late_probe_answer() {
  local last="$1" explanation
  [[ "$last" == "Device Firmware Upgrade..." && "$last_line" != "$last" && $rc -eq 1 ]] || return 0
  grep -q '^<- start' "$work/devsim.out" && return 0
  explanation="$(late_probe_failure "$work/devsim.out")"
  [[ -z "$explanation" ]] || fail "the run took the device without an output: $explanation"
}

# torvane.exe packed here from the build's, which must leave the image's
# 2 MiB offset free; or the one packed and signed by the fixture.
pack_console_tool() {
  size=$(stat -c %s "$TORVANE_CONSOLE")
  [[ $size -lt 2097152 ]] || fail "torvane.exe is $size bytes, not below 2 MiB"
  if [[ -n "$console_program" ]]; then
    cp "$console_program" "$work/torvane.exe"
  else
    "$native/torvane-pack" "$TORVANE_CONSOLE" "$payload" -o "$work/torvane.exe" >/dev/null
  fi
}

# run_console_tool [ARG...]: torvane.exe ARG... under Wine, its output in
# tool.out and tool.err, its exit status in rc.
# Wine's exit status is that of its Unix process, which Wine 8's ALSA
# MIDI driver crashes on the way out (SIGSEGV, 139) once it has listed
# any port; cmd /c hands on the Windows exit code of the program instead.
# Wine's cmd now and then fails to start a program that is there: it
# prints "Can't recognize '...' as an internal or external command" on
# stderr, sets 9009 and starts nothing (seen under Wine 8, also from a
# Windows test program's own cmd /c). Only that ending, with nothing on
# stdout and the message in cmd's stderr, is run once more, and said so.
run_console_tool() {
  local attempt not_started
  for attempt in 1 2; do
    set +e
    timeout 120 "$native/with-jack-seq" "$TORVANE_WINE_RUN" cmd /c "$(wine_path "$work/torvane.exe")" \
      "$@" >"$work/tool.out" 2>"$work/tool.err"
    rc=$?
    set -e
    not_started="$(grep -m 1 "^Can't recognize '" "$work/tool.err" || true)"
    [[ $attempt -eq 1 && ! -s "$work/tool.out" && -n "$not_started" ]] || break
    echo "RETRIED: $scenario attempt 1: Wine's cmd did not start torvane.exe (exit status $rc); log: $not_started"
  done
}

start=$(date +%s)
case "$kind" in
  gui)
    # The dialog driver and the dialog it starts share the preload and the
    # GUI tests' Wine prefix (TORVANE_WINEPREFIX, set by CMake).
    set +e
    timeout 240 "$native/with-jack-seq" "$TORVANE_WITH_DISPLAY" "$TORVANE_ARTIFACTS" "$TORVANE_WINE_RUN" \
      "$TORVANE_DIALOG_DRIVER" "$driver_scenario" --program "$(wine_path "$gui_program")" \
      --payload-name "$payload_name" --payload-bytes "$payload_bytes" --accepted-blocks "$accepted" \
      --screenshot "$(wine_path "$TORVANE_ARTIFACTS/Torvane-wine-${scenario#gui_}.bmp")" >"$work/tool.out" 2>&1
    rc=$?
    set -e
    grep -v '^ALSA lib' "$work/tool.out" | sed 's/\r$//'
    last="$(sed -n 's/\r$//; s/^  | //p' "$work/tool.out" | tail -n 1)"
    late_probe_answer "$last"
    [[ $rc -ne 124 ]] || fail "the dialog driver did not end within 240 s"
    # The driver checks every status line, the progress bar and Start, and
    # that Exit ended Torvane.exe with exit code 0.
    [[ $rc -eq 0 ]] || fail "the dialog driver exited $rc"
    grep -q "^$driver_scenario: passed" "$work/tool.out" || fail "the dialog driver did not pass"
    [[ "$last" == "$last_line" ]] || fail "last status line '$last', expected '$last_line'"
    ;;
  console)
    pack_console_tool
    if [[ $flood -eq 1 ]]; then
      timeout 120 "$native/with-jack-seq" "$TORVANE_WINE_RUN" cmd /c "$(wine_path "$work/torvane.exe")" list \
        >"$work/list.out" 2>&1 || fail "torvane.exe list failed"
      sed -i 's/\r$//' "$work/list.out"
      grep -q "^  [0-9]*: $flood_client - out\$" "$work/list.out" || fail "the other device's port is not listed"
      grep -q "^  [0-9]*: $device_client - Sim Device In\$" "$work/list.out" || fail "the device's input is not listed"
      grep -q "^  [0-9]*: $device_client[-0-9]* - Sim Device Out\$" "$work/list.out" ||
        fail "the device's output is not listed"
    fi
    run_console_tool
    sed -i 's/\r$//' "$work/tool.out"
    cat "$work/tool.out"
    # Not even "Ready...": Wine did not start the program, or it died at once.
    grep -q . "$work/tool.out" || fail "torvane.exe printed nothing (exit status $rc)"
    last="$(grep -v '^$' "$work/tool.out" | grep -v '^What to do: ' | tail -n 1)"
    late_probe_answer "$last"
    [[ $rc -ne 124 ]] || fail "torvane.exe did not end within 120 s"
    [[ $rc -eq $console_rc ]] || fail "torvane.exe exited $rc, expected $console_rc"
    if [[ $stopped_early -eq 1 ]]; then
      expected="$(printf '%s\n' "Ready..." "$last_line")"
    else
      expected="$(printf '%s\n' "Ready..." "Finding MIDI device..." "Device Firmware Upgrade..." "$payload_name" \
        "Loading firmware data $payload_bytes Bytes" "Sending data..." "$last_line" ${guidance:+"$guidance"})"
    fi
    [[ "$(cat "$work/tool.out")" == "$expected" ]] || fail "status lines differ; expected:
$expected"
    ;;
  station)
    # The image is the packed program's own; both devices are taken in the
    # station's first search, each upgraded on its own two ports.
    pack_console_tool
    run_console_tool station --units 2
    sed -i 's/\r$//' "$work/tool.out"
    cat "$work/tool.out"
    [[ $rc -ne 124 ]] || fail "torvane.exe station did not end within 120 s"
    [[ $rc -eq 0 ]] || fail "torvane.exe station exited $rc, expected 0"
    [[ "$(grep '^Units: ' "$work/tool.out" | tail -n 1)" == "Units: 2 completed, 0 failed, 0 in progress" ]] ||
      fail "the station did not count two completed units"
    for device in "${station_devices[@]}"; do
      client="${device%%:*}"
      grep -q "^\[$client - Sim Device In / $client[-0-9]* - Sim Device Out\] Complete!!!\$" "$work/tool.out" ||
        fail "no Complete!!! on $client's ports"
      grep -qE "^$client - Sim Device In / $client[-0-9]* - Sim Device Out +complete +$payload_bytes +$blocks " \
        "$work/tool.out" || fail "the table has no complete row for $client"
    done
    for device in "${station_devices[@]}"; do
      client="${device%%:*}"
      set +e
      wait "${device##*:}"
      drc=$?
      set -e
      [[ $drc -eq 0 ]] || fail "torvane-devsim $client exited $drc, expected 0"
      grep -q "${verdicts[0]}" "$work/devsim-$client.out" || fail "$client does not hold the firmware"
      grep -q '^device error:' "$work/devsim-$client.out" && fail "$client rejected a message"
      grep -c '^<- start' "$work/devsim-$client.out" | grep -qx 1 || fail "$client was not started exactly once"
    done
    echo "PASS ($scenario) in $(( $(date +%s) - start )) s"
    exit 0
    ;;
  reopen)
    set +e
    timeout 180 "$native/with-jack-seq" "$TORVANE_WINE_RUN" cmd /c "$(wine_path "$TORVANE_REOPEN_CHECK")" \
      "$flood_client" 40 >"$work/tool.out" 2>"$work/tool.err"
    rc=$?
    set -e
    sed -i 's/\r$//' "$work/tool.out"
    cat "$work/tool.out"
    [[ $rc -eq 0 ]] || fail "winmm_reopen_check exited $rc"
    grep -qx 'PASS' "$work/tool.out" || fail "winmm_reopen_check did not pass"
    echo "PASS ($scenario) in $(( $(date +%s) - start )) s"
    exit 0
    ;;
esac
elapsed=$(( $(date +%s) - start ))

if [[ $devsim_rc -ne 0 ]]; then
  # A device left without a whole firmware waits for its time limit; stop it.
  kill -TERM "$devsim_pid" 2>/dev/null || true
fi
set +e
wait "$devsim_pid"
drc=$?
set -e
[[ $drc -eq $devsim_rc ]] || fail "torvane-devsim exited $drc, expected $devsim_rc"
for verdict in "${verdicts[@]}"; do
  grep -q "$verdict" "$work/devsim.out" || fail "the device's verdict lacks '$verdict'"
done
if [[ $stopped_early -eq 1 ]] && grep -q '^<- ' "$work/devsim.out"; then
  fail "the device received messages from a tool changed after signing: $(grep -m 3 '^<- ' "$work/devsim.out")"
fi
if [[ "$scenario" == gui_application ]]; then
  # The application answered the first probe and switched; its loader,
  # on the same ports, answered a second probe of a later pass.
  first_reply=$(grep -n '^-> probe 1 reply' "$work/devsim.out" | head -n 1 | cut -d: -f1)
  loader_reply=$(grep -n '^-> probe 2 reply' "$work/devsim.out" | head -n 1 | cut -d: -f1)
  [[ -n "$first_reply" && -n "$loader_reply" && $first_reply -lt $loader_reply ]] ||
    fail "the device did not answer as its application first and then as its loader"
  ! grep -q 'new ports' "$work/devsim.out" || fail "the device changed its ports"
fi
echo "PASS ($scenario) in ${elapsed} s"
grep '^verdict' "$work/devsim.out" || true
