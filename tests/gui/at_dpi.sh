#!/usr/bin/env bash
# Runs one GUI test command with Wine's screen set to DPI dots per inch (what
# a Windows display scaled to DPI/96 gives a program), on the GUI test's own
# Wine prefix (TORVANE_WINEPREFIX), then through with_display.sh:
#
#   at_dpi.sh DPI ARTIFACT_DIR WINE_RUN COMMAND [ARGS...]
#
# Wine takes LogPixels when a program starts; both places it has read it
# from over its versions are set. The prefix's server, which setting them
# starts before there is a display to show windows on, is stopped again.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../testing/services/wineserver_path.sh"

dpi="$1" artifacts="$2" wine_run="$3"
shift 3
[[ -n "${TORVANE_WINEPREFIX:-}" ]] || { echo "at_dpi: TORVANE_WINEPREFIX is not set" >&2; exit 1; }
value=$(printf '0x%x' "$dpi")
for key in 'HKCU\Control Panel\Desktop' 'HKCC\Software\Fonts'; do
  "$wine_run" reg add "$key" /v LogPixels /t REG_DWORD /d "$value" /f >/dev/null 2>&1 ||
    { echo "at_dpi: cannot set LogPixels under $key" >&2; exit 1; }
done
ws="$(wineserver_path)" || { echo "at_dpi: no wineserver" >&2; exit 1; }
WINEPREFIX="$TORVANE_WINEPREFIX" "$ws" -k >/dev/null 2>&1 || true
WINEPREFIX="$TORVANE_WINEPREFIX" "$ws" -w >/dev/null 2>&1 || true
exec "$(dirname "${BASH_SOURCE[0]}")/with_display.sh" "$artifacts" "$wine_run" "$@"
