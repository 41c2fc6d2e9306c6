# Shared by the scripts under scripts/: where things are, logging, the
# build of a preset, the native tools some presets' tests run. Sourced, never
# run; sources packages.sh (the package lists and their install).

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# Paths in the tree the scripts use, each named once here.
SCRIPTS_DIR="$ROOT/scripts"
TEST_SUPPORT_DIR="$ROOT/testing/services"   # wineserver_path.sh
WINE_RUN="$ROOT/cmake/wine-run"           # runs a Windows program under Wine
BENCH_TEXT_DIR="$ROOT/bench"             # method.md and fixes.md of BENCHMARKS.md
FUZZ_SEEDS_DIR="tests/fuzz/corpus"       # the fuzz targets' seed inputs

JOBS="${TORVANE_JOBS:-2}"

# ccache (used by CMakeLists.txt when installed) keys on paths relative to the
# checkout, so a fresh clone elsewhere reuses what an earlier build compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

log() { printf '==> %s\n' "$*" >&2; }
die() { printf 'run: %s\n' "$*" >&2; exit 1; }

TORVANE_COMMON_SOURCED=1
source "$SCRIPTS_DIR/packages.sh"

# ---------------------------------------------------------------------------
# Processes of ./run's own (the stress command's spinners), stopped by their
# process ids when ./run exits. The servers the tests need are CTest
# fixtures (cmake/TorvaneTesting.cmake, testing/services/service.sh): CTest
# starts and stops them itself.
# ---------------------------------------------------------------------------
SERVICE_PIDS=()

stop_services() {
  local pid
  for pid in "${SERVICE_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${SERVICE_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  SERVICE_PIDS=()
}
trap stop_services EXIT
trap 'exit 130' INT TERM

source "$TEST_SUPPORT_DIR/wineserver_path.sh"

# ---------------------------------------------------------------------------
# Build
# ---------------------------------------------------------------------------
# Warnings are errors in every build ./run configures, as in CI, unless
# TORVANE_WARNINGS_AS_ERRORS=OFF: a build folder configured by one command
# with other flags than the next would be compiled all over again (the
# demo's release programs by ./run test).
WARNINGS_AS_ERRORS="${TORVANE_WARNINGS_AS_ERRORS:-ON}"

configure_preset() {  # preset [cmake options...]
  local preset="$1"
  shift
  if ! cmake --preset "$preset" -DTORVANE_WARNINGS_AS_ERRORS="$WARNINGS_AS_ERRORS" "$@" \
       >"$ROOT/build/.$preset.configure.log" 2>&1; then
    cat "$ROOT/build/.$preset.configure.log" >&2
    log "$preset: configure FAILED"
    return 1
  fi
}

configure_and_build() {
  local preset="$1" t0 t1
  t0=$(date +%s)
  configure_preset "$preset" || return 1
  if ! cmake --build --preset "$preset" -j "$JOBS"; then
    log "$preset: build FAILED"
    return 1
  fi
  t1=$(date +%s)
  log "$preset: configured and built in $((t1 - t0)) s"
}

# Some presets' tests run native release programs beside the ones under
# test: the windows preset's end-to-end tests (tests/e2e) need the device on
# JACK, the sequencer over JACK that Wine's MIDI driver uses, the packing
# tool and a chattering peer; the ThreadSanitizer preset's device killed
# mid-transfer is the release device; the web preset's tests (tests/web) run
# Chromium over that sequencer (with-jack-seq, made with jack_seq) to the
# device, and serve a packed release torvane. They come from the
# linux-release preset (the tests find them in build/linux-release/bin);
# only those targets are built here.
NATIVE_TOOLS=(torvane torvane-pack torvane-devsim make-sample-firmware jack_seq jack-midi-flood)
needs_native_tools() { [[ "$1" == windows* || "$1" == linux-tsan || "$1" == web ]]; }
native_tools() {
  local preset=linux-release dir=build/linux-release target targets=()
  configure_preset "$preset" || return 1
  for target in "${NATIVE_TOOLS[@]}"; do
    grep -q "^$target:" <(ninja -C "$dir" -t targets all 2>/dev/null) && targets+=("$target")
  done
  cmake --build --preset "$preset" -j "$JOBS" --target "${targets[@]}" || {
    log "native release tools: build FAILED"
    return 1
  }
}


# Counts one CTest run of a build folder from the reports it wrote
# (scripts/test_summary.py; options after the two folders go to it). Sets
# COUNT_PASSED, COUNT_FAILED, COUNT_SKIPPED, COUNT_NOTE, FAILED_NAMES (with
# the reason), SKIPPED_NAMES, RETRIED_LINES ("name: RETRIED: ...") and
# WARNING_LINES. Call it after keeping CTest's LastTest.log as
# RESULTS/ctest-output.log: it runs ctest, which writes that file anew.
tally_run() {  # build dir, results dir, options...
  local kind a b c d
  COUNT_PASSED=0; COUNT_FAILED=1; COUNT_SKIPPED=0; COUNT_NOTE="the run could not be counted"
  FAILED_NAMES=(); SKIPPED_NAMES=(); RETRIED_LINES=(); WARNING_LINES=()
  while IFS=$'\t' read -r kind a b c d; do
    case "$kind" in
      counts) COUNT_PASSED=$a; COUNT_FAILED=$b; COUNT_SKIPPED=$c; COUNT_NOTE="$d" ;;
      failed) FAILED_NAMES+=("$a") ;;
      skipped) SKIPPED_NAMES+=("$a") ;;
      retried) RETRIED_LINES+=("$a") ;;
      warning) WARNING_LINES+=("$a") ;;
    esac
  done < <(python3 "$SCRIPTS_DIR/test_summary.py" "$@")
}
