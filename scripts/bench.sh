#!/usr/bin/env bash
# ./run bench [quick]: the benchmarks, and BENCHMARKS.md from their figures.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---------------------------------------------------------------------------
# Benchmarks: builds the release preset's benchmark programs, runs them,
# collects their figures into one data file (build/linux-release/
# bench-results/bench.json) and renders BENCHMARKS.md from it
# (scripts/bench_render.py; `scripts/bench_render.py render DATA` renders a
# kept data file again). `./run bench quick` runs small sizes only (a minute
# or so), to check that everything works; its figures are not the ones to quote.
#
# The JACK and Wine runs print their facts as tab-separated records, which
# bench_render.py reads:
#   not_measured TEXT              why the section has no figures
#   note TEXT                      a line under the section's table
#   setup PERIOD RATE PAYLOAD      (Wine) the server and the firmware
#   run PATH MS_PER_BLOCK BLOCKS   (Wine) one transfer the device measured
# ---------------------------------------------------------------------------
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

bench_record() { local IFS=$'\t'; printf '%s\n' "$*"; }

# Starts a jackd of the benchmark's own (dummy driver, 48 kHz) through the
# tests' start_jackd, real-time unless the system refuses. Synchronous (-S):
# a client late on a busy machine delays messages instead of losing them.
# Sets JACK_PID (empty when it did not start) and JACK_MODE.
source "$ROOT/testing/services/jack_server.sh"
bench_start_jackd() {  # server period rate log realtime-flag...
  local server="$1" period="$2" rate="$3" log="$4" mode
  shift 4
  [[ "$rate" == 48000 ]] || die "the benchmark's jackd runs at 48000 Hz, not $rate"
  JACK_PID=""
  for mode in realtime no-realtime; do
    local rt=("$@")
    [[ "$mode" == no-realtime ]] && rt=(--no-realtime)
    if start_jackd "$server" "$period" "$log" "${rt[@]}" -S; then
      JACK_PID=$jackd_pid
      JACK_MODE=$mode
      return 0
    fi
    stop_pid "$jackd_pid"
  done
}

# torvane-devsim in its loader, answering at once, on `server` for one
# transfer of `fw`, its verdict into `log`; sets devsim_pid. Returns once its
# ports had a second to appear, before the tool lists them.
bench_start_device() {  # bin server client fw log
  JACK_DEFAULT_SERVER="$2" timeout 300 "$1/torvane-devsim" --midi=jack --client="$3" \
    --sim-device=loader --sim-reply-delay-ms=0 --quiet --exit-after-complete --timeout-s=240 \
    --expect="$4" >"$5" 2>&1 &
  devsim_pid=$!
  sleep 1
}

# The device's own figures of a run: "run PATH MS_PER_BLOCK BLOCKS [PERIOD]".
bench_record_device_run() {  # path devsim-log [period]
  bench_record run "$1" "$(sed -n 's/.* \([0-9.]*\) ms per block$/\1/p' "$2" | tail -1)" \
    "$(sed -n 's/^verdict: \([0-9]*\) blocks in .*/\1/p' "$2" | tail -1)" ${3:+"$3"}
}

# A transfer over JACK: a jackd of our own (dummy driver, 64 frames at 48 kHz),
# torvane-devsim as the device, torvane_bench_link as the tool, which writes
# the table (its header, then a row per run) to jack-table.md. Prints records.
bench_jack() {
  local bin="$1" data="$2" runs="$3" payload="$4" work="$5"
  local rate=48000 period
  if [[ ! -x "$bin/torvane-devsim" ]]; then
    bench_record not_measured "torvane-devsim is not built (RtMidi or JACK missing)"
    return 0
  fi
  command -v jackd >/dev/null || { bench_record not_measured "jackd is not installed"; return 0; }
  local table="$work/jack-table.md"
  rm -f "$table"
  for period in 64 128; do
    bench_jack_period "$bin" "$data" "$runs" "$payload" "$work" "$period" "$rate"
  done
  [[ -s "$table" ]] ||
    bench_record not_measured "no run of torvane_bench_link jack wrote its row (see $work/jack-bench.log)"
}

