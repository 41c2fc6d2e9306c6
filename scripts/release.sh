#!/usr/bin/env bash
# ./run release [--check]: the Windows zip, the Debian package, SHA256SUMS and lintian.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---------------------------------------------------------------------------
# Release: build/release/ gets a zip of the Windows tools and a Debian package
# of the Linux tools, each with the README, the licence and the notices, and
# SHA256SUMS. Dates inside them are the last commit's (SOURCE_DATE_EPOCH).
# ---------------------------------------------------------------------------

project_version() { sed -n 's/^project(Torvane VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"; }

release_build() {  # preset log [cmake options...] -- targets...
  local preset="$1" log="$2"
  shift 2
  local options=()
  while [[ $# -gt 0 && "$1" != -- ]]; do options+=("$1"); shift; done
  shift
  cmake --preset "$preset" "${options[@]}" >"$log" 2>&1 &&
    cmake --build --preset "$preset" -j "$JOBS" --target "$@" >>"$log" 2>&1 ||
    { tail -30 "$log" >&2; die "release: $preset build failed (log: $log)"; }
}

# Gives every file and folder under DIR the commit's date and plain
# permissions, so that an archive of it does not depend on when or by whom
# it was unpacked or built.
normalise_tree() {  # dir
  find "$1" -type d -exec chmod 755 {} +
  find "$1" -type f -exec chmod 644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# The zip of the Windows tools. Torvane.exe (the dialog) and torvane.exe (the
# console tool) cannot share a folder on Windows, whose names ignore case:
# the console tool lives in console/.
release_zip() {  # version out
  local version="$1" out="$2" name
  name="torvane-$version-windows-x86_64"
  local stage="$out/.stage" bin="$ROOT/build/windows/bin"
  rm -rf "$stage"
  mkdir -p "$stage/$name/console"
  cp "$bin/Torvane.exe" "$bin/torvane-pack.exe" "$stage/$name/"
  cp "$bin/torvane.exe" "$stage/$name/console/"
  cp "$ROOT/README.md" "$stage/$name/README.md"
  cp "$ROOT/LICENSE" "$stage/$name/LICENSE.txt"
  cp "$ROOT/NOTICE" "$stage/$name/NOTICE.txt"
  local sums
  sums="$(cd "$stage/$name" && find . -type f | sed 's#^\./##' | LC_ALL=C sort | xargs sha256sum)"
  printf '%s\n' "$sums" >"$stage/$name/SHA256SUMS"
  normalise_tree "$stage"
  # -X: no owner ids or extra time fields; names in one fixed order; times
  # as UTC (zip stores local time).
  (cd "$stage" && find "$name" | LC_ALL=C sort | TZ=UTC zip -q -X -@ "$out/$name.zip") ||
    die "release: zip failed"
  rm -rf "$stage"
  echo "$name.zip"
}

# The Debian package of the Linux tools, from the install rules in CMake.
release_deb() {  # out
  local out="$1" work="$1/.cpack" deb
  rm -rf "$work"
  (cd "$ROOT/build/linux-release" && cpack -G DEB -B "$work") >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; die "release: cpack failed"; }
  deb="$(cd "$work" && ls torvane_*.deb)"
  mv "$work/$deb" "$out/$deb"
  rm -rf "$work"
  echo "$deb"
}

# Installs the package with apt-get into a clean Debian 12 (a debootstrap
# chroot, kept as a tarball under build/ so that later runs only unpack it)
# and runs the programs from PATH there.
RELEASE_CHECK_SUITE=bookworm
RELEASE_CHECK_MIRROR=http://deb.debian.org/debian
release_check_install() {  # deb version
  local deb="$1" version="$2"
  local cache="$ROOT/build/release-check/debian-$RELEASE_CHECK_SUITE-minbase.tar.gz"
  local root="$ROOT/build/release-check/root" t0
  [[ $(id -u) -eq 0 ]] || die "release --check: debootstrap and chroot need root"
  mkdir -p "$(dirname "$cache")"
  if [[ ! -f "$cache" ]]; then
    t0=$(date +%s)
    log "release --check: debootstrap $RELEASE_CHECK_SUITE (once; cached in ${cache#"$ROOT"/})"
    rm -rf "$root"
    debootstrap --variant=minbase "$RELEASE_CHECK_SUITE" "$root" "$RELEASE_CHECK_MIRROR" \
      >"$ROOT/build/release-check/debootstrap.log" 2>&1 ||
      { tail -20 "$ROOT/build/release-check/debootstrap.log" >&2; die "release --check: debootstrap failed"; }
    tar -C "$root" -czf "$cache.part" . && mv "$cache.part" "$cache"
    log "release --check: debootstrap took $(( $(date +%s) - t0 )) s"
  fi
  rm -rf "$root"
  mkdir -p "$root"
  tar -C "$root" -xzf "$cache"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  cp "$deb" "$root/tmp/"
  local in_root=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                 DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 chroot "$root")
  local log_file="$ROOT/build/release-check/install.log"
  t0=$(date +%s)
  { "${in_root[@]}" apt-get update -q &&
      "${in_root[@]}" apt-get install -y -q --no-install-recommends "/tmp/${deb##*/}"; } >"$log_file" 2>&1 ||
    { tail -30 "$log_file" >&2; die "release --check: apt-get install failed (log: $log_file)"; }
  echo "apt-get install ./${deb##*/} on a clean Debian 12 took $(( $(date +%s) - t0 )) s; it brought in:"
  sed -n 's/^Unpacking \([^ ]*\) .*/\1/p' "$log_file" | LC_ALL=C sort | paste -sd' ' | fold -s -w 96 |
    sed 's/^/  /; s/ *$//'
  local program printed status=0
  for program in torvane torvane-pack torvane-devsim; do
    printed="$("${in_root[@]}" sh -c "command -v $program && $program --version" 2>&1)" || true
    if [[ "$printed" == "/usr/bin/$program"$'\n'"$version" ]]; then
      echo "  $program --version from PATH ($(head -1 <<<"$printed")): $version"
    else
      echo "  $program --version FAILED: $printed"
      status=1
    fi
  done
  rm -rf "$root"
  [[ $status -eq 0 ]] || die "release --check: the installed programs did not run"
}

release() {
  local check=0
  case "${1:-}" in
    "") ;;
    --check) check=1 ;;
    *) die "release: unknown option '$1' (--check installs the package into a clean Debian 12)" ;;
  esac
  ensure_packages "${RELEASE_PACKAGES[@]}"
  local start version out="$ROOT/build/release" t0
  start=$(date +%s)
  version="$(project_version)"
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH="$(commit_epoch "$ROOT")"
  [[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
    log "release: uncommitted changes: this is not the build of commit $(git rev-parse --short HEAD)"
  mkdir -p build
  rm -rf "$out"
  mkdir -p "$out"

  t0=$(date +%s)
  log "release: Windows tools (windows preset)"
  release_build windows "$out/windows-build.log" -- Torvane torvane torvane-pack
  log "release: Linux tools and man pages (linux-release preset)"
  release_build linux-release "$out/linux-build.log" -DTORVANE_MAN_PAGES=ON -- \
    torvane torvane-pack torvane-devsim torvane_package_files
  log "release: built in $(( $(date +%s) - t0 )) s"

  local zip deb
  zip="$(release_zip "$version" "$out")"
  deb="$(release_deb "$out")"
  (cd "$out" && sha256sum "$zip" "$deb" >SHA256SUMS)

  echo
  echo "build/release/ (commit $(git rev-parse --short HEAD), dated $(date -u -d "@$SOURCE_DATE_EPOCH" '+%F %T') UTC):"
  (cd "$out" && sed 's/^/  /' SHA256SUMS)
  echo
  echo "$zip:"
  unzip -Z1 "$out/$zip" | sed 's/^/  /'
  echo
  echo "$deb:"
  dpkg-deb -f "$out/$deb" Version Depends | sed 's/^/  /'
  dpkg-deb -c "$out/$deb" | awk '$NF !~ /\/$/ { print "  " $NF }'
  echo
  local lintian_status=0
  # Its notice about running as root goes to stderr, shown only if it fails.
  lintian --tag-display-limit 0 "$out/$deb" >"$out/lintian.txt" 2>"$out/.lintian.err" || lintian_status=$?
  if [[ -s "$out/lintian.txt" ]]; then
    echo "lintian:"
    sed 's/^/  /' "$out/lintian.txt"
  else
    echo "lintian: no tags"
  fi
  grep -q '^E: ' "$out/lintian.txt" && die "release: lintian reports errors (build/release/lintian.txt)"
  [[ $lintian_status -eq 0 ]] || { cat "$out/.lintian.err" >&2; die "release: lintian failed (exit $lintian_status)"; }
  rm -f "$out/.lintian.err"
  if [[ $check -eq 1 ]]; then
    echo
    release_check_install "$out/$deb" "$version"
  fi
  echo
  echo "Took $(( $(date +%s) - start )) s."
}


commit_epoch() { git -C "$1" log -1 --format=%ct; }

release "$@"
