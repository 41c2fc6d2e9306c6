# Sourced by ./run and the test scripts: where Wine's server is. Debian puts
# it outside PATH (/usr/lib/wine) unless wine-binfmt or a symlink adds it.
wineserver_path() {
  local c
  for c in "$(command -v wineserver || true)" /usr/lib/wine/wineserver64 /usr/lib/wine/wineserver; do
    [[ -n "$c" && -x "$c" ]] && { echo "$c"; return 0; }
  done
  return 1
}
