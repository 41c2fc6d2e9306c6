#!/usr/bin/env bash
# ./run repro: the release built in two fresh clones and compared byte for byte.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# ---------------------------------------------------------------------------
# Reproducible builds: the same commit built in two fresh clones, in folders
# of different names and path lengths, with the compiler cache off, must give
# the same bytes.
# ---------------------------------------------------------------------------

# What `./run repro` compares: the programs a release ships, as built, and
# the release's zip and package.
REPRO_FILES=(
  build/windows/bin/Torvane.exe build/windows/bin/torvane.exe build/windows/bin/torvane-pack.exe
  build/linux-release/bin/torvane build/linux-release/bin/torvane-pack
  build/linux-release/bin/torvane-devsim
)

# The seconds since 1970 of a checkout's last commit: what every dated thing
# of a build (archive members, package files) takes as its date.
commit_epoch() { git -C "$1" log -1 --format=%ct; }

repro() {
  ensure_packages "${RELEASE_PACKAGES[@]}"
  local start commit version
  start=$(date +%s)
  commit="$(git rev-parse HEAD)"
  version="$(project_version)"
  [[ -z "$(git status --porcelain --untracked-files=no)" ]] ||
    log "repro: uncommitted changes are not in the clones; building commit ${commit:0:12}"
  local base="$ROOT/build/repro"
  # Two names of different lengths: a build path that leaks into a binary
  # changes its bytes, and often its layout too.
  local clones=("$base/a" "$base/second-clone-in-a-longer-folder")
  rm -rf "$base"
  mkdir -p "$base"
  local clone file status=0 t0
  for clone in "${clones[@]}"; do
    git clone --quiet --no-checkout "$ROOT" "$clone" || die "repro: git clone failed"
    git -C "$clone" -c advice.detachedHead=false checkout --quiet --detach "$commit" ||
      die "repro: checkout of $commit failed"
  done
  # Each clone makes a whole release of its own, the compiler cache off: it
  # would hand the second clone the first one's objects.
  for clone in "${clones[@]}"; do
    t0=$(date +%s)
    log "repro: release in ${clone#"$ROOT"/}"
    CCACHE_DISABLE=1 "$clone/run" release >"$clone.log" 2>&1 ||
      { tail -30 "$clone.log" >&2; die "repro: the release failed in $clone (log: $clone.log)"; }
    log "repro: built in $(( $(date +%s) - t0 )) s"
  done
  echo
  echo "Commit $commit, built in:"
  printf '  %s\n' "${clones[@]#"$ROOT"/}"
  local files=("${REPRO_FILES[@]}" "build/release/torvane-$version-windows-x86_64.zip"
               "build/release/torvane_${version}_amd64.deb")
  for file in "${files[@]}"; do
    local a="${clones[0]}/$file" b="${clones[1]}/$file" ha hb
    [[ -f "$a" && -f "$b" ]] || { echo "$file  MISSING"; status=1; continue; }
    ha="$(sha256sum <"$a" | cut -d' ' -f1)"
    hb="$(sha256sum <"$b" | cut -d' ' -f1)"
    if cmp -s "$a" "$b"; then
      printf '%-58s %s  identical\n' "$file" "$ha"
    else
      printf '%-58s %s\n%-58s %s  DIFFERENT (%s bytes differ)\n' "$file" "$ha" "" "$hb" \
        "$(cmp -l "$a" "$b" 2>/dev/null | wc -l)"
      status=1
    fi
  done
  echo "Took $(( $(date +%s) - start )) s."
  [[ $status -eq 0 ]] || die "repro: the two builds differ (both kept under build/repro/)"
}


project_version() { sed -n 's/^project(Torvane VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt"; }

repro "$@"
