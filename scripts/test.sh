#!/usr/bin/env bash
# ./run test [PRESET...]: build every preset and run its tests; one summary.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

TEST_PRESETS=(linux linux-asan linux-tsan linux-fuzz windows)
BUILD_ONLY_PRESETS=(linux-release)

# ---------------------------------------------------------------------------
# Counting, from CTest's own report of a run (its console output). Every
# GoogleTest case is a CTest test of its own, so CTest's counts are cases.
#   passed   what CTest counts passed, less the skipped ones and the passed
#            fixture tests that start and stop servers (label "service").
#   failed   what CTest counts failed: failed, timed out, crashed, and not
#            run (its program missing, its fixture failed); a disabled test
#            other than a GoogleTest case; and one for each service suite
#            (labels below) that ran none of its tests.
#   skipped  a test that skipped itself (GTEST_SKIP, exit status 77), and a
#            GoogleTest case disabled in its source.
# A test's output line starting "RETRIED:" is a retry it made; each is printed
# and counted.
# ---------------------------------------------------------------------------

# Labels of suites that need a service, and the ones each preset must run.
# A preset fails when such a suite registered no tests there or all of them
# were skipped: a missing server or fixture must not make a suite vanish.
SERVICE_LABELS=(jack xvfb wine)
declare -A REQUIRED_SUITES=([linux]="jack" [linux-asan]="jack" [linux-tsan]="jack" [windows]="wine xvfb")

# "NAME<TAB>STATUS" for every test of a CTest console log, STATUS as CTest
# words it: Passed, Failed, Skipped, Not Run, Not Run (Disabled), Timeout,
# Exception: ..., and so on. A name may hold spaces (a GoogleTest case with
# a parameter); CTest puts at least three dots after it.
ctest_statuses() {  # console log
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (.*[^ ]) \.{3,}(\*\*\*)? *(.*[^ ]) +[0-9.]+ sec$/\1\t\3/p' "$1"
}

# The CTest tests that carry LABEL in the build folder, fixture tests that
# CTest would add to them left out.
labelled_tests() {  # dir label
  ctest --test-dir "$1" -N -L "^$2\$" -FA '.*' 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //; T; s/ (Disabled)$//; p'
}

# "test: RETRIED: ..." for every retry in CTest's full log of the last run.
retries_in_log() {  # LastTest.log
  [[ -f "$1" ]] || return 0
  awk '/^[0-9]+\/[0-9]+ Test: / { name = $3 } /^RETRIED: / { print name ": " $0 }' "$1"
}

# Reads one run's console log. Sets COUNT_PASSED, COUNT_FAILED,
# COUNT_SKIPPED, COUNT_NOTE, FAILED_NAMES (failed tests, with CTest's reason)
# and SKIPPED_NAMES; STATUS_OF[name] is each test's status.
declare -A STATUS_OF
FAILED_NAMES=()
SKIPPED_NAMES=()
tally_ctest() {  # build dir, console log
  local dir="$1" console="$2" name status line
  local total failed
  COUNT_PASSED=0; COUNT_FAILED=0; COUNT_SKIPPED=0; COUNT_NOTE=""
  FAILED_NAMES=(); SKIPPED_NAMES=(); STATUS_OF=()
  line="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$console" | tail -1)"
  if [[ -z "$line" ]]; then
    COUNT_FAILED=1; COUNT_NOTE="ctest reported no counts"
    return
  fi
  read -r total failed < <(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2 \1/' <<<"$line")
  while IFS=$'\t' read -r name status; do
    STATUS_OF[$name]="$status"
  done < <(ctest_statuses "$console")
  local -A is_gtest=() is_service=()
  while read -r name; do is_gtest[$name]=1; done < <(labelled_tests "$dir" gtest)
  while read -r name; do is_service[$name]=1; done < <(labelled_tests "$dir" service)
  local skipped=0 disabled_failed=0 disabled_skipped=0 service_passed=0
  for name in "${!STATUS_OF[@]}"; do
    status="${STATUS_OF[$name]}"
    case "$status" in
      Skipped) skipped=$((skipped + 1)); SKIPPED_NAMES+=("$name") ;;
      "Not Run (Disabled)")
        # CTest leaves disabled tests out of its total.
        if [[ -n "${is_gtest[$name]:-}" ]]; then
          disabled_skipped=$((disabled_skipped + 1)); SKIPPED_NAMES+=("$name")
        else
          disabled_failed=$((disabled_failed + 1)); FAILED_NAMES+=("$name (did not run: disabled)")
        fi ;;
      Passed) [[ -n "${is_service[$name]:-}" ]] && service_passed=$((service_passed + 1)) ;;
      *) FAILED_NAMES+=("$name ($status)") ;;
    esac
  done
  COUNT_PASSED=$((total - failed - skipped - service_passed))
  COUNT_FAILED=$((failed + disabled_failed))
  COUNT_SKIPPED=$((skipped + disabled_skipped))
}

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

