#!/usr/bin/env bash
# The servers some tests need, started and stopped by CTest itself as fixture
# set-up and clean-up tests (see cmake/TorvaneTesting.cmake):
#
#   service.sh jackd start STATE_DIR SERVER PERIOD realtime|no-realtime
#   service.sh jackd stop  STATE_DIR
#   service.sh xvfb  start STATE_DIR
#   service.sh xvfb  stop  STATE_DIR
#   service.sh wine  stop  PREFIX...
#
# A server runs detached from this script (CTest waits only for the script)
# and is stopped by the process id written to STATE_DIR. Should the CTest
# run that started it end without its clean-up (killed, interrupted), a small
# watchdog stops the server once that CTest process is gone, so no server
# outlives its run.
#
# jackd: the dummy driver (no sound hardware), synchronous (-S: a client late
# on a busy machine delays messages instead of losing them), 48 kHz, PERIOD
# frames. "realtime" asks for -R, as musicians run it: a jackd without
# real-time scheduling cannot keep its cycle on a busy machine, and a client
# that misses its cycle loses what arrived in it. Where the system refuses
# real-time scheduling the server runs without it, and a line starting
# "WARNING:" says so (./run repeats it in its summary). TORVANE_JACK_LOG,
# when set, names the server's log file (./run stress keeps it).
#
# Xvfb: a free display, which it tells through -displayfd; written to
# STATE_DIR/xvfb.display for the tests (tests/gui/with_display.sh reads it).
set -uo pipefail

service="${1:?service}"
action="${2:?action}"
shift 2

source "$(dirname "${BASH_SOURCE[0]}")/jack_server.sh"
source "$(dirname "${BASH_SOURCE[0]}")/wineserver_path.sh"

log() { printf '%s\n' "$*"; }
die() { printf 'service %s %s: %s\n' "$service" "$action" "$*"; exit 1; }

# True when PID is alive and its program is NAME: a process id read from a
# file is only ever signalled after this check, so that a reused id is left
# alone.
is_process() {  # pid name
  [[ -n "$1" && -r "/proc/$1/comm" ]] && [[ "$(cat "/proc/$1/comm" 2>/dev/null)" == "$2"* ]]
}

# Ends the process whose id STATE_DIR/NAME.pid holds, if it is still that
# program: TERM, then KILL after 10 s.
stop_recorded() {  # state_dir name program
  local pid_file="$1/$2.pid" pid i
  [[ -f "$pid_file" ]] || return 0
  pid="$(cat "$pid_file")"
  if is_process "$pid" "$3"; then
    kill -TERM "$pid" 2>/dev/null
    for ((i = 0; i < 100; i++)); do
      is_process "$pid" "$3" || break
      sleep 0.1
    done
    if is_process "$pid" "$3"; then
      log "$3 (pid $pid) did not end on TERM: killed"
      kill -KILL "$pid" 2>/dev/null
    fi
  fi
  rm -f "$pid_file"
  local watchdog_file="$1/$2.watchdog"
  if [[ -f "$watchdog_file" ]]; then
    pid="$(cat "$watchdog_file")"
    is_process "$pid" bash && kill -KILL "$pid" 2>/dev/null  # it ignores TERM
    rm -f "$watchdog_file"
  fi
}

# Stops PID once the CTest process that runs this set-up is gone. It lives
# in CTest's process group, so it ignores the signals that end that group
# (Ctrl-C, a kill of the group), which would otherwise end it with CTest and
# leave the server, in a group of its own, running; stop_recorded kills it.
start_watchdog() {  # state_dir name pid
  local owner=$PPID
  nohup bash -c 'trap "" TERM INT HUP
                 while kill -0 "$1" 2>/dev/null && kill -0 "$2" 2>/dev/null; do sleep 1; done
                 kill -TERM "$2" 2>/dev/null' watchdog "$owner" "$3" </dev/null >/dev/null 2>&1 &
  echo $! >"$1/$2.watchdog"
}

