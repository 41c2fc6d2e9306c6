# Sourced by the test scripts that run programs on the JACK server CTest
# started for them (TORVANE_JACK_SERVER; see service.sh).
#
#   use_test_jack_server   exits 77 (skipped) without that server; otherwise
#                          makes it the server every JACK client here opens
#   stop_pids PID...       asks each process to end (TERM), gives it 5 s,
#                          then kills it (KILL); reaps the script's children

use_test_jack_server() {
  if [[ -z "${TORVANE_JACK_SERVER:-}" ]]; then
    echo "no JACK server of the tests' own (TORVANE_JACK_SERVER): skipped"
    exit 77
  fi
  export JACK_DEFAULT_SERVER="$TORVANE_JACK_SERVER"
}

stop_pids() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
