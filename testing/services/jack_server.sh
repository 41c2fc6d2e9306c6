# Sourced by the test scripts that run programs on the JACK server CTest
# started for them (TORVANE_JACK_SERVER; see service.sh), and by those that
# start a server of their own; the one place where tests start jackd.
#
#   use_test_jack_server   exits 77 (skipped) without that server; otherwise
#                          makes it the server every JACK client here opens
#   start_jackd [--time-limit S] NAME PERIOD LOG [OPTION...]
#                          starts `jackd OPTION... -n NAME -d dummy -r 48000
#                          -p PERIOD` in the background (under `timeout S`
#                          when asked), its output to LOG, and waits up to
#                          15 s for it to take clients; its process id goes
#                          to `jackd_pid`, also when it did not start.
#                          Status 1 when it did not start.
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

start_jackd() {
  local limit=()
  if [[ "$1" == --time-limit ]]; then
    limit=(timeout "$2")
    shift 2
  fi
  local name="$1" period="$2" log_file="$3"
  shift 3
  JACK_NO_AUDIO_RESERVATION=1 "${limit[@]}" jackd "$@" -n "$name" -d dummy -r 48000 -p "$period" \
    </dev/null >"$log_file" 2>&1 &
  jackd_pid=$!
  timeout 20 jack_wait -s "$name" -w -t 15 >/dev/null 2>&1 && kill -0 "$jackd_pid" 2>/dev/null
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
