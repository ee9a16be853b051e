#!/usr/bin/env bash
# With a certificate given, the build signs each program and the DLL (scripts/sign-file, run
# here on copies of the built files as the build runs it after linking) and the package step
# signs the MSI built from them:
#   tests/package_signing.sh <scripts/package> <version> <installer> <service> <admin> <provider dll> <uninstaller>
# A throwaway certificate authority and code-signing certificate are made here with
# openssl; every packaged file must pass `osslsigncode verify` against that authority. A
# package made without the certificate, a tampered file and a wrong password must not.
set -euo pipefail
package_script=$1 version=$2
shift 2
work=$(mktemp -d /tmp/kivrdp-signing.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# --- a test authority and a code-signing certificate issued by it ---
# shellcheck source=support/test_signer.sh
. "$(dirname "$0")/support/test_signer.sh"
# A password with characters a shell or a command line would mangle.
password='p@ss "word" $HOME; x'
make_test_signer "$work" "$password"

verify() { osslsigncode verify -CAfile "$work/ca.pem" -in "$1" >"$work/verify.log" 2>&1; }

sign_script="$(dirname "$package_script")/sign-file"
# --- signed: every file verifies, signed by the test publisher ---
mkdir "$work/built"
signed_inputs=()
for file in "$@"; do
  cp "$file" "$work/built/"
  [ ! -f "$file.debug" ] || cp "$file.debug" "$work/built/"
  signed_inputs+=("$work/built/$(basename "$file")")
done
KIV_SIGN_PFX="$work/signer.pfx" KIV_SIGN_PASSWORD="$password" bash "$sign_script" "${signed_inputs[@]}"
KIV_SIGN_PFX="$work/signer.pfx" KIV_SIGN_PASSWORD="$password" \
  bash "$package_script" "$version" "$work/signed" "${signed_inputs[@]}"
# Every program, module and package; the only other files are the policy templates (text).
mapfile -t files < <(find "$work/signed" -type f \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.msi' \) | sort)
[ ${#files[@]} -gt 0 ] || fail "the package is empty"
others=$(find "$work/signed" -type f ! \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.msi' \) \
  ! -path "$work/signed/policy/*" ! -path "$work/signed/symbols/*.debug" ! -path "$work/signed/SHA256SUMS" | sort)
[ -z "$others" ] || fail "files neither signed, templates, symbols nor the sums: $others"
# The release's sums are those of the signed files, and they catch a changed one.
(cd "$work/signed" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the signed package"
[ "$(wc -l <"$work/signed/SHA256SUMS")" -eq "$(find "$work/signed" -type f ! -name SHA256SUMS | wc -l)" ] ||
  fail "SHA256SUMS does not list every file"
# Programs without their debug information, which waits in symbols/ with a link to it.
for file in "$work/signed/KivRdpInstaller.exe" "$work/signed"/payload/*; do
  sections=$(x86_64-w64-mingw32-objdump -h "$file")
  grep -q '\.debug_info' <<<"$sections" && fail "debug information left in $file"
  grep -q '\.gnu_debuglink' <<<"$sections" || fail "no link to its symbols in $file"
done
[ "$(find "$work/signed/symbols" -name '*.debug' | wc -l)" -eq 5 ] || fail "symbols/ lacks a program's symbols"
for file in "$work/signed/symbols"/*.debug; do
  x86_64-w64-mingw32-objdump -h "$file" | grep -q '\.debug_info' || fail "no debug information in $file"
done
ls "$work/signed"/KivRdp-*-x64.msi >/dev/null 2>&1 || fail "no MSI in the package"
for file in "${files[@]}"; do
  verify "$file" || { cat "$work/verify.log" >&2; fail "not signed or not valid: $file"; }
  grep -q 'KivRdp Test Publisher' "$work/verify.log" || { cat "$work/verify.log" >&2; fail "signer not shown: $file"; }
  echo "verified: ${file#"$work/signed/"}"
done
# Nothing the build made is left unsigned beside the package.
leftovers=$(find "$work" -maxdepth 1 -name 'signed.*')
[ -z "$leftovers" ] || fail "left behind: $leftovers"

# --- without a certificate nothing is touched ---
cp "$1" "$work/untouched"
bash "$sign_script" "$work/untouched"
cmp -s "$1" "$work/untouched" || fail "sign-file changed a file without a certificate"

# --- the check itself tells signed from unsigned and tampered ---
bash "$package_script" "$version" "$work/plain" "$@"
verify "$work/plain/payload/KivRdpAuthService.exe" && fail "an unsigned program passed verification"
verify "$(ls "$work/plain"/KivRdp-*-x64.msi)" && fail "an unsigned MSI passed verification"
# The MSI carries the signed programs: the files inside it verify too.
mkdir "$work/extracted"
(cd "$work/extracted" && msiextract "$(ls "$work/signed"/KivRdp-*-x64.msi)" >/dev/null)
mapfile -t inside < <(find "$work/extracted" -type f -iname 'kiv*' | sort)
[ ${#inside[@]} -eq 4 ] || fail "the MSI does not hold the four programs: ${inside[*]}"
for file in "${inside[@]}"; do
  verify "$file" || { cat "$work/verify.log" >&2; fail "unsigned inside the MSI: ${file#"$work/extracted/"}"; }
done
cp "$work/signed/payload/KivRdpAdmin.exe" "$work/tampered.exe"
printf 'X' | dd of="$work/tampered.exe" bs=1 seek=1024 conv=notrunc 2>/dev/null
verify "$work/tampered.exe" && fail "a tampered program passed verification"

# --- a wrong password fails the step and leaves the earlier package as it was ---
before=$(cd "$work/signed" && find . -type f -exec sha256sum {} + | sort)
if KIV_SIGN_PFX="$work/signer.pfx" KIV_SIGN_PASSWORD="wrong" bash "$package_script" "$version" "$work/signed" \
    "${signed_inputs[@]}" 2>"$work/wrong.log"; then
  fail "a wrong password did not fail the package step"
fi
grep -q 'cannot sign' "$work/wrong.log" || { cat "$work/wrong.log" >&2; fail "no reason given"; }
after=$(cd "$work/signed" && find . -type f -exec sha256sum {} + | sort)
[ "$before" = "$after" ] || fail "a failed signing run changed the earlier package"
leftovers=$(find "$work" -maxdepth 1 -name 'signed.*')
[ -z "$leftovers" ] || fail "a failed run left behind: $leftovers"

# --- a shallow clone is refused (its commit count, the build number, would go backwards),
# unless the build number is given ---
root=$(cd "$(dirname "$package_script")/.." && pwd)
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git clone -q --depth 1 "file://$root" "$work/shallow" 2>/dev/null
  cp "$package_script" "$sign_script" "$work/shallow/scripts/"  # the step as it is now, in the clone
  if env -u KIV_BUILD_NUMBER bash "$work/shallow/scripts/package" "$version" "$work/from-shallow" "$@" 2>"$work/shallow.log"; then
    fail "the package step ran in a shallow clone"
  fi
  grep -q 'shallow clone' "$work/shallow.log" || { cat "$work/shallow.log" >&2; fail "no reason given for a shallow clone"; }
  [ ! -e "$work/from-shallow" ] || fail "a refused shallow clone left a package"
  KIV_BUILD_NUMBER=7 bash "$work/shallow/scripts/package" "$version" "$work/from-shallow" "$@" ||
    fail "a shallow clone with KIV_BUILD_NUMBER was refused"
fi
echo "PACKAGE SIGNING PASS"
