#!/usr/bin/env bash
# Signed tools, as a maker publishes them: the packed Torvane.exe and a packed
# torvane.exe signed (Authenticode) by osslsigncode with a throw-away
# certificate, then checked with the native tools. The end-to-end tests
# (tests/e2e/wine_jack.sh, scenarios *_signed) run what this leaves in OUT_DIR:
#   Torvane.exe      the packed fixture Torvane.exe (sample-1000.bin), signed
#   torvane.exe      torvane.exe packed with sample-1003.bin, signed
#   sample-1003.bin  its payload: 1003 bytes end 5 bytes short of a multiple
#                    of 8, so signing pads the file before the table
#   Torvane-tampered.exe, torvane-tampered.exe
#                    the two signed tools with one payload byte changed
#                    after signing: their signature no longer holds
#
#   sign_fixture.sh NATIVE_BIN DIALOG PACKED_DIALOG CONSOLE OUT_DIR
#
# NATIVE_BIN: a native release build's bin folder (torvane, torvane-pack,
# make-sample-firmware); DIALOG and CONSOLE: Torvane.exe and torvane.exe as
# built; PACKED_DIALOG: the packed Torvane.exe of the pack fixture.
set -euo pipefail

native="$1" dialog="$2" packed_dialog="$3" console="$4" out="$5"

fail() {
  echo "FAIL: $*"
  exit 1
}

for tool in osslsigncode openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./run deps installs it)"
done
for tool in torvane torvane-pack make-sample-firmware; do
  [[ -x "$native/$tool" ]] ||
    fail "$native/$tool is missing: build the native release tools first (./run build linux-release)"
done

rm -rf "$out"
mkdir -p "$out/work"
work="$out/work"

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Torvane Test Maker" >"$work/openssl.log" 2>&1 || fail "openssl: $(cat "$work/openssl.log")"

sign() {
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -n Torvane -in "$1" -out "$2" \
    >"$work/sign.log" 2>&1 || fail "osslsigncode sign $1: $(cat "$work/sign.log")"
}

verify() {
  osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.log" 2>&1
}

# What `torvane-pack --info` says is the tool part's hash (it exits 1 for a
# file without an image, such as a tool as built).
tool_hash() {
  { "$native/torvane-pack" --info "$1" || true; } | sed -n 's/^  tool part SHA-256: //p'
}

"$native/make-sample-firmware" "$out/sample-1003.bin" 1003 7 >/dev/null
"$native/torvane-pack" "$console" "$out/sample-1003.bin" -o "$work/torvane-packed.exe" >/dev/null
sign "$packed_dialog" "$out/Torvane.exe"
sign "$work/torvane-packed.exe" "$out/torvane.exe"

# Each signed tool: the signature holds, and the native reader takes the
# image for well-formed with the certificate table behind the payload.
for case in "Torvane.exe 1000" "torvane.exe 1003"; do
  read -r name bytes <<<"$case"
  file="$out/$name"
  verify "$file" || fail "osslsigncode verify $name: $(cat "$work/verify.log")"
  grep -q '^Signature verification: ok' "$work/verify.log" ||
    fail "osslsigncode verify $name did not say ok: $(cat "$work/verify.log")"
  set +e
  info="$("$native/torvane" --image "$file" info)"
  rc=$?
  set -e
  echo "$info"
  [[ $rc -eq 0 ]] || fail "torvane --image $name info exited $rc"
  # Signing pads to 8 bytes: the table starts at the payload's end rounded
  # up; it runs to the end of the file.
  end=$((2097664 + bytes))
  table=$(((end + 7) / 8 * 8))
  length=$(($(stat -c %s "$file") - table))
  expected=("$name: well-formed firmware image"
    "  payload: $bytes bytes at offset 2097664"
    "  certificate table: $length bytes at offset $table, behind $((table - end)) bytes of padding (a signed tool; the signature is not checked here)")
  for line in "${expected[@]}"; do
    grep -qxF -- "$line" <<<"$info" || fail "torvane info on $name did not say '$line'"
  done
