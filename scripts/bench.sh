#!/usr/bin/env bash
# ./run bench [quick]: the benchmarks, and BENCHMARKS.md from their figures.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---------------------------------------------------------------------------
# Benchmarks: builds the release preset's benchmark programs, runs them and
# writes BENCHMARKS.md. `./run bench quick` runs small sizes only (a minute or
# so), to check that everything works; its figures are not the ones to quote.
# ---------------------------------------------------------------------------
bench_machine() {
  local cpu
  cpu="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  echo "- CPU: ${cpu:-unknown}, $(nproc) cores available (nproc)"
  echo "- Kernel: $(uname -sr), $(uname -m)"
  echo "- Memory: $(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  echo "- Compiler: $(c++ --version | head -1)"
  echo "- Commit: $(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$ROOT" diff --quiet HEAD 2>/dev/null || echo ' (with uncommitted changes in the tree)')"
  echo "- Date: $(date -u '+%Y-%m-%d %H:%M UTC')"
}

bench_load() { cut -d' ' -f1-3 /proc/loadavg; }
# True when the first figure of a load line is above 1.5: the run is not judged.
bench_busy() { awk -v l="${1%% *}" 'BEGIN { exit !(l > 1.5) }'; }

# A transfer over JACK: a jackd of our own (dummy driver, 64 frames at 48 kHz),
# torvane-devsim as the device, torvane_bench_link as the tool. Prints table
# rows, or one line saying why there are none.
bench_jack() {
  local bin="$1" data="$2" runs="$3" payload="$4" work="$5"
  local rate=48000 period
  if [[ ! -x "$bin/torvane-devsim" ]]; then
    echo "NOT MEASURED: torvane-devsim is not built (RtMidi or JACK missing)"
    return 0
  fi
  command -v jackd >/dev/null || { echo "NOT MEASURED: jackd is not installed"; return 0; }
  # torvane_bench_link writes the table: its header, then a row per run.
  local table="$work/jack-table.md"
  rm -f "$table"
  for period in 64 128; do
    bench_jack_period "$bin" "$data" "$runs" "$payload" "$work" "$period" "$rate"
  done
  [[ -s "$table" ]] || echo "NOT MEASURED: no run of torvane_bench_link jack wrote its row (see $work/jack-bench.log)"
}

# One jackd of the benchmark's own at `period` frames, real-time unless the
# system refuses, and `runs` transfers against torvane-devsim on it; the
# xruns it reported are counted for that period alone.
bench_jack_period() {
  local bin="$1" data="$2" runs="$3" payload="$4" work="$5" period="$6" rate="$7"
  local table="$work/jack-table.md"
  local server="torvane-bench-$$-$period" jack_pid="" devsim_pid="" i rc mode
  local log="$work/jackd-$period.log"
  export JACK_NO_AUDIO_RESERVATION=1
  for mode in realtime no-realtime; do
    local rt=(-R)
    [[ "$mode" == no-realtime ]] && rt=(--no-realtime)
    # Synchronous (-S): a client late on a busy machine delays messages
    # instead of losing them.
    JACK_DEFAULT_SERVER="$server" jackd "${rt[@]}" -S -n "$server" -d dummy -r "$rate" -p "$period" \
      >"$log" 2>&1 &
    jack_pid=$!
    if timeout 20 jack_wait -s "$server" -w -t 15 >/dev/null 2>&1 && kill -0 "$jack_pid" 2>/dev/null; then
      break
    fi
    kill "$jack_pid" 2>/dev/null || true
    wait "$jack_pid" 2>/dev/null || true
    jack_pid=""
  done
  if [[ -z "$jack_pid" ]]; then
    echo "<!-- $period frames: not measured, jackd did not start -->"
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
    [[ $rc -eq 0 ]] || echo "<!-- $period frames, run $i failed (exit $rc): $(tail -1 "$work/jack-bench.log") -->"
    kill "$devsim_pid" 2>/dev/null || true
    wait "$devsim_pid" 2>/dev/null || true
  done
  kill "$jack_pid" 2>/dev/null || true
  wait "$jack_pid" 2>/dev/null || true
  echo "<!-- $period frames: jackd ($mode) -S -d dummy -r $rate -p $period; xruns reported by jackd: $(grep -ci xrun "$log" || true) -->"
}

