#!/usr/bin/env bash
# The ALSA sequencer over JACK, end to end, on the JACK server that CTest
# started (TORVANE_JACK_SERVER); exits 77 (skipped) without one.
#
#   jack_seq.sh BIN_DIR WORK_DIR
set -euo pipefail

bin="$1"
work="$2"
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/jack_server.sh"
use_test_jack_server
# The preloaded library comes before an AddressSanitizer build's runtime in
# the list of libraries; the runtime would refuse to start for that alone.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
rm -rf "$work"
mkdir -p "$work"

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# 1. jack_seq_check prints a line per check and exits 0 when all passed.
set +e
timeout 60 "$bin/with-jack-seq" "$bin/jack_seq_check" >"$work/check.out" 2>"$work/check.err"
rc=$?
set -e
cat "$work/check.out"
[[ $rc -eq 0 ]] || fail "jack_seq_check exited with $rc"
grep -q '^FAIL' "$work/check.out" && fail "a check failed"
grep -qx '0 failed' "$work/check.out" || fail "jack_seq_check did not finish"
# The one unsupported call it makes says so on stderr, in one line; the
# library says nothing else.
expected_err='jack-seq: snd_seq_set_client_pool_output is not supported'
if [[ "$(cat "$work/check.err")" != "$expected_err" ]]; then
  echo "--- stderr"; cat "$work/check.err"
  fail "stderr is not the one line: $expected_err"
fi

# 2. Without a JACK server there is no sequencer: torvane says so in one line
# of its own, with nothing from ALSA's library or ours before it.
set +e
JACK_DEFAULT_SERVER="jack-seq-absent-$$" timeout 20 "$bin/with-jack-seq" "$bin/torvane" list --midi=alsa \
  >"$work/absent.out" 2>&1
rc=$?
set -e
expected='no ALSA sequencer (No such file or directory): load the snd-seq module, or choose another --midi'
[[ $rc -ne 0 ]] || fail "torvane list --midi=alsa without a JACK server exited 0"
if ! grep -qF "$expected" "$work/absent.out" || [[ $(wc -l <"$work/absent.out") -ne 1 ]]; then
  echo "--- torvane list --midi=alsa, no server"; cat "$work/absent.out"
  fail "expected the one line: $expected"
fi

if [[ $failed -ne 0 ]]; then exit 1; fi
echo "PASS"
