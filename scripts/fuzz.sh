#!/usr/bin/env bash
# ./run fuzz [SECONDS]: the fuzz targets, longer than the test run runs them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Each libFuzzer target of the linux-fuzz preset for SECONDS (default 300),
# one after the other. New inputs go to build/linux-fuzz/fuzz/corpus/<target>
# (kept between runs), crashes to build/linux-fuzz/fuzz/artifacts/; the seeds
# under tests/fuzz/corpus are only read. Fails when any target fails.
fuzz() {
  local seconds="${1:-300}"
  [[ "$seconds" =~ ^[0-9]+$ && "$seconds" -gt 0 ]] || die "fuzz: SECONDS must be a positive number"
  ensure_packages
  mkdir -p build
  configure_and_build linux-fuzz || die "fuzz: build failed"
  local dir="build/linux-fuzz" bin name status=0 log runs
  local results=()
  for bin in "$dir"/bin/fuzz_*; do
    [[ -x "$bin" ]] || continue
    name="${bin##*/fuzz_}"
    mkdir -p "$dir/fuzz/corpus/$name" "$dir/fuzz/artifacts"
    log="$dir/fuzz/$name.log"
    log "fuzz_$name: $seconds s"
    if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$dir/fuzz/artifacts/$name-" \
        "$dir/fuzz/corpus/$name" "$FUZZ_SEEDS_DIR/$name" >"$log" 2>&1; then
      runs="$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 executions in \2 s/p' "$log" | tail -1)"
      results+=("$(printf '%-16s %s' "$name" "${runs:-finished}")")
    else
      tail -40 "$log" >&2
      results+=("$(printf '%-16s FAILED (see %s)' "$name" "$log")")
      status=1
    fi
  done
  [[ ${#results[@]} -gt 0 ]] || die "fuzz: no fuzz targets in $dir/bin"
  echo
  echo "Fuzzing, $seconds s per target:"
  printf '  %s\n' "${results[@]}"
  return $status
}

fuzz "$@"
