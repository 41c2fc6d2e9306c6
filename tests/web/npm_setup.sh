#!/usr/bin/env bash
# The browser tests' Node packages (package.json, pinned in
# package-lock.json), installed with `npm ci` into DIR/node_modules: a CTest
# fixture of the web preset, so a fresh clone needs nothing by hand. Done
# again only when the lock file changed. puppeteer-core downloads no browser
# (the tests use Debian's chromium), and no install script runs.
#
#   npm_setup.sh SOURCE_DIR DIR
set -euo pipefail

source_dir="$1"
dir="$2"

command -v node >/dev/null || { echo "FAIL: node is not installed (./run deps installs it)"; exit 1; }
command -v npm >/dev/null || { echo "FAIL: npm is not installed (./run deps installs it)"; exit 1; }
major="$(node -p 'process.versions.node.split(".")[0]')"
[[ $major -ge 18 ]] || { echo "FAIL: node $(node --version) is too old: puppeteer-core 24 needs 18 or newer"; exit 1; }

mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
stamp="$dir/node_modules/.torvane-package-lock.json"
if [[ -f "$stamp" ]] && cmp -s "$stamp" "$source_dir/package-lock.json" &&
   [[ -f "$dir/node_modules/puppeteer-core/package.json" ]]; then
  echo "node packages up to date in $dir/node_modules (node $(node --version))"
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dir/"
export PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_HEADLESS_SHELL_DOWNLOAD=1
npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=warn
version="$(cd "$dir" && node -p "require('puppeteer-core/package.json').version")"
cp "$source_dir/package-lock.json" "$stamp"
echo "installed: puppeteer-core $version (node $(node --version))"
