# Sourced by the test scripts that run programs on the JACK server CTest
# started for them (TORVANE_JACK_SERVER; see service.sh).
#
#   use_test_jack_server   exits 77 (skipped) without that server; otherwise
#                          makes it the server every JACK client here opens
#   stop_pid PID [SIGNAL]  asks the process to end (SIGNAL, TERM unless
#                          given), gives it 5 s, then kills it (KILL); reaps
#                          it when it is the script's child
#   stop_pids PID...       stop_pid for each, with TERM

use_test_jack_server() {
  if [[ -z "${TORVANE_JACK_SERVER:-}" ]]; then
    echo "no JACK server of the tests' own (TORVANE_JACK_SERVER): skipped"
    exit 77
  fi
  export JACK_DEFAULT_SERVER="$TORVANE_JACK_SERVER"
}

stop_pid() {
  local pid="$1" sig="${2:-TERM}"
  [[ -n "$pid" ]] || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_pids() {
  local pid
  for pid in "$@"; do stop_pid "$pid"; done
}