# The transfer as users run it under Wine: torvane.exe (the Windows console
# tool, packed with the firmware) under with-jack-seq wine, whose real WinMM
# reaches a jackd of our own through the ALSA sequencer over JACK; beside it,
# on the same server with the same firmware, the native release torvane over
# JACK and over that same sequencer (--midi=alsa). torvane-devsim measures
# each run alike: time per block from the start message to the last block.
# Prints table rows, or one line saying why there are none.
bench_wine_jack() {
  local bin="$1" win_bin="$2" runs="$3" payload="$4" work="$5"
  local period=64 rate=48000 tool
  for tool in torvane-devsim with-jack-seq torvane torvane-pack make-sample-firmware; do
    [[ -x "$bin/$tool" ]] || { echo "NOT MEASURED: $tool is not built in $bin"; return 0; }
  done
  [[ -f "$win_bin/torvane.exe" ]] || { echo "NOT MEASURED: the Windows build's torvane.exe is missing"; return 0; }
  command -v wine >/dev/null || { echo "NOT MEASURED: wine is not installed"; return 0; }
  command -v jackd >/dev/null || { echo "NOT MEASURED: jackd is not installed"; return 0; }
  local server="torvane-wbench-$$" jack_pid="" devsim_pid="" mode i rc
  export JACK_NO_AUDIO_RESERVATION=1
  for mode in realtime no-realtime; do
    local rt=()
    [[ "$mode" == no-realtime ]] && rt=(--no-realtime)
    JACK_DEFAULT_SERVER="$server" jackd "${rt[@]}" -S -n "$server" -d dummy -r "$rate" -p "$period" \
      >"$work/wine-jackd.log" 2>&1 &
    jack_pid=$!
    if timeout 20 jack_wait -s "$server" -w -t 15 >/dev/null 2>&1 && kill -0 "$jack_pid" 2>/dev/null; then
      break
    fi
    kill "$jack_pid" 2>/dev/null || true
    wait "$jack_pid" 2>/dev/null || true
    jack_pid=""
  done
  [[ -n "$jack_pid" ]] || { echo "NOT MEASURED: jackd did not start"; return 0; }
  echo "<!-- jackd ($mode) -S -d dummy -r $rate -p $period; Wine $(wine --version 2>/dev/null) -->"

  local fw="$work/wine-fw.bin" winexe="$work/torvane-wine.exe" native="$work/torvane-native"
  "$bin/make-sample-firmware" "$fw" "$payload" >/dev/null
  "$bin/torvane-pack" "$win_bin/torvane.exe" "$fw" -o "$winexe" >/dev/null
  "$bin/torvane-pack" "$bin/torvane" "$fw" -o "$native" >/dev/null
  local prefix="$ROOT/build/windows/wineprefix" path figures label blocks two_periods
  two_periods=$(awk -v p="$period" -v r="$rate" 'BEGIN { printf "%.2f", 2000 * p / r }')
  for path in wine native-alsa native-jack; do
    figures=()
    blocks=""
    for ((i = 1; i <= runs; i++)); do
      JACK_DEFAULT_SERVER="$server" timeout 300 "$bin/torvane-devsim" --midi=jack --client=wbench \
        --sim-device=loader --sim-reply-delay-ms=0 --quiet --exit-after-complete --timeout-s=240 \
        --expect="$fw" >"$work/wine-devsim.log" 2>&1 &
      devsim_pid=$!
      sleep 1  # its ports exist before the tool (Wine lists ports once) starts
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
        echo "<!-- $path run $i failed: $(grep -v '^ALSA lib' "$work/wine-tool.log" | tail -1) -->"
        continue
      fi
      figures+=("$(sed -n 's/.* \([0-9.]*\) ms per block$/\1/p' "$work/wine-devsim.log" | tail -1)")
      blocks="$(sed -n 's/^verdict: \([0-9]*\) blocks in .*/\1/p' "$work/wine-devsim.log" | tail -1)"
    done
    WINEPREFIX="$prefix" "$(wineserver_path || echo false)" -k >/dev/null 2>&1 || true
    [[ ${#figures[@]} -gt 0 ]] || continue
    case "$path" in
      wine) label="torvane.exe under Wine: WinMM, Wine's ALSA MIDI driver, with-jack-seq" ;;
      native-alsa) label="torvane (Linux): RtMidi's ALSA backend, with-jack-seq" ;;
      native-jack) label="torvane (Linux): our JACK ports (--midi=jack)" ;;
    esac
    printf '%s\n' "${figures[@]}" | sort -n | awk -v label="$label" -v period="$period" -v payload="$payload" \
      -v blocks="$blocks" -v two="$two_periods" -v runs="${#figures[@]}" '
      { v[NR] = $1 }
      END { m = v[int((NR + 1) / 2)]
            printf "| %s | %d | %d B | %d | %d | %.2f ms | %.2f – %.2f ms | %s ms | %.2f |\n",
                   label, period, payload, blocks, runs, m, v[1], v[NR], two, m / two }'
  done
  echo "<!-- xruns reported by jackd: $(grep -ci xrun "$work/wine-jackd.log" || true) -->"
  kill "$jack_pid" 2>/dev/null || true
  wait "$jack_pid" 2>/dev/null || true
}

