# Sourced by the end-to-end scripts: the device's own proof that a loader's
# probe answer came after discovery's 10 ms window. torvane-devsim prints each
# probe answer as "-> probe 2 reply (after X ms)", X from the probe's arrival
# to the answer leaving; over JACK the answer reaches the tool two periods
# (TORVANE_JACK_PERIOD frames at 48 kHz) plus X after the tool sent the probe.
# Prints the latest such line, or nothing when every answer was in time.
late_probe_evidence() {  # DEVSIM_LOG
  awk -v period="${TORVANE_JACK_PERIOD:-128}" -v rate=48000 -v window=10 '
    /^-> probe 2 reply \(after [0-9.]+ ms\)/ {
      split($0, word, " ")
      if (word[6] + 2 * period * 1000 / rate > window) line = $0
    }
    END { if (line != "") print line }
  ' "$1" 2>/dev/null
}

# Runs the calling script again as one attempt (TORVANE_E2E_ATTEMPT set) up
# to three times while an attempt ends with exit 3, the late-answer ending
# that the attempt itself has proven from the device's log; each retry says
# so on a RETRIED line that ./run counts. Returns only inside an attempt.
run_attempts() {  # SCRIPT ARGS...
  [[ -n "${TORVANE_E2E_ATTEMPT:-}" ]] && return 0
  local attempt rc
  for attempt in 1 2 3; do
    set +e
    TORVANE_E2E_ATTEMPT=$attempt "$@"
    rc=$?
    set -e
    [[ $rc -eq 3 ]] || exit "$rc"
    [[ $attempt -lt 3 ]] && echo "RETRIED: attempt $attempt: the device's log shows its probe answer came too late for discovery (line above)"
  done
  echo "FAIL: the probe answers came too late in every attempt"
  exit 1
}
