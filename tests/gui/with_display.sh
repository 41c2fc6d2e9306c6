#!/usr/bin/env bash
# Runs one GUI test command under Wine with an X display:
#
#   with_display.sh ARTIFACT_DIR COMMAND [ARGS...]
#
# The display of CTest's Xvfb fixture when TORVANE_XVFB_DISPLAY_FILE names
# one (tests labelled xvfb), else DISPLAY from the environment when there is
# one; otherwise an Xvfb of our own for this command, stopped
# afterwards, together with the wineserver of the GUI tests' own Wine prefix
# (TORVANE_WINEPREFIX, set by CMake), so that nothing holds the display that
# is gone. With a display from outside, the server ends by itself when idle.
# Screenshots the command left as .bmp in ARTIFACT_DIR are converted to .png
# when ImageMagick is there.
set -uo pipefail

artifacts="$1"
shift
mkdir -p "$artifacts"

xvfb_pid=""
fifo_dir=""
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/wineserver_path.sh"
cleanup() {
  if [[ -n "$xvfb_pid" ]]; then
    # Our display goes away: first everything of the GUI prefix that may
    # still hold it, waiting until its server is really gone.
    if [[ -n "${TORVANE_WINEPREFIX:-}" ]] && ws="$(wineserver_path)"; then
      WINEPREFIX="$TORVANE_WINEPREFIX" "$ws" -k >/dev/null 2>&1 || true
      WINEPREFIX="$TORVANE_WINEPREFIX" "$ws" -w >/dev/null 2>&1 || true
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  [[ -n "$fifo_dir" ]] && rm -rf "$fifo_dir"
}
trap cleanup EXIT

if [[ -n "${TORVANE_XVFB_DISPLAY_FILE:-}" ]]; then
  DISPLAY="$(cat "$TORVANE_XVFB_DISPLAY_FILE" 2>/dev/null)"
  [[ -n "$DISPLAY" ]] || { echo "with_display: no display in $TORVANE_XVFB_DISPLAY_FILE (Xvfb fixture)" >&2; exit 1; }
  export DISPLAY
fi
if [[ -z "${DISPLAY:-}" ]]; then
  command -v Xvfb >/dev/null || { echo "with_display: no DISPLAY and no Xvfb" >&2; exit 1; }
  fifo_dir="$(mktemp -d)"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo_dir/display" >"$fifo_dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  display=""
  for _ in $(seq 100); do
    display="$(cat "$fifo_dir/display" 2>/dev/null || true)"
    [[ -n "$display" ]] && break
    sleep 0.1
  done
  [[ -n "$display" ]] || { cat "$fifo_dir/xvfb.log" >&2; echo "with_display: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":${display//[^0-9]/}"
fi

# Without a window manager nobody draws the dialogs' frames and captions;
# Wine draws them itself when windows are not to be decorated by one.
if [[ -n "${TORVANE_WINEPREFIX:-}" && ! -f "$TORVANE_WINEPREFIX/.torvane-undecorated" ]]; then
  "$1" reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1 &&
    touch "$TORVANE_WINEPREFIX/.torvane-undecorated"
fi

"$@"
status=$?

if command -v convert >/dev/null; then
  for bmp in "$artifacts"/*.bmp; do
    [[ -f "$bmp" ]] && convert "$bmp" "${bmp%.bmp}.png" 2>/dev/null && rm -f "$bmp"
  done
fi
exit $status
