# Sourced by the end-to-end scripts: the device's own log line showing that a
# loader's probe answer came after discovery's 10 ms window, to explain a
# failure. torvane-devsim prints each probe answer as "-> probe 2 reply
# (after X ms)", X from the probe's arrival to the answer leaving; over JACK
# the answer reaches the tool two periods (TORVANE_JACK_PERIOD frames at
# 48 kHz) plus X after the tool sent the probe. Discovery pairs such a late
# answer by asking the outputs again, so a run that nevertheless took the
# device without an output, or sent its start message elsewhere, is a fault
# of discovery: it fails, never runs again, and names this line.

# Prints the slowest such answer's line, or nothing when every answer was in
# time.
late_probe_evidence() {  # DEVSIM_LOG
  awk -v period="${TORVANE_JACK_PERIOD:-128}" -v rate=48000 -v window=10 '
    match($0, /^-> probe 2 reply \(after [0-9]+(\.[0-9]+)? ms\)/) {
      split($0, word, " ")
      ms = word[6] + 0
      if (ms + 2 * period * 1000 / rate > window && ms > worst) { worst = ms; line = $0 }
    }
    END { if (line != "") print line }
  ' "$1" 2>/dev/null
}

# The explanation of a run that took the device without an output or sent
# its start message where the device is not, when the device's log shows a
# late probe answer; prints nothing otherwise.
late_probe_failure() {  # DEVSIM_LOG
  local evidence
  evidence="$(late_probe_evidence "$1")"
  [[ -n "$evidence" ]] || return 0
  echo "the loader's probe answer came after discovery's 10 ms window and discovery did not" \
    "pair it with the device's own output (device log: $evidence)"
}