# One jackd of the benchmark's own at `period` frames, real-time unless the
# system refuses, and `runs` transfers against torvane-devsim on it; the
# xruns it reported are counted for that period alone.
bench_jack_period() {
  local bin="$1" data="$2" runs="$3" payload="$4" work="$5" period="$6" rate="$7"
  local table="$work/jack-table.md"
  local server="torvane-bench-$$-$period" jack_pid devsim_pid="" i rc
  local log="$work/jackd-$period.log"
  bench_start_jackd "$server" "$period" "$rate" "$log" -R
  jack_pid="$JACK_PID"
  if [[ -z "$jack_pid" ]]; then
    bench_record note "$period frames: not measured, jackd did not start"
    return 0
  fi
  for ((i = 1; i <= runs; i++)); do
    JACK_DEFAULT_SERVER="$server" timeout 300 "$bin/torvane-devsim" --midi=jack --sim-device=loader \
      --sim-reply-delay-ms=0 --quiet --exit-after-complete --timeout-s=240 \
      >"$work/devsim-$period-$i.log" 2>&1 &
    devsim_pid=$!
    sleep 1  # JACK applies new connections only once its graph is rebuilt
    rc=0
    JACK_DEFAULT_SERVER="$server" timeout 280 "$bin/torvane_bench_link" jack --period="$period" \
      --rate="$rate" --payload="$payload" --data="$data" --report="$table" 2>"$work/jack-bench.log" || rc=$?
    [[ $rc -eq 0 ]] || bench_record note "$period frames, run $i failed (exit $rc): $(tail -1 "$work/jack-bench.log")"
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  done
  kill "$jack_pid" 2>/dev/null || true
  wait "$jack_pid" 2>/dev/null || true
  bench_record note "$period frames: jackd ($JACK_MODE) -S -d dummy -r $rate -p $period; xruns reported by jackd: $(grep -ci xrun "$log" || true)"
}

# The transfer as users run it under Wine: torvane.exe (the Windows console
# tool, packed with the firmware) under with-jack-seq wine, whose real WinMM
# reaches a jackd of our own through the ALSA sequencer over JACK; beside it,
# on the same server with the same firmware, the native release torvane over
# JACK and over that same sequencer (--midi=alsa). torvane-devsim measures
# each run alike: time per block from the start message to the last block.
# Prints records.
bench_wine_jack() {
  local bin="$1" win_bin="$2" runs="$3" payload="$4" work="$5"
  local period=64 rate=48000 tool
  for tool in torvane-devsim with-jack-seq torvane torvane-pack make-sample-firmware; do
    [[ -x "$bin/$tool" ]] || { bench_record not_measured "$tool is not built in $bin"; return 0; }
  done
  [[ -f "$win_bin/torvane.exe" ]] || { bench_record not_measured "the Windows build's torvane.exe is missing"; return 0; }
  command -v wine >/dev/null || { bench_record not_measured "wine is not installed"; return 0; }
  command -v jackd >/dev/null || { bench_record not_measured "jackd is not installed"; return 0; }
  local server="torvane-wbench-$$" jack_pid devsim_pid="" i rc
  bench_start_jackd "$server" "$period" "$rate" "$work/wine-jackd.log"
  jack_pid="$JACK_PID"
  [[ -n "$jack_pid" ]] || { bench_record not_measured "jackd did not start"; return 0; }
  bench_record note "jackd ($JACK_MODE) -S -d dummy -r $rate -p $period; Wine $(wine --version 2>/dev/null)"
  bench_record setup "$period" "$rate" "$payload"

  local fw="$work/wine-fw.bin" winexe="$work/torvane-wine.exe" native="$work/torvane-native"
  "$bin/make-sample-firmware" "$fw" "$payload" >/dev/null
  "$bin/torvane-pack" "$win_bin/torvane.exe" "$fw" -o "$winexe" >/dev/null
  "$bin/torvane-pack" "$bin/torvane" "$fw" -o "$native" >/dev/null
  local prefix="$ROOT/build/windows/wineprefix" path
  for path in wine native-alsa native-jack; do
    for ((i = 1; i <= runs; i++)); do
      bench_start_device "$bin" "$server" wbench "$fw" "$work/wine-devsim.log"
      # its ports exist before the tool (Wine lists ports once) starts
      rc=0
      case "$path" in
        wine)
          JACK_DEFAULT_SERVER="$server" TORVANE_WINEPREFIX="$prefix" WINEDEBUG=-all timeout 280 \
            "$bin/with-jack-seq" "$WINE_RUN" cmd /c "Z:${winexe//\//\\}" \
            >"$work/wine-tool.log" 2>&1 || rc=$? ;;
        native-alsa)
          JACK_DEFAULT_SERVER="$server" timeout 280 "$bin/with-jack-seq" "$native" --midi=alsa \
            >"$work/wine-tool.log" 2>&1 || rc=$? ;;
        native-jack)
          JACK_DEFAULT_SERVER="$server" timeout 280 "$native" --midi=jack >"$work/wine-tool.log" 2>&1 || rc=$? ;;
      esac
      wait "$devsim_pid" 2>/dev/null || rc=1
      if [[ $rc -ne 0 ]] || ! grep -q '^verdict: equals' "$work/wine-devsim.log"; then
        bench_record note "$path run $i failed: $(grep -v '^ALSA lib' "$work/wine-tool.log" | tail -1)"
        continue
      fi
      bench_record_device_run "$path" "$work/wine-devsim.log"
    done
    WINEPREFIX="$prefix" "$(wineserver_path || echo false)" -k >/dev/null 2>&1 || true
  done
  bench_record note "xruns reported by jackd: $(grep -ci xrun "$work/wine-jackd.log" || true)"
  kill "$jack_pid" 2>/dev/null || true
  wait "$jack_pid" 2>/dev/null || true
}

