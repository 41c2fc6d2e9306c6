#!/usr/bin/env bash
# ./run test [PRESET...]: build every preset and run its tests; one summary.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

TEST_PRESETS=(linux linux-asan linux-tsan linux-fuzz windows web)
# The release build is what ships: ./run test builds its shipped programs and
# the native tools other presets' tests run beside theirs (native_tools in
# common.sh), and checks what ships. Its test programs are left out: the
# debug and sanitizer presets build and run the same sources, and the windows
# preset runs them optimised.
RELEASE_PRESET=linux-release
RELEASE_PRESET_TESTS='^release_programs_reproducible$'

# Counting: scripts/test_summary.py reads CTest's JUnit report and each
# GoogleTest program's XML report and counts cases (see there, and
# tally_run in common.sh). A test's output line starting "RETRIED:" is a
# retry it made; each is printed and counted.

# Labels of suites that need a service, and the ones each preset must run.
# A preset fails when such a suite registered no tests there or all of them
# were skipped: a missing server or fixture must not make a suite vanish.
SERVICE_LABELS=(jack xvfb wine)
declare -A REQUIRED_SUITES=([linux]="jack" [linux-asan]="jack" [linux-tsan]="jack" [windows]="wine xvfb" [web]="jack")

TOTAL_PASSED=0
TOTAL_FAILED=0
TOTAL_SKIPPED=0
TOTAL_RETRIED=0
SUMMARY=()
NOTICES=()
WARNINGS=()

record() {  # preset passed failed skipped retried note
  TOTAL_PASSED=$((TOTAL_PASSED + $2))
  TOTAL_FAILED=$((TOTAL_FAILED + $3))
  TOTAL_SKIPPED=$((TOTAL_SKIPPED + $4))
  TOTAL_RETRIED=$((TOTAL_RETRIED + $5))
  # Not in the "N passed, M failed, K skipped" form: only the closing line has that.
  SUMMARY+=("$(printf '%-14s passed %5d   failed %3d   skipped %3d   retried %d%s' \
    "$1" "$2" "$3" "$4" "$5" "${6:+   ($6)}")")
  log "$1: passed $2, failed $3, skipped $4, retried $5${6:+ ($6)}"
}

run_preset_tests() {  # preset [ctest options...]
  local preset="$1" dir="build/$1" results t0 t1 rc=0
  shift
  results="$dir/test-results"
  rm -rf "$results" "$dir/Testing/Temporary/LastTest.log"
  mkdir -p "$results"
  t0=$(date +%s)
  if ctest --preset "$preset" -j "$JOBS" "$@" 2>&1 | tee "$results/ctest-console.log"; then
    rc=0
  else
    rc=${PIPESTATUS[0]}
  fi
  t1=$(date +%s)
  log "$preset: tests ran in $((t1 - t0)) s (ctest exit $rc)"
  # Every test's whole output; kept before another ctest call (ctest -N
  # below) writes this file anew.
  cp "$dir/Testing/Temporary/LastTest.log" "$results/ctest-output.log" 2>/dev/null || true

  # A run of some of a preset's tests (the release build's check) leaves its
  # service suites out on purpose.
  local suites=("${SERVICE_LABELS[@]}")
  [[ $# -eq 0 ]] || suites=()
  tally_run "$dir" "$results" --ctest-exit "$rc" --preset "$preset" \
    --suites "${suites[@]}" --required ${REQUIRED_SUITES[$preset]:-}
  local passed=$COUNT_PASSED failed=$COUNT_FAILED skipped=$COUNT_SKIPPED name notes=() line
  [[ -z "$COUNT_NOTE" ]] || notes+=("$COUNT_NOTE")
  for name in "${FAILED_NAMES[@]}"; do log "$preset: FAILED $name"; done
  for line in "${RETRIED_LINES[@]}"; do
    log "$preset: $line"
    NOTICES+=("$preset $line")
  done
  # The server fixtures' warnings (a jackd the system refused real-time).
  for line in "${WARNING_LINES[@]}"; do WARNINGS+=("$preset: $line"); done
  local note="" part
  for part in "${notes[@]}"; do note+="${note:+; }$part"; done
  record "$preset" "$passed" "$failed" "$skipped" "${#RETRIED_LINES[@]}" "$note"
}
cmd_test() {
  local start
  start=$(date +%s)
  ensure_packages
  mkdir -p build
  local presets=("$@") preset
  if [[ ${#presets[@]} -eq 0 ]]; then
    presets=("${TEST_PRESETS[@]}")
    if native_tools; then
      run_preset_tests "$RELEASE_PRESET" -R "$RELEASE_PRESET_TESTS"
    else
      record "$RELEASE_PRESET" 0 1 0 0 "build failed"
    fi
  fi
  for preset in "${presets[@]}"; do
    # Without them those tests fail and say so; the rest of the preset runs.
    if needs_native_tools "$preset"; then native_tools || true; fi
    if configure_and_build "$preset"; then
      run_preset_tests "$preset"
    else
      record "$preset" 0 1 0 0 "build failed"
    fi
  done
  stop_services
  echo
  echo "Per preset:"
  printf '  %s\n' "${SUMMARY[@]}"
  if [[ ${#NOTICES[@]} -gt 0 ]]; then
    echo "Notices:"
    printf '  %s\n' "${NOTICES[@]}"
  fi
  echo "Wall time: $(( $(date +%s) - start )) s"
  local warning
  for warning in "${WARNINGS[@]}"; do echo "WARNING: $warning"; done
  echo "Retried: $TOTAL_RETRIED"
  echo "$TOTAL_PASSED passed, $TOTAL_FAILED failed, $TOTAL_SKIPPED skipped"
  [[ $TOTAL_FAILED -eq 0 ]]
}


cmd_test "$@"