done

# The tool part's hash is the build's, packed or not, signed or not.
built="$(tool_hash "$dialog")"
[[ "$built" =~ ^[0-9a-f]{64}$ ]] || fail "no tool part hash for Torvane.exe as built: '$built'"
for file in "$packed_dialog" "$out/Torvane.exe"; do
  [[ "$(tool_hash "$file")" == "$built" ]] || fail "the tool part hash of $file differs from the build's"
done
[[ "$(tool_hash "$out/torvane.exe")" == "$(tool_hash "$console")" ]] ||
  fail "the tool part hash of the signed torvane.exe differs from the build's"
[[ "$(tool_hash "$out/torvane.exe")" != "$built" ]] || fail "torvane.exe and Torvane.exe hash alike"
echo "tool part SHA-256 of Torvane.exe, packed and signed alike: $built"

# Signed before packing: the packer takes the signature off and says so; the
# result is the packed tool but for the CheckSum field signing wrote.
sign "$dialog" "$work/Torvane-signed.exe"
"$native/torvane-pack" "$work/Torvane-signed.exe" "$(dirname "$packed_dialog")/sample-1000.bin" \
  -o "$work/Torvane-repacked.exe" >"$work/pack.out" 2>&1 || fail "packing a signed tool: $(cat "$work/pack.out")"
cat "$work/pack.out"
[[ $(wc -l <"$work/pack.out") -eq 1 ]] && grep -q '^torvane-pack: removed the signature of ' "$work/pack.out" ||
  fail "packing a signed tool did not say so in one line"
[[ $(stat -c %s "$work/Torvane-repacked.exe") -eq $(stat -c %s "$packed_dialog") ]] ||
  fail "the signed tool packed to another length than the unsigned one"
[[ "$(tool_hash "$work/Torvane-repacked.exe")" == "$built" ]] ||
  fail "the signed tool packed to another tool part than the unsigned one"
differing=$({ cmp -l "$work/Torvane-repacked.exe" "$packed_dialog" || true; } | wc -l)
[[ $differing -le 4 ]] || fail "the signed tool, packed, differs from the unsigned one in $differing bytes"
! verify "$work/Torvane-repacked.exe" || fail "the packed file still verifies as signed"

# Signed after packing, packed again: refused, nothing written.
set +e
"$native/torvane-pack" "$out/Torvane.exe" "$out/sample-1003.bin" -o "$work/again.exe" >"$work/pack.out" 2>&1
rc=$?
set -e
cat "$work/pack.out"
[[ $rc -eq 1 ]] || fail "packing a packed and signed tool exited $rc, expected 1"
grep -q 'is already packed and signed' "$work/pack.out" || fail "packing a packed and signed tool did not say why"
[[ ! -e "$work/again.exe" ]] || fail "packing a packed and signed tool wrote a file"

# A payload byte changed after signing: the signature no longer holds (the
# reader does not judge it: the image still reads as well-formed).
tamper() {  # signed file, changed copy
  cp "$1" "$2"
  local byte
  byte=$(od -An -tu1 -j $((2097664 + 500)) -N1 "$2" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" |
    dd of="$2" bs=1 seek=$((2097664 + 500)) conv=notrunc status=none
  cmp -s "$1" "$2" && fail "the payload byte of $2 was not changed"
  ! verify "$2" || fail "osslsigncode verify passed $2, changed after signing"
  grep -q 'MISMATCH\|failed' "$work/verify.log" || fail "osslsigncode verify failed without naming a mismatch: $(cat "$work/verify.log")"
  "$native/torvane" --image "$2" info | grep -q ': well-formed firmware image$' ||
    fail "$2, changed, no longer reads as well-formed"
}
tamper "$out/Torvane.exe" "$out/Torvane-tampered.exe"
tamper "$out/torvane.exe" "$out/torvane-tampered.exe"
echo "PASS: signed Torvane.exe and torvane.exe in $out"