# The page in Chromium against the native tool, on one real-time jackd of
# the run's own at each period: torvane --midi=alsa and Chromium's Web MIDI
# both reach JACK through with-jack-seq's ALSA sequencer, with one firmware
# and the same device, which measures each run alike (time per block from
# the start message to the last block). The page is the web preset's site,
# driven by the browser tests' driver (tests/web/web_test.mjs --transfer).
# Prints records: setup PERIOD RATE PAYLOAD, run PATH MS_PER_BLOCK BLOCKS PERIOD.
bench_web_jack() {
  local bin="$1" site="$2" modules="$3" runs="$4" payload="$5" work="$6"
  local rate=48000 period tool
  for tool in torvane-devsim with-jack-seq torvane torvane-pack make-sample-firmware; do
    [[ -x "$bin/$tool" ]] || { bench_record not_measured "$tool is not built in $bin"; return 0; }
  done
  [[ -f "$site/torvane-web.wasm" ]] || { bench_record not_measured "the web preset's page is not built"; return 0; }
  [[ -x /usr/bin/chromium ]] || { bench_record not_measured "chromium is not installed"; return 0; }
  command -v jackd >/dev/null || { bench_record not_measured "jackd is not installed"; return 0; }
  local fw="$work/web-fw.bin" packed="$work/torvane-web-packed"
  "$bin/make-sample-firmware" "$fw" "$payload" >/dev/null
  "$bin/torvane-pack" "$bin/torvane" "$fw" -o "$packed" >/dev/null
  bench_record setup 0 "$rate" "$payload"
  for period in 64 128; do
    local server="torvane-webbench-$$-$period" jack_pid devsim_pid i rc path
    bench_start_jackd "$server" "$period" "$rate" "$work/web-jackd-$period.log" -R
    jack_pid="$JACK_PID"
    if [[ -z "$jack_pid" ]]; then
      bench_record note "$period frames: not measured, jackd did not start"
      continue
    fi
    for path in native-alsa browser; do
      for ((i = 1; i <= runs; i++)); do
        local devsim_log="$work/web-devsim-$period-$path-$i.log"
        bench_start_device "$bin" "$server" webbench "$fw" "$devsim_log"
        rc=0
        case "$path" in
          native-alsa)
            JACK_DEFAULT_SERVER="$server" timeout 280 "$bin/with-jack-seq" "$packed" --midi=alsa \
              >"$work/web-tool.log" 2>&1 || rc=$? ;;
          browser)
            JACK_DEFAULT_SERVER="$server" timeout 280 node "$ROOT/tests/web/web_test.mjs" --transfer \
              --site "$site" --modules "$modules" --native-bin "$bin" --image "$packed" \
              --work "$work/web-browser-$period-$i" >"$work/web-tool.log" 2>&1 || rc=$? ;;
        esac
        wait "$devsim_pid" 2>/dev/null || rc=1
        if [[ $rc -ne 0 ]] || ! grep -q '^verdict: equals' "$devsim_log"; then
          bench_record note "$period frames, $path run $i failed: $(grep -v '^ALSA lib' "$work/web-tool.log" | tail -1)"
          continue
        fi
        bench_record_device_run "$path" "$devsim_log" "$period"
      done
    done
    bench_record note "$period frames: jackd ($JACK_MODE) -S -d dummy -r $rate -p $period; xruns reported by jackd: $(grep -ci xrun "$work/web-jackd-$period.log" || true)"
    stop_pid "$jack_pid"
  done
  bench_record note "$(/usr/bin/chromium --version 2>/dev/null | head -1); emscripten $(emcc --version 2>/dev/null | sed -n '1s/.* \([0-9][0-9.]*\) .*/\1/p')"
}

