#!/usr/bin/env bash
# A release as it is made: the programs built with a code-signing certificate in the build's
# environment (each signed right after it is linked), hashed into the installer's payload
# check and packaged. The installer's own check must take the signed payload, and refuse it
# once a program is changed:
#   tests/signed_release.sh <source folder> <toolchain file> <build type>
# The release is a build of its own in a temporary folder (the package's targets only), signed
# with a throwaway certificate; the installer runs in a Wine prefix of its own.
set -euo pipefail
source_dir=$1 toolchain=$2 build_type=$3
work=$(mktemp -d /tmp/kivrdp-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
windows_path() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# shellcheck source=support/test_signer.sh
. "$(dirname "$0")/support/test_signer.sh"
password='release "pass" $HOME'
make_test_signer "$work" "$password"

cmake -S "$source_dir" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "the release build cannot be configured"; }
KIV_SIGN_PFX="$work/signer.pfx" KIV_SIGN_PASSWORD="$password" \
  cmake --build "$work/build" --target kivrdp_package -j"${KIV_RELEASE_BUILD_JOBS:-2}" >"$work/build.log" 2>&1 ||
  { tail -40 "$work/build.log" >&2; fail "the signed release did not build"; }
package="$work/build/package"
for file in "$package/KivRdpInstaller.exe" "$package"/payload/* "$package"/KivRdp-*-x64.msi; do
  osslsigncode verify -CAfile "$work/ca.pem" -in "$file" >"$work/verify.log" 2>&1 &&
    grep -q 'KivRdp Test Publisher' "$work/verify.log" || { cat "$work/verify.log" >&2; fail "not signed: $file"; }
done
echo "ok: every program of the release is signed"

# shellcheck source=../scripts/wine-env.sh
. "$source_dir/scripts/wine-env.sh" "$work/prefix"
trap 'kiv_wine_stop; rm -rf "$work"' EXIT
install_dir="$WINEPREFIX/drive_c/Program Files/KivRdp"
install_from() {
  local rc=0
  "$KIV_WINE" "$(windows_path "$1/KivRdpInstaller.exe")" --install --no-launch >"$work/install.txt" 2>&1 || rc=$?
  tr -d '\r' <"$work/install.txt" >"$work/install.log"
  echo "$rc"
}

# A signed program changed after the release was made (its signature no longer matches,
# and neither does its hash): refused before anything changes.
cp -r "$package" "$work/tampered"
printf 'X' | dd of="$work/tampered/payload/KivRdpAdmin.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
rc=$(install_from "$work/tampered")
[ "$rc" = 1 ] || { cat "$work/install.log" >&2; fail "a tampered payload was installed ($rc)"; }
grep -q 'payload file does not match this installer: KivRdpAdmin.exe' "$work/install.log" ||
  { cat "$work/install.log" >&2; fail "the tampered program was not named"; }
[ -z "$(find "$install_dir" -name '*.exe' -o -name '*.dll' 2>/dev/null)" ] || fail "a refused payload left programs"
echo "ok: a changed signed program fails the installer's own hash check"

# The release as it was made: its own check passes on the signed files, which go in unchanged.
rc=$(install_from "$package")
[ "$rc" = 0 ] || { cat "$work/install.log" >&2; fail "the signed release failed its own installer's check ($rc)"; }
for name in KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe; do
  cmp -s "$package/payload/$name" "$install_dir/$name" || fail "$name was not installed as signed"
done
echo "ok: the signed release passes its own installer's hash check and installs"
echo "SIGNED RELEASE PASS"
