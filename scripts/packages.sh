#!/usr/bin/env bash
# The Debian 12 packages the build, the tests and the tools need, and their
# install: `./run deps [release]`. common.sh sources this file for
# ensure_packages; run as a program it is the deps command.

# Debian 12 packages the build, the tests and the tools need.
PACKAGES=(
  cmake ninja-build g++ make pkg-config ccache
  libgtest-dev libgmock-dev googletest
  g++-mingw-w64-x86-64 wine wine64
  xvfb xdotool x11-apps x11-utils imagemagick
  jackd2 librtmidi-dev libjack-jackd2-dev libasound2-dev
  libcli11-dev libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  util-linux procps python3
  osslsigncode openssl
  emscripten chromium
)

# What `./run repro` and `./run release` need besides: zip, man pages from
# --help, the Debian package's tools and checks, and a clean Debian 12 to
# install it into.
RELEASE_PACKAGES=(zip unzip help2man dpkg-dev file lintian debootstrap)

# ---------------------------------------------------------------------------
# Packages: one idempotent step; asks apt only when something is missing.
# ---------------------------------------------------------------------------
ensure_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  # Node and npm for the browser tests (tests/web installs puppeteer-core
  # with npm): a node already there is kept, with the npm it brings (say
  # nodesource's nodejs, which carries its own); Debian's otherwise.
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
  [[ ${#missing[@]} -eq 0 ]] && return 0
  log "installing: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || die "not root and no sudo: install ${missing[*]}"
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -q
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -q "${missing[@]}"
}


cmd_deps() {
  case "${1:-}" in
    "") ensure_packages ;;
    release) ensure_packages "${RELEASE_PACKAGES[@]}" ;;
    *) die "deps: unknown list '$1' (none, or release)" ;;
  esac
}

if [[ "${BASH_SOURCE[0]}" == "$0" && -z "${TORVANE_COMMON_SOURCED:-}" ]]; then
  set -euo pipefail
  source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
  cmd_deps "$@"
fi
