#!/usr/bin/env bash
# ./run demo: install, build, and upgrade a simulated device.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

demo() {
  ensure_packages
  local preset=linux-release
  local build="$ROOT/build/$preset"
  mkdir -p "$ROOT/build"
  log "building the terminal tool, the packaging tool and a sample firmware ($preset)"
  configure_preset "$preset" || die "configure failed"
  cmake --build --preset "$preset" -j "$JOBS" --target torvane torvane-pack sample_firmware \
    || die "build failed"

  local firmware="$build/firmware/sample-firmware.bin"
  local packed="$build/demo/torvane"
  mkdir -p "$build/demo"
  log "packing $(basename "$firmware") into the tool: $packed"
  "$build/bin/torvane-pack" "$build/bin/torvane" "$firmware" -o "$packed" || die "packing failed"
  "$build/bin/torvane-pack" --info "$packed"

  log "upgrading a simulated device that starts in its application (USB-like link, real time)"
  local status=0
  "$packed" --midi=sim --sim-device=application || status=$?

  log "the firmware file that was packed:"
  sha256sum "$firmware"
  if [[ $status -eq 0 ]]; then
    log "demo done: the device rebuilt the firmware; compare the hashes above"
  else
    log "demo: the run did not complete (exit $status)"
  fi
  return "$status"
}


demo "$@"
