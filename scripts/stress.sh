#!/usr/bin/env bash
# ./run stress [N] [PRESET:LABEL...]: suites that talk to real servers, run again and
# again on a busy machine.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---------------------------------------------------------------------------
# Stress: suites that talk to real servers, run again and again while every
# core is kept busy. Each entry is PRESET:LABEL (a CTest label of that
# preset): the JACK tests of the debug and the ThreadSanitizer builds (CI
# runs both), and the Wine MIDI tests of torvane.exe over JACK.
# ---------------------------------------------------------------------------
STRESS_SUITES=(linux:jack linux-tsan:jack windows:jack)

# One process per core that spins until stopped, or until this ./run is gone
# (a kill that leaves no chance for the trap must not leave them spinning):
# the tests' own spinners, whose ids the services' cleanup stops as well.
source "$ROOT/testing/services/spinners.sh"
start_stress_spinners() {
  start_spinners
  SERVICE_PIDS+=("${spinner_pids[@]}")
  log "$(nproc) spinning processes keep every core busy"
}

# The verdict campaign (tests/campaign), once per stress command and far
# longer than in ./run test: STRESS_CAMPAIGN_PER_RUN device behaviours, and
# as many machines with several devices, per stress run, from a first seed
# of its own each time (printed, so that any wrong verdict can be replayed). Virtual time: the load plays no part, so it
# runs before the spinners start. Sets CAMPAIGN_NOTE; fails on a wrong verdict.
STRESS_CAMPAIGN_PER_RUN=200
stress_campaign() {  # stress runs, log folder
  local runs=$(( $1 * STRESS_CAMPAIGN_PER_RUN )) seed=$(( (RANDOM << 15 | RANDOM) + 1 )) rc=0
  CAMPAIGN_NOTE="did not build"
  configure_preset linux &&
    cmake --build --preset linux -j "$JOBS" --target torvane_campaign_tests || return 1
  log "verdict campaign: $runs runs from seed $seed"
  TORVANE_CAMPAIGN_RUNS=$runs TORVANE_CAMPAIGN_SEED=$seed TORVANE_CAMPAIGN_DIR="$2" \
    ctest --preset linux -R '^campaign$' -V >"$2/campaign.log" 2>&1 || rc=$?
  # CTest's -V shows the test's output twice when it fails: each line once.
  CAMPAIGN_NOTE="$(grep -o '\[ campaign \] .*' "$2/campaign.log" | awk '!seen[$0]++' |
    sed 's/^\[ campaign \] *//' | paste -sd ';' - | sed 's/;/; /g')"
  [[ -n "$CAMPAIGN_NOTE" ]] || CAMPAIGN_NOTE="no summary (ctest exit $rc)"
  return $rc
}

# The tests of one CTest run whose output shows a crash: a test that died of
# a signal (CTest says "***Exception:"), or output with a segmentation fault,
# a core dump, a sanitizer report or a process our scripts saw crash.
crashed_tests() {  # ctest console log, LastTest.log
  sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Exception:.*/\1/p' "$1"
  [[ -f "$2" ]] && awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $3 }
    /Segmentation fault|[Cc]ore dumped|ERROR: AddressSanitizer|WARNING: ThreadSanitizer|ERROR: LeakSanitizer|runtime error:|CRASHED:/ {
      if (name != "") print name
    }
  ' "$2"
}