jackd_start() {
  local state="$1" server="$2" period="$3" want="$4"
  command -v jackd >/dev/null || die "jackd is not installed"
  mkdir -p "$state"
  # A server of this build folder's name left by an earlier run whose CTest
  # is gone (its watchdog ends it within a second or two) is stopped here;
  # one that another CTest in this build folder is using is not touched.
  stop_recorded "$state" jackd jackd
  if grep -q '^running' <(timeout 10 jack_wait -s "$server" -c 2>/dev/null); then
    die "a JACK server named '$server' is already running (another test run in this build folder?)"
  fi
  export JACK_NO_AUDIO_RESERVATION=1
  local log_file="${TORVANE_JACK_LOG:-$state/jackd.log}" modes=(-R --no-realtime) mode pid=""
  [[ "$want" == no-realtime ]] && modes=(--no-realtime)
  mkdir -p "$(dirname "$log_file")"
  for mode in "${modes[@]}"; do
    if start_jackd "$server" "$period" "$log_file" "$mode" -S; then
      pid="$jackd_pid"
      break
    fi
    pid="$jackd_pid"
    log "jackd $mode did not start:"
    cat "$log_file"
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    pid=""
  done
  [[ -n "$pid" ]] || die "jackd did not start"
  echo "$pid" >"$state/jackd.pid"
  start_watchdog "$state" jackd "$pid"
  local kind=real-time
  if [[ "$want" == no-realtime ]]; then
    kind="without real-time scheduling, as asked"
  elif ! grep -qE 'FF|RR' <(ps -L -o cls= -p "$pid" 2>/dev/null); then
    # jackd -R carries on without real-time scheduling when the system
    # refuses it; the scheduling class of its threads tells.
    kind="NOT real-time"
    log "WARNING: jackd runs WITHOUT real-time scheduling (started as: jackd $mode): JACK tests may lose messages on a busy machine"
  fi
  log "jackd '$server' (pid $pid, $kind, $period frames at 48 kHz), log $log_file"
}

xvfb_start() {
  local state="$1" display="" i
  command -v Xvfb >/dev/null || die "Xvfb is not installed"
  mkdir -p "$state"
  stop_recorded "$state" xvfb Xvfb
  rm -f "$state/xvfb.display" "$state/xvfb.displayfd"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$state/xvfb.displayfd" </dev/null >"$state/xvfb.log" 2>&1 &
  local pid=$!
  for ((i = 0; i < 100; i++)); do
    display="$(cat "$state/xvfb.displayfd" 2>/dev/null)"
    [[ -n "$display" ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$state/xvfb.log"; die "Xvfb did not start"; }
    sleep 0.1
  done
  [[ -n "$display" ]] || { cat "$state/xvfb.log"; kill "$pid" 2>/dev/null; die "Xvfb did not report a display"; }
  echo "$pid" >"$state/xvfb.pid"
  start_watchdog "$state" xvfb "$pid"
  echo ":${display//[^0-9]/}" >"$state/xvfb.display"
  log "Xvfb on :${display//[^0-9]/} (pid $pid)"
}

wine_stop() {
  local ws prefix
  ws="$(wineserver_path)" || { log "no wineserver installed: nothing to stop"; return 0; }
  for prefix in "$@"; do
    [[ -d "$prefix" ]] || continue
    # Ends this prefix's server and any program left in it, nothing else.
    WINEPREFIX="$prefix" "$ws" -k >/dev/null 2>&1
    log "wineserver of $prefix stopped"
  done
}

case "$service:$action" in
  jackd:start) jackd_start "$@" ;;
  jackd:stop) stop_recorded "${1:?state dir}" jackd jackd; log "jackd stopped" ;;
  xvfb:start) xvfb_start "$@" ;;
  xvfb:stop) stop_recorded "${1:?state dir}" xvfb Xvfb; rm -f "$1/xvfb.display" "$1/xvfb.displayfd"; log "Xvfb stopped" ;;
  wine:stop) wine_stop "$@" ;;
  *) die "unknown service or action" ;;
esac