bench() {
  local quick=0
  [[ "${1:-}" == quick || "${1:-}" == --quick ]] && quick=1
  local start preset=linux-release
  start=$(date +%s)
  ensure_packages
  mkdir -p build
  local dir="build/$preset"
  configure_preset "$preset" || die "bench: configure failed"
  # Only what the benchmarks run: the whole preset with its tests takes far longer.
  local targets=(torvane_bench_link torvane_bench_functions)
  grep -q '^torvane-devsim:' <(ninja -C "$dir" -t targets all 2>/dev/null) && targets+=(torvane-devsim)
  # The run over Wine's WinMM: the native side of it.
  local wine_target
  for wine_target in torvane torvane-pack make-sample-firmware jack_seq; do
    grep -q "^$wine_target:" <(ninja -C "$dir" -t targets all 2>/dev/null) && targets+=("$wine_target")
  done
  cmake --build --preset "$preset" -j "$JOBS" --target "${targets[@]}" || die "bench: build failed"
  local bin="$ROOT/$dir/bin" data="$ROOT/$dir/bench-data" work="$ROOT/$dir/bench-results"
  mkdir -p "$data" "$work"
  local load_before load_after quick_flag=()
  local gb_flags=(--benchmark_color=false --benchmark_repetitions=5 --benchmark_report_aggregates_only=true)
  load_before="$(bench_load)"
  if [[ $quick -eq 1 ]]; then
    quick_flag=(--quick)
    gb_flags=(--benchmark_color=false --benchmark_min_time=0.05)
  fi

  log "bench: loading and packing (Google Benchmark)"
  "$bin/torvane_bench_functions" --data="$data" --report="$work/functions.md" "${quick_flag[@]}" \
    "${gb_flags[@]}" --benchmark_out="$work/functions.json" --benchmark_out_format=json | tee "$work/functions.txt" >&2 || die "bench: torvane_bench_functions failed"
  log "bench: transfers, discovery, memory (device model in real time)"
  local suite_rc=0
  "$bin/torvane_bench_link" suite --data="$data" --report="$work/link.md" "${quick_flag[@]}" || suite_rc=$?
  # The same USB-like transfer once more at real-time priority, where the
  # system allows it: what the other work on the machine adds to the figures.
  : >"$work/rt.md"
  if chrt -f 10 true 2>/dev/null; then
    log "bench: USB-like transfer at real-time priority"
    chrt -f 10 "$bin/torvane_bench_link" transfer --link=usb --payload=$((quick ? 16384 : 262144)) \
      --data="$data" --realtime-section 2>/dev/null >"$work/rt.md" || : >"$work/rt.md"
  fi
  log "bench: JACK"
  if [[ $quick -eq 1 ]]; then
    bench_jack "$bin" "$data" 1 16384 "$work" >"$work/jack.tsv"
  else
    bench_jack "$bin" "$data" 3 65536 "$work" >"$work/jack.tsv"
  fi
  log "bench: Wine's WinMM over JACK"
  if configure_preset windows &&
     cmake --build --preset windows -j "$JOBS" --target torvane >"$work/windows-build.log" 2>&1; then
    if [[ $quick -eq 1 ]]; then
      bench_wine_jack "$bin" "$ROOT/build/windows/bin" 1 16384 "$work" >"$work/wine.tsv"
    else
      bench_wine_jack "$bin" "$ROOT/build/windows/bin" 3 65536 "$work" >"$work/wine.tsv"
    fi
  else
    bench_record not_measured "the Windows build of torvane.exe failed (see $work/windows-build.log)" \
      >"$work/wine.tsv"
  fi
  log "bench: the page in Chromium against the native tool, over the ALSA sequencer on JACK"
  if configure_and_build web >"$work/web-build.log" 2>&1 &&
     bash "$ROOT/tests/web/npm_setup.sh" "$ROOT/tests/web" "$ROOT/build/web/tests/web/node" \
       >>"$work/web-build.log" 2>&1; then
    bench_web_jack "$bin" "$ROOT/build/web/site" "$ROOT/build/web/tests/web/node" "$((quick ? 1 : 3))" \
      "$((quick ? 16384 : 65536))" "$work" >"$work/web.tsv"
  else
    bench_record not_measured "the web preset or its test packages did not build (see $work/web-build.log)" \
      >"$work/web.tsv"
  fi
  load_after="$(bench_load)"

  python3 "$SCRIPTS_DIR/bench_render.py" collect "$work" --out "$work/bench.json" --quick "$quick" \
    --build-dir "$dir" --load-before "$load_before" --load-after "$load_after" ||
    die "bench: could not collect the figures"
  python3 "$SCRIPTS_DIR/bench_render.py" render "$work/bench.json" --text-dir "$BENCH_TEXT_DIR" \
    >"$ROOT/BENCHMARKS.md" || die "bench: could not write BENCHMARKS.md"
  log "bench: wrote BENCHMARKS.md in $(( $(date +%s) - start )) s"
  [[ $suite_rc -eq 0 ]] || die "bench: some figures are missing (see BENCHMARKS.md)"
}

bench "$@"