stress() {
  local runs="${1:-20}"
  [[ "$runs" =~ ^[0-9]+$ && "$runs" -gt 0 ]] || die "stress: N must be a positive number of runs"
  # Suites named after N replace the default ones.
  [[ $# -le 1 ]] || STRESS_SUITES=("${@:2}")
  local entry
  for entry in "${STRESS_SUITES[@]}"; do
    [[ "$entry" =~ ^[a-z-]+:[a-z]+$ && -f "$ROOT/CMakePresets.json" ]] &&
      grep -q "\"name\": *\"${entry%%:*}\"" "$ROOT/CMakePresets.json" ||
      die "stress: '$entry' is not PRESET:LABEL with a preset of CMakePresets.json"
  done
  ensure_packages
  mkdir -p build
  local suite preset label presets=() 
  declare -A labels=()
  for suite in "${STRESS_SUITES[@]}"; do
    preset="${suite%%:*}"; label="${suite#*:}"
    [[ -n "${labels[$preset]:-}" ]] || presets+=("$preset")
    labels[$preset]="${labels[$preset]:+${labels[$preset]}|}$label"
  done
  local store
  store="$ROOT/build/stress/$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$store"
  for preset in "${presets[@]}"; do
    if needs_native_tools "$preset"; then native_tools || die "stress: the native release tools did not build"; fi
    configure_and_build "$preset" || die "stress: $preset did not build"
  done
  local campaign_ok=1
  stress_campaign "$runs" "$store" || campaign_ok=0
  start_stress_spinners

  # Each run's CTest starts and stops the servers its tests need (fixtures);
  # the JACK server's log stays with the run's other logs.
  local i failed_runs=0 crash_count=0 retry_count=0 rc name line warnings=()
  declare -A fail_count=() crash_seen=() fail_where=()
  for ((i = 1; i <= runs; i++)); do
    local run_failed=0 run_notes=()
    for preset in "${presets[@]}"; do
      local dir="build/$preset" out="$store/run-$i/$preset"
      mkdir -p "$out"
      rm -rf "$dir/test-results" "$dir/Testing/Temporary/LastTest.log"
      mkdir -p "$dir/test-results"
      rc=0
      TORVANE_JACK_LOG="$out/jackd.log" ctest --preset "$preset" -L "^(${labels[$preset]})\$" \
        --output-on-failure >"$out/ctest.log" 2>&1 || rc=$?
      cp "$dir/Testing/Temporary/LastTest.log" "$out/" 2>/dev/null || true
      cp "$out/LastTest.log" "$dir/test-results/ctest-output.log" 2>/dev/null || true
      local bad=()
      tally_run "$dir" "$dir/test-results" --ctest-exit "$rc" --console "$out/ctest.log"
      # A test that ran nothing (skipped itself) did not do its job.
      for name in "${FAILED_NAMES[@]}" "${SKIPPED_NAMES[@]}"; do bad+=("${name%% (*}"); done
      [[ -z "$COUNT_NOTE" ]] || bad+=("($COUNT_NOTE)")
      while read -r name; do
        [[ -z "$name" ]] && continue
        if [[ -z "${crash_seen[$i:$name]:-}" ]]; then
          crash_seen[$i:$name]=1
          crash_count=$((crash_count + 1))
          run_notes+=("CRASH $name")
        fi
      done < <(crashed_tests "$out/ctest.log" "$out/LastTest.log")
      for line in "${RETRIED_LINES[@]}"; do
        retry_count=$((retry_count + 1))
        run_notes+=("$line")
      done
      for line in "${WARNING_LINES[@]}"; do
        [[ " ${warnings[*]} " != *" $line "* ]] && warnings+=("$line")
      done
      for name in "${bad[@]}"; do
        fail_count[$name]=$(( ${fail_count[$name]:-0} + 1 ))
        fail_where[$name]="${fail_where[$name]:+${fail_where[$name]} }$i"
        run_failed=1
      done
      if [[ ${#bad[@]} -gt 0 || ${#run_notes[@]} -gt 0 ]]; then
        # What the failing scripts left: program outputs and server logs.
        cp -r "$dir/test-results" "$out/" 2>/dev/null || true
        (cd "$dir" && find tests \( -name '*.out' -o -name 'jackd.log' \) -print0 2>/dev/null |
          xargs -0 -r cp --parents -t "$out/") || true
        run_notes=("${bad[@]/#/FAILED }" "${run_notes[@]}")
      fi
    done
    [[ $run_failed -eq 1 ]] && failed_runs=$((failed_runs + 1))
    if [[ ${#run_notes[@]} -eq 0 ]]; then
      log "stress run $i/$runs: all passed (load $(cut -d' ' -f1 /proc/loadavg))"
    else
      log "stress run $i/$runs: $(IFS=','; echo "${run_notes[*]}") (logs: build/stress/${store##*/}/run-$i)"
    fi
  done

  echo
  echo "Stress: ${STRESS_SUITES[*]}, $runs runs with every core busy$([[ ${#warnings[@]} -gt 0 ]] && echo " (WARNING: ${warnings[*]})")"
  echo "  runs: $runs"
  echo "  runs with failures: $failed_runs"
  echo "  crashes: $crash_count"
  echo "  retries: $retry_count"
  for name in "${!fail_count[@]}"; do
    echo "  FAILED $name in ${fail_count[$name]} of $runs runs (runs ${fail_where[$name]}; logs in build/stress/${store##*/}/run-N)"
  done
  echo "  verdict campaign$([[ $campaign_ok -eq 1 ]] || echo ' FAILED'): $CAMPAIGN_NOTE (log: build/stress/${store##*/}/campaign.log)"
  echo "  logs: build/stress/${store##*/}"
  [[ $failed_runs -eq 0 && $crash_count -eq 0 && $campaign_ok -eq 1 ]]
}


stress "$@"