run_preset_tests() {
  local preset="$1" dir="build/$1" results t0 t1 rc=0
  results="$dir/test-results"
  rm -rf "$results" "$dir/Testing/Temporary/LastTest.log"
  mkdir -p "$results"
  t0=$(date +%s)
  if ctest --preset "$preset" -j "$JOBS" 2>&1 | tee "$results/ctest-console.log"; then
    rc=0
  else
    rc=${PIPESTATUS[0]}
  fi
  t1=$(date +%s)
  log "$preset: tests ran in $((t1 - t0)) s (ctest exit $rc)"
  # Every test's whole output; kept before another ctest call (ctest -N
  # below) writes this file anew.
  cp "$dir/Testing/Temporary/LastTest.log" "$results/ctest-output.log" 2>/dev/null || true

  tally_ctest "$dir" "$results/ctest-console.log"
  local passed=$COUNT_PASSED failed=$COUNT_FAILED skipped=$COUNT_SKIPPED name notes=()
  [[ -z "$COUNT_NOTE" ]] || notes+=("$COUNT_NOTE")
  local label tests ran wanted
  for label in "${SERVICE_LABELS[@]}"; do
    mapfile -t tests < <(labelled_tests "$dir" "$label")
    wanted=0
    [[ " ${REQUIRED_SUITES[$preset]:-} " == *" $label "* ]] && wanted=1
    if [[ ${#tests[@]} -eq 0 ]]; then
      if [[ $wanted -eq 1 ]]; then
        failed=$((failed + 1)); notes+=("no tests labelled $label registered")
        FAILED_NAMES+=("suite $label: no tests registered in $preset")
      fi
      continue
    fi
    ran=0
    for name in "${tests[@]}"; do
      case "${STATUS_OF[$name]:-}" in
        "" | Skipped | "Not Run (Disabled)") ;;
        *) ran=$((ran + 1)) ;;
      esac
    done
    if [[ $ran -eq 0 ]]; then
      failed=$((failed + 1)); notes+=("suite $label ran none of its ${#tests[@]} tests")
      FAILED_NAMES+=("suite $label: none of its ${#tests[@]} tests ran (${tests[*]})")
    fi
  done
  if [[ $rc -ne 0 && $failed -eq 0 ]]; then
    failed=1; notes+=("ctest exit $rc")
  fi
  for name in "${FAILED_NAMES[@]}"; do log "$preset: FAILED $name"; done
  local retried=() line
  mapfile -t retried < <(retries_in_log "$results/ctest-output.log")
  for line in "${retried[@]}"; do
    log "$preset: $line"
    NOTICES+=("$preset $line")
  done
  # The server fixtures' warnings (a jackd the system refused real-time).
  while read -r line; do
    [[ -n "$line" ]] && WARNINGS+=("$preset: ${line#WARNING: }")
  done < <(grep -h '^WARNING: ' "$results/ctest-output.log" 2>/dev/null | sort -u)
  local note="" part
  for part in "${notes[@]}"; do note+="${note:+; }$part"; done
  record "$preset" "$passed" "$failed" "$skipped" "${#retried[@]}" "$note"
}
cmd_test() {
  local start
  start=$(date +%s)
  ensure_packages
  mkdir -p build
  local presets=("$@") preset
  if [[ ${#presets[@]} -eq 0 ]]; then
    presets=("${TEST_PRESETS[@]}")
    for preset in "${BUILD_ONLY_PRESETS[@]}"; do
      if configure_and_build "$preset"; then
        SUMMARY+=("$(printf '%-14s built' "$preset")")
      else
        record "$preset" 0 1 0 0 "build failed"
      fi
    done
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
