#!/usr/bin/env bash
# ./run build [PRESET...]: configure and build only (default: linux).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

cmd_build() {
  ensure_packages
  mkdir -p build
  local presets=("$@") preset status=0
  [[ ${#presets[@]} -eq 0 ]] && presets=(linux)
  for preset in "${presets[@]}"; do
    configure_and_build "$preset" || status=1
  done
  return $status
}

cmd_build "$@"