bench() {
  local quick=0
  [[ "${1:-}" == quick || "${1:-}" == --quick ]] && quick=1
  local start preset=linux-release
  start=$(date +%s)
  ensure_packages
  mkdir -p build
  local dir="build/$preset"
  cmake --preset "$preset" >"build/.$preset.configure.log" 2>&1 || {
    cat "build/.$preset.configure.log" >&2
    die "bench: configure failed"
  }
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
    "${gb_flags[@]}" | tee "$work/functions.txt" >&2 || die "bench: torvane_bench_functions failed"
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
    bench_jack "$bin" "$data" 1 16384 "$work" >"$work/jack.md"
  else
    bench_jack "$bin" "$data" 3 65536 "$work" >"$work/jack.md"
  fi
  log "bench: Wine's WinMM over JACK"
  if cmake --preset windows >"build/.windows.configure.log" 2>&1 &&
     cmake --build --preset windows -j "$JOBS" --target torvane >"$work/windows-build.log" 2>&1; then
    if [[ $quick -eq 1 ]]; then
      bench_wine_jack "$bin" "$ROOT/build/windows/bin" 1 16384 "$work" >"$work/wine.md"
    else
      bench_wine_jack "$bin" "$ROOT/build/windows/bin" 3 65536 "$work" >"$work/wine.md"
    fi
  else
    echo "NOT MEASURED: the Windows build of torvane.exe failed (see $work/windows-build.log)" >"$work/wine.md"
  fi
  load_after="$(bench_load)"

  local md="$ROOT/BENCHMARKS.md"
  {
    echo "# Benchmarks"
    echo
    echo "Written by \`./run bench\`$([[ $quick -eq 1 ]] && echo ' quick (small sizes: figures for checking, not for quoting)'); every figure below comes from that run."
    echo
    echo "## Machine"
    echo
    bench_machine
    echo "- Load average (1, 5, 15 min) before the run: $load_before; after: $load_after. This machine"
    echo "  is shared with other builds and tests; see the method for what that does to the figures."
    if bench_busy "$load_before" || bench_busy "$load_after"; then
      echo "- **Not judged:** the 1-minute load average was above 1.5 before or after the run, so the"
      echo "  figures below show the machine's other work as much as the tool's; run again when it is quiet."
    fi
    echo
    cat "$BENCH_TEXT_DIR/method.md"
    echo
    echo "## Figures"
    echo
    cat "$work/link.md"
    cat "$work/rt.md"
    echo "### Over JACK (real ports) against torvane-devsim"
    echo
    if grep -q '^NOT MEASURED' "$work/jack.md"; then
      sed -n 's/^NOT MEASURED: /Not measured: /p' "$work/jack.md"
    else
      cat "$work/jack-table.md"
      grep '^<!--' "$work/jack.md" | sed 's/^<!-- *//; s/ *-->$//; s/^/- /' || true
    fi
    echo
    echo "### Over Wine's WinMM to JACK against torvane-devsim"
    echo
    echo "The Windows console tool as users run it under Wine (packed, reading itself), and beside it the"
    echo "native tool, on one jackd of the run's own with one firmware. The device measures every run"
    echo "alike, from the start message to the last block. torvane-devsim answers in the JACK cycle that"
    echo "brought the block, so a path that adds no latency of its own comes to about one period a block;"
    echo "two periods is what one more cycle on the way costs."
    echo
    if grep -q '^NOT MEASURED' "$work/wine.md"; then
      sed -n 's/^NOT MEASURED: /Not measured: /p' "$work/wine.md"
    else
      echo "| Path | JACK period | Payload | Blocks | Runs | Per block (median) | min – max | Two periods | Ratio |"
      echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
      grep '^|' "$work/wine.md" || true
      grep '^<!--' "$work/wine.md" | sed 's/^<!-- *//; s/ *-->$//; s/^/- /' || true
    fi
    echo
    echo "### Loading and packing (Google Benchmark, median of 5 repetitions, CPU time)"
    echo
    cat "$work/functions.md"
    echo
    echo "Google Benchmark's own output:"
    echo
    echo '```'
    grep -v '^\*\*\*' "$work/functions.txt" || true
    echo '```'
    echo
    cat "$BENCH_TEXT_DIR/fixes.md"
    echo
    echo "## Repeating the figures"
    echo
    echo '```sh'
    echo './run bench            # builds linux-release, runs everything, rewrites BENCHMARKS.md (about 10 min)'
    echo './run bench quick      # small sizes, about a minute: checks that everything runs'
    echo "$dir/bin/torvane_bench_link transfer --link=usb --payload=1048576 --runs=3 [--plain-poll]"
    echo "$dir/bin/torvane_bench_link discovery --device=application --runs=3"
    echo "$dir/bin/torvane_bench_link memory"
    echo "$dir/bin/torvane_bench_functions --benchmark_filter=Pack"
    echo '```'
  } >"$md"
  log "bench: wrote BENCHMARKS.md in $(( $(date +%s) - start )) s"
  [[ $suite_rc -eq 0 ]] || die "bench: some figures are missing (see BENCHMARKS.md)"
}

bench "$@"
