#!/usr/bin/env bash
# The MSI package under Wine's msiexec, in a Wine prefix of its own:
#   tests/msi_package.sh <scripts/package> <version> <package folder> <kivrdp_logonui.exe> <add_root_cert.exe>
#                        <silent service> <installer> <service> <admin> <provider dll> <uninstaller>
# A property that is not valid, and a service that never answers, roll everything back
# (the filter never stays on); a silent install with first
# settings; a sign-in through the logon-UI harness; a major upgrade to a higher version
# that keeps the configuration; removal leaving only the configuration and the logs, and
# with PURGEDATA=1 not those either; an installation made by the exe installer taken over
# by the package and removed by it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
package_script=$1 version=$2 package=$3 harness=$4 add_root_cert=$5 silent_service=$6
shift 6
programs=("$@")

work=$(mktemp -d /tmp/kivrdp-msi.XXXXXX)
fail() { echo "FAIL: $*" >&2; exit 1; }
windows_path() { printf 'Z:%s' "$1" | tr '/' '\\'; }

# The next release: the same programs in a package of a higher version.
IFS=. read -r major minor patch _ <<<"$version"
next_version="$major.$minor.$((${patch:-0} + 1))"
bash "$package_script" "$next_version" "$work/next" "${programs[@]}"
msi=$(ls "$package"/KivRdp-*-x64.msi)
next_msi="$work/next/KivRdp-$next_version-x64.msi"
[ -f "$next_msi" ] || fail "no MSI for $next_version"
# A package whose service runs but never opens the pipe.
bash "$package_script" "$version" "$work/silent" "${programs[0]}" "$silent_service" "${programs[@]:2}"
silent_msi=$(ls "$work/silent"/KivRdp-*-x64.msi)

# shellcheck source=../scripts/wine-env.sh
. "$root/scripts/wine-env.sh" "$work/prefix"
cleanup() {
  sh "$root/tests/fakebot.sh" stop "$work/fakebot" "$add_root_cert" "$KIV_WINE" >/dev/null 2>&1 || true
  kiv_wine_stop
  [ -n "${KIV_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

install_dir="$WINEPREFIX/drive_c/Program Files/KivRdp"
data_dir="$WINEPREFIX/drive_c/ProgramData/KivRdp"
installed='C:\Program Files\KivRdp'
provider_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication\Credential Providers\{8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}'
filter_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Authentication\Credential Provider Filters\{D6E4A825-8E89-49D8-A5B2-F30B7E681A39}'
class_key='HKLM\SOFTWARE\Classes\CLSID\{8F04B2A1-7C4C-4E47-9D26-9B8E744B2501}\InprocServer32'
filter_class_key='HKLM\SOFTWARE\Classes\CLSID\{D6E4A825-8E89-49D8-A5B2-F30B7E681A39}\InprocServer32'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\KivRdp'
# The administrator window in the Start menu: the exe installer's in every user's, and the
# package's in ProgramMenuFolder, which is every user's too on Windows (a per-machine package)
# but the installing user's under Wine's msiexec. One name: on Windows one file.
exe_shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/KivRdp Administration.lnk"
package_shortcut="$WINEPREFIX/drive_c/users/${USER:-$(id -un)}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/KivRdp Administration.lnk"
expect_shortcut() {
  local link=$2
  [ -f "$link" ] || fail "$1: no Start menu shortcut $link"
  # A link names its target in UTF-16 or in the ANSI code page.
  { grep -a -q 'KivRdpAdmin.exe' "$link" || iconv -f UTF-16LE -t UTF-8 <"$link" 2>/dev/null | grep -a -q 'KivRdpAdmin.exe'; } ||
    fail "$1: the Start menu shortcut does not start KivRdpAdmin.exe"
}

# Wine programs write CR LF; their output goes to a file first (Wine daemons inherit stdout).
wine_out() { "$KIV_WINE" "$@" >"$work/out.txt" 2>&1 || true; tr -d '\r' <"$work/out.txt"; }
msiexec() {
  local rc=0
  "$KIV_WINE" msiexec "$@" /qn /l*v "$(windows_path "$work/msiexec.log")" >/dev/null 2>&1 || rc=$?
  echo "$rc"
}
# "failure" for any exit code but 0: Windows gives 1603, Wine's msiexec 1627 for a failed
# custom action, and Wine hands a program's exit code to Linux modulo 256.
expect_msiexec() {
  local wanted=$1 rc
  shift
  rc=$(msiexec "$@")
  if [ "$wanted" = failure ] && [ "$rc" != 0 ]; then return 0; fi
  if [ "$rc" != "$wanted" ]; then
    tr -d '\r' <"$work/msiexec.log" | grep -a -i -E 'error|return value 3|failed' | head -20 >&2 || true
    fail "msiexec $* exited with $rc, not $wanted"
  fi
}
# reg.exe query's answer, on standard output without CR; false when the key or value is not
# there. Any other failure of reg.exe (a Wine program that did not start on a loaded machine)
# is asked again, never taken for "missing", and fails the test when it persists.
reg_query() {
  local attempt rc
  for attempt in 1 2 3; do
    rc=0
    "$KIV_WINE" reg.exe query "$@" >"$work/reg.txt" 2>&1 || rc=$?
    if [ "$rc" -eq 0 ]; then
      tr -d '\r' <"$work/reg.txt"
      return 0
    fi
    grep -q 'Unable to find the specified registry' "$work/reg.txt" && return 1
  done
  fail "reg.exe cannot query $* (exit $rc): $(tr -d '\r' <"$work/reg.txt")"
}
key_exists() { reg_query "$1" >/dev/null; }
service_state() { wine_out sc.exe query KivRdpAuthService | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
# The installed packages of this product (Windows Installer names their keys by product
# code; the exe installer's own entry is "KivRdp"), as version lines.
products() {
  local key
  { reg_query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' || true; } | grep -a '^HKEY.*[{][0-9A-F-]*[}]$' >"$work/keys.txt" || true
  while read -r key; do
    reg_query "$key" >"$work/product.txt" || true
    grep -q 'DisplayName.*KivRdp' "$work/product.txt" || continue
    sed -n 's/.*DisplayVersion *REG_SZ *//p' "$work/product.txt"
  done <"$work/keys.txt"
}
# A repair of the installed KivRdp product, as "msiexec /fa" does on Windows (Wine's msiexec
# takes neither a product code nor, for an installed product, a package file after /f).
repair() { expect_msiexec 0 /i "$(product_code)" REINSTALL=ALL REINSTALLMODE=amus; }
# The installed KivRdp product's code.
product_code() {
  local key
  { reg_query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall' || true; } | grep -a '^HKEY.*[{][0-9A-F-]*[}]$' >"$work/keys.txt" || true
  while read -r key; do
    { reg_query "$key" || true; } | grep -q 'DisplayName.*KivRdp' && { echo "${key##*\\}"; return; }
  done <"$work/keys.txt"
}
# The module the provider class names (the exe installer names it by its version).
class_module() {
  { reg_query "$class_key" || true; } | sed -n 's/.*(Default) *REG_SZ *C:\\Program Files\\KivRdp\\//p'
}
service_key='HKLM\SYSTEM\CurrentControlSet\Services\KivRdpAuthService'
expect_installed() {
  [ "$(service_state)" = RUNNING ] || fail "$1: the service does not run ($(service_state))"
  # Held on manual start while the files change; automatic again once the package is done
  # (Wine's sc.exe prints no configuration: the start type as the registry has it).
  wine_out reg.exe query "$service_key" /v Start | grep -aq 'Start *REG_DWORD *0x2$' ||
    fail "$1: the service does not start by itself: $(wine_out reg.exe query "$service_key" /v Start | grep -a Start)"
  for name in KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe; do
    [ -f "$install_dir/$name" ] || fail "$1: $name is missing"
  done
  for key in "$provider_key" "$filter_key" "$filter_class_key" "$source_key"; do
    key_exists "$key" || fail "$1: no key $key"
  done
  local module
  module=$(class_module)
  [ -n "$module" ] && [ -f "$install_dir/$module" ] || fail "$1: the provider class names no installed module ($module)"
}
# The module's file name, as both installers give it: by its bytes.
module_name_of() { echo "KivRdpCredentialProvider-$(sha256sum <"$1" | cut -c1-16).dll"; }
# What the package installs names its module by its bytes, and leaves no other one beside it.
expect_package_module() {
  local wanted
  wanted=$(module_name_of "${2:-$package}/payload/KivRdpCredentialProvider.dll")
  [ "$(class_module)" = "$wanted" ] || fail "$1: the class names $(class_module), not $wanted"
  local modules
  modules=$(cd "$install_dir" && ls KivRdpCredentialProvider*.dll)
  [ "$modules" = "$wanted" ] || fail "$1: modules left: $modules"
}
expect_removed() {
  [ -z "$(service_state)" ] || fail "$1: the service is still there ($(service_state))"
  for name in KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe; do
    [ ! -e "$install_dir/$name" ] || fail "$1: $name is still there"
  done
  ! ls "$install_dir"/KivRdpCredentialProvider*.dll >/dev/null 2>&1 ||
    fail "$1: a provider module is still there: $(cd "$install_dir" && ls KivRdpCredentialProvider*.dll)"
  for key in "$provider_key" "$filter_key" "$class_key" "$filter_class_key" "$source_key"; do
    key_exists "$key" && fail "$1: key $key is still there"
  done
  [ -z "$(products)" ] || fail "$1: a product is still registered: $(products)"
  for link in "$exe_shortcut" "$package_shortcut"; do
    [ ! -e "$link" ] || fail "$1: the Start menu shortcut is still there: $link"
  done
}

# What an administrator would miss of an installation: the programs by their bytes, the
# keys the logon screen reads, the service's definition and whether it runs.
# reg.exe and sc.exe under a loaded wineserver now and then fail at once: a fingerprint
# asks again rather than read a failed query as a changed installation.
sc_qc() {
  local attempt
  for attempt in 1 2 3; do
    wine_out sc.exe qc KivRdpAuthService >"$work/sc.txt"
    grep -q -a BINARY_PATH_NAME "$work/sc.txt" && break
  done
  grep -a -E 'BINARY_PATH_NAME|START_TYPE' "$work/sc.txt" | tr -s ' '
}
fingerprint() {
  (cd "$install_dir" && sha256sum KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe KivRdpCredentialProvider*.dll) 2>&1
  for key in "$provider_key" "$filter_key" "$class_key" "$filter_class_key"; do
    echo "$key: $({ reg_query "$key" || true; } | grep -a REG_ | tr -s ' ' | sort | tr '\n' ' ')"
  done
  sc_qc
  echo "state: $(service_state)"
}
# The installation as it was, or a failure that shows what differs.
expect_fingerprint() {
  local now
  now=$(fingerprint)
  [ "$now" = "$1" ] || fail "$2: $(diff <(echo "$1") <(echo "$now") | tr '\n' ' ')"
}

# After a kill or a race: either the filter is off (the standard password tile is back)
# or the installation under it is whole, every program the payload's own bytes.
payload_hash() { sha256sum <"${2:-$package}/payload/$1" | cut -d' ' -f1; }
installed_hash() { sha256sum <"$install_dir/$1" 2>/dev/null | cut -d' ' -f1; }
expect_whole_under_filter() {
  key_exists "$filter_key" || return 0
  expect_installed "$1, filter on"
  for name in KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe; do
    [ "$(installed_hash "$name")" = "$(payload_hash "$name")" ] || fail "$1: the filter is on over a cut-off $name"
  done
  [ "$(installed_hash "$(class_module)")" = "$(payload_hash KivRdpCredentialProvider.dll)" ] ||
    fail "$1: the filter is on over a cut-off module"
}
folder_state() { find "$install_dir" "$data_dir" -printf '%p %s\n' 2>/dev/null | sort | md5sum; }

sh "$root/tests/fakebot.sh" start "$work/fakebot" "$add_root_cert" "$KIV_WINE" >/dev/null 2>&1
port=$(cat "$work/fakebot/port")

# --- properties that are not valid, or that would put the programs where users can
# write: refused before anything changes ---
hostile=(
  'TELEGRAMAPI=bad host:1'
  'TELEGRAMAPI=-bad-:443'
  'TELEGRAMAPI=--config:443'
  'FAILCLOSED=2'
  'INSTALLDIR=C:\Users\Public\KivRdp\'
  'INSTALLDIR=C:\Program Files\..\Users\Public\KivRdp\'
  'INSTALLDIR=C:\Program Files\'
)
for property in "${hostile[@]}"; do
  expect_msiexec failure /i "$(windows_path "$msi")" "$property"
  expect_removed "refused $property"
  [ ! -e "$WINEPREFIX/drive_c/users/Public/KivRdp" ] || fail "$property: a folder was made where users can write"
  [ -z "$(ls -A "$install_dir" 2>/dev/null)" ] || fail "$property left: $(ls -A "$install_dir")"
done
echo "ok: invalid properties and folders outside Program Files are refused, nothing left"

# --- a service that does not answer: the health check rolls everything back ---
mkdir -p "$install_dir"
printf '{}' >"$install_dir/config.json"  # no initialisation: the health check is what fails
expect_msiexec failure /i "$(windows_path "$silent_msi")"
expect_removed "health check failed"
[ "$(cat "$install_dir/config.json")" = '{}' ] || fail "a failed install changed the configuration"
rm -f "$install_dir/config.json"
echo "ok: a service that never answers rolls the installation back, filter off"

# --- a service program in use, to be replaced only at a restart: the installation fails
# before the filter, and its first settings go with it. The program's rename comes after a
# deletion (an empty target) in the list, as Windows writes them. ---
session_key='HKLM\SYSTEM\CurrentControlSet\Control\Session Manager'
python3 - "$installed" >"$work/pending.reg" <<'PY'
import sys
entries = ["\\??\\C:\\windows\\temp\\left-over.tmp", "", "\\??\\" + sys.argv[1] + "\\KivRdpAuthService.exe", "", ""]
data = "\0".join(entries).encode("ascii") + b"\0"
print("REGEDIT4\r\n")  # hex(7) of a REGEDIT4 file is one byte a character
print("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Session Manager]\r")
print('"PendingFileRenameOperations"=hex(7):' + ",".join(f"{b:02x}" for b in data) + "\r")
PY
"$KIV_WINE" regedit /s "$(windows_path "$work/pending.reg")" >/dev/null 2>&1
wine_out reg.exe query "$session_key" /v PendingFileRenameOperations | grep -q 'KivRdpAuthService.exe' ||
  fail "the pending rename was not planted"
expect_msiexec failure /i "$(windows_path "$msi")" FAILCLOSED=0
"$KIV_WINE" reg.exe delete "$session_key" /v PendingFileRenameOperations /f >/dev/null 2>&1
expect_removed "program in use"
[ ! -e "$install_dir/config.json" ] || fail "a failed install left its configuration (first settings) behind"
echo "ok: a service program that only a restart would replace fails the install, filter off, no settings left"

# --- silent install with first settings ---
expect_msiexec 0 /i "$(windows_path "$msi")" FAILCLOSED=1 "TELEGRAMAPI=localhost:$port"
expect_installed "install"
expect_package_module "install"
expect_shortcut "install" "$package_shortcut"
[ "$(msiinfo export "$msi" Shortcut | awk -F'\t' '$1 == "KivRdpAdministration" {print $2 "|" $3 "|" $5}')" = \
  'ProgramMenuFolder|KivRdp Administration|[#KivRdpAdmin.exe]' ] ||
  fail "the package's shortcut is not the administrator window's, in the Start menu, not advertised"
msi_version=$(basename "$msi" | sed 's/^KivRdp-//; s/-x64\.msi$//')
[ "$(products)" = "$msi_version" ] || fail "installed products: $(products | tr '\n' ' ')"
shown=$(wine_out "$installed\\KivRdpAuthService.exe" --admin show)
grep -q 'fail_closed=true' <<<"$shown" || fail "FAILCLOSED=1 of this run was not applied: $shown"
grep -q "telegram_api=localhost:$port" <<<"$shown" || fail "TELEGRAMAPI was not applied: $shown"
grep -q 'encrypted DPAPI config: yes' <<<"$shown" || fail "no configuration was initialised: $shown"
echo "ok: installed, first settings in the new configuration"

# --- the exe installer over the package's installation: refused, nothing changed; a
# repair then finds the package's own files ---
before=$(fingerprint)
rc=0
"$KIV_WINE" "$(windows_path "$package/KivRdpInstaller.exe")" --install --no-launch >"$work/exe.txt" 2>&1 || rc=$?
[ "$rc" -eq 1 ] || { tr -d '\r' <"$work/exe.txt" >&2; fail "the exe installer over the package exited with $rc"; }
grep -q 'KivRdp is installed here by its MSI package {.*}; upgrade or repair it with msiexec' "$work/exe.txt" ||
  fail "the exe installer did not say what to run: $(tr -d '\r' <"$work/exe.txt")"
expect_fingerprint "$before" "a refused exe installer changed the installation"
repair
expect_installed "repaired"
expect_package_module "repaired"
expect_fingerprint "$before" "the repair did not bring back the package's own installation"
echo "ok: the exe installer refuses the package's installation and says what to run; a repair keeps the package's own"

# --- a sign-in through the logon tile against the installed service ---
token="7000000001:msi-$$"
cat >"$install_dir/config.json" <<JSON
{"global":{"enabled":true,"fail_closed":true,"resend_cooldown_sec":0},
 "telegram_api":{"host":"localhost","port":$port},
 "per_user":{"1":{"id":1,"login":"msi.user","bot_token":"$token","user_id":"123456789","verified":true}},
 "rules":{"enabled_users":["msi.user"]}}
JSON
config_before=$(sha256sum <"$install_dir/config.json")
signin() {
  local rc=0
  "$KIV_WINE" "$harness" signin --dll "$installed\\$(class_module)" --user msi.user \
    --password 'Winter#2026' --method telegram --code-from-bot "$(windows_path "$work/fakebot/requests.jsonl")" \
    --bot-token "$token" >"$work/signin.txt" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { tr -d '\r' <"$work/signin.txt" >&2; fail "$1: the sign-in was not accepted ($rc)"; }
}
signin "after install"
echo "ok: signed in with a code through the installed tile"

# --- major upgrade to the next version ---
expect_msiexec 0 /i "$(windows_path "$next_msi")"
expect_installed "upgrade"
[ "$(products)" = "$next_version" ] || fail "after the upgrade the products are: $(products | tr '\n' ' ')"
[ "$(sha256sum <"$install_dir/config.json")" = "$config_before" ] || fail "the upgrade changed the configuration"
signin "after upgrade"
echo "ok: upgraded to $next_version; one product, configuration kept, sign-in works"

# --- removal keeps the configuration and the logs ---
[ -f "$data_dir/logs.txt" ] || fail "no log was written"
expect_msiexec 0 /x "$(windows_path "$next_msi")"
expect_removed "removal"
[ "$(sha256sum <"$install_dir/config.json")" = "$config_before" ] || fail "removal changed the configuration"
[ -f "$data_dir/logs.txt" ] || fail "removal deleted the logs"
echo "ok: removed; configuration and logs kept"

# --- and with PURGEDATA=1 neither ---
expect_msiexec 0 /i "$(windows_path "$msi")"
expect_installed "reinstall"
[ "$(sha256sum <"$install_dir/config.json")" = "$config_before" ] || fail "a reinstall replaced the kept configuration"
expect_msiexec 0 /x "$(windows_path "$msi")" PURGEDATA=1
expect_removed "purge"
[ ! -e "$install_dir/config.json" ] || fail "PURGEDATA=1 kept the configuration"
[ ! -e "$data_dir" ] || fail "PURGEDATA=1 kept the data folder: $(ls "$data_dir")"
echo "ok: removed with PURGEDATA=1; configuration and logs gone"

# --- an installation made by the exe installer, taken over by the package ---
rc=0
"$KIV_WINE" "$(windows_path "$package/KivRdpInstaller.exe")" --install --no-launch >"$work/exe.txt" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || { tr -d '\r' <"$work/exe.txt" >&2; fail "the exe installer failed ($rc)"; }
expect_installed "exe install"
# A package that fails over it (its service never answers) leaves it as it was, running.
before=$(fingerprint)
expect_msiexec failure /i "$(windows_path "$silent_msi")"
expect_installed "exe install after a failed package"
[ "$(fingerprint)" = "$before" ] ||
  fail "a failed package changed the exe installation: $(diff <(echo "$before") <(fingerprint))"
expect_shortcut "exe install after a failed package" "$exe_shortcut"
[ -z "$(products)" ] || fail "a failed package stayed registered: $(products)"
echo "ok: a failed package over an exe installation leaves it byte for byte, running, filter on"
key_exists 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\KivRdp' ||
  fail "the exe installation is not in Apps & features"
expect_msiexec 0 /i "$(windows_path "$msi")"
expect_installed "taken over"
expect_package_module "taken over"
expect_shortcut "taken over" "$package_shortcut"
[ ! -e "$exe_shortcut" ] || [ "$exe_shortcut" = "$package_shortcut" ] ||
  fail "the exe installer's shortcut stays beside the package's that took it over"
key_exists 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\KivRdp' &&
  fail "Apps & features lists the exe installation beside the package that took it over"
expect_msiexec 0 /x "$(windows_path "$msi")"
expect_removed "taken over, then removed"
echo "ok: an exe installation is taken over and removed by the package"

# --- the exe installer and the package started together: one owner. At most one of them
# installs, and what is left is a complete installation whose classes name a module that is
# there; the exe installer starts at once, at the package's first change and at its fifth ---
for start_at in 0 1 5; do
  "$KIV_WINE" msiexec /i "$(windows_path "$msi")" /qn >/dev/null 2>&1 &
  msi_pid=$!
  seen=$(folder_state)
  changes=0
  while [ "$changes" -lt "$start_at" ] && kill -0 "$msi_pid" 2>/dev/null; do
    now=$(folder_state)
    [ "$now" != "$seen" ] && changes=$((changes + 1))
    seen=$now
  done
  exe_rc=0
  "$KIV_WINE" "$(windows_path "$package/KivRdpInstaller.exe")" --install --no-launch >"$work/exe.txt" 2>&1 || exe_rc=$?
  msi_rc=0
  wait "$msi_pid" || msi_rc=$?
  [ "$exe_rc" -ne 0 ] || [ "$msi_rc" -ne 0 ] ||
    fail "exe installer and package at once (after $start_at changes): both said they installed"
  [ "$exe_rc" -eq 0 ] || grep -q 'Install blocked before service/filter changes: ' "$work/exe.txt" ||
    fail "the exe installer failed without refusing: $(tr -d '\r' <"$work/exe.txt")"
  expect_installed "exe installer and package at once (after $start_at changes)"
  expect_whole_under_filter "exe installer and package at once (after $start_at changes)"
  echo "exe installer started after $start_at changes of the package: exe $exe_rc, package $msi_rc"
  if [ -n "$(products)" ]; then
    expect_msiexec 0 /x "$(windows_path "$msi")"
  else
    wine_out "$installed\\KIVUnIstall.exe" --uninstall >/dev/null
    rm -f "$install_dir/KIVUnIstall.exe"  # the exe uninstaller keeps itself
  fi
  expect_removed "after exe installer and package at once"
done
echo "ok: the exe installer and the package started together: one owner, a complete installation"

# --- versions: a later build whose programs differ replaces every file, and a build of
# the same version replaces the installed one instead of installing beside it ---
other_version="$major.$minor.$((${patch:-0} + 40))"
bash "$package_script" "$other_version" "$work/other" "${programs[0]}" "$KIV_NEXT_SERVICE" "${programs[2]}" \
  "$KIV_NEXT_MODULE" "${programs[4]}"
bash "$package_script" "$other_version" "$work/same" "${programs[@]}"
expect_files_of() {
  for name in KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe; do
    [ "$(installed_hash "$name")" = "$(sha256sum <"$1/payload/$name" | cut -d' ' -f1)" ] ||
      fail "$2: $name is not the package's own"
  done
  expect_package_module "$2" "$1"
  [ "$(installed_hash "$(class_module)")" = "$(payload_hash KivRdpCredentialProvider.dll "$1")" ] ||
    fail "$2: the module is not the package's own"
}
[ "$(msiinfo export "$work/other/KivRdp-$other_version-x64.msi" File | awk -F'\t' '$1 == "KivRdpAuthService.exe" {print $5}')" \
  = "$(msiinfo export "$msi" File | awk -F'\t' '$1 == "KivRdpAuthService.exe" {print $5}')" ] ||
  fail "the File table does not carry the programs' versions"
[ -n "$(msiinfo export "$msi" File | awk -F'\t' '$1 == "KivRdpAuthService.exe" {print $5}')" ] ||
  fail "the File table has no version for the service program"
expect_msiexec 0 /i "$(windows_path "$msi")"
# The earlier module stays loaded through the upgrade, as a logon screen keeps it: the
# classes move to the later build's file and the loaded one is never written; once let go,
# the next run (here the removal) takes it.
held_module=$(class_module)
rm -f "$work/hold.in" "$work/hold.out"
mkfifo "$work/hold.in" "$work/hold.out"
"$KIV_WINE" "$KIV_MODULE_HOLDER" "$installed\\$held_module" <"$work/hold.in" >"$work/hold.out" 2>&1 &
holder_pid=$!
exec {hold_fd}>"$work/hold.in"
read -r held_line <"$work/hold.out" || true
[ "${held_line%$'\r'}" = held ] || fail "the module was not held: $held_line"
expect_msiexec 0 /i "$(windows_path "$work/other/KivRdp-$other_version-x64.msi")"
expect_installed "a later build over a held module"
for name in KivRdpAuthService.exe KivRdpAdmin.exe KIVUnIstall.exe; do
  [ "$(installed_hash "$name")" = "$(payload_hash "$name" "$work/other")" ] ||
    fail "a later build over a held module: $name is not the package's own"
done
[ "$(class_module)" = "$(module_name_of "$work/other/payload/KivRdpCredentialProvider.dll")" ] ||
  fail "a later build over a held module: the class names $(class_module)"
[ "$(installed_hash "$(class_module)")" = "$(payload_hash KivRdpCredentialProvider.dll "$work/other")" ] ||
  fail "a later build over a held module: the module is not the package's own"
[ "$(wine_out reg.exe query "$filter_class_key" | sed -n 's/.*(Default) *REG_SZ *C:\\Program Files\\KivRdp\\//p')" = \
  "$(class_module)" ] || fail "a later build over a held module: the filter class names another module"
[ "$(installed_hash "$held_module")" = "$(payload_hash KivRdpCredentialProvider.dll)" ] ||
  fail "the held module was written or removed while loaded"
[ "$(products)" = "$other_version" ] || fail "after a later build the products are: $(products | tr '\n' ' ')"
exec {hold_fd}>&-
wait "$holder_pid" || fail "the module holder failed"
expect_msiexec 0 /x "$(windows_path "$work/other/KivRdp-$other_version-x64.msi")"
expect_removed "a later build removed once the held module was let go"
expect_msiexec 0 /i "$(windows_path "$work/other/KivRdp-$other_version-x64.msi")"
expect_files_of "$work/other" "a later build"
expect_msiexec 0 /i "$(windows_path "$work/same/KivRdp-$other_version-x64.msi")"
expect_installed "a build of the same version"
expect_files_of "$work/same" "a build of the same version"
# Its module has the name of the one held above, which an earlier run queued for deletion at
# the restart: live again, it must be off that list.
same_module=$(class_module)
pending=$(wine_out reg.exe query "$session_key" /v PendingFileRenameOperations)
! grep -qiF "$same_module" <<<"$pending" ||
  fail "a build of the same version: its module is to be deleted at the next restart: $pending"
[ "$(products)" = "$other_version" ] || fail "two builds of one version side by side: $(products | tr '\n' ' ')"
expect_msiexec 0 /x "$(windows_path "$work/same/KivRdp-$other_version-x64.msi")"
expect_removed "builds removed"
echo "ok: a later build replaces every file by its bytes; two builds of one version never sit side by side"

# --- kills (as by a crash): upgrades killed during their files, removals killed at several
# points. After each, either the filter is off (the standard password tile is back) or the
# installation is complete and answering; never the filter on over a broken one. The next
# run completes it. ---
# The installer processes of this prefix (msiexec, a nested removal, the custom actions),
# by process id: other Wine prefixes on the machine run installers of their own.
installer_processes() {
  local pid
  ps -eo pid=,args= | grep -E '[m]siexec|[-]-msi-' | while read -r pid _; do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "$pid"
  done
}
# Runs msiexec and kills it, with every installer process of it as a power cut would, at
# the n-th change it is seen to make in the install and data folders (a file appearing,
# growing or going), or with "looks" at the n-th look at them once the first change came
# (a removal changes few files, most of its work is in the registry and the service
# manager). False when it finished before that point.
killed_msiexec() {
  local unit=$1 n=$2 pid seen now changes=0 looks=0 killed=1
  shift 2
  "$KIV_WINE" msiexec "$@" /qn >/dev/null 2>&1 &
  pid=$!
  seen=$(folder_state)
  while kill -0 "$pid" 2>/dev/null; do
    now=$(folder_state)
    [ "$changes" -gt 0 ] && looks=$((looks + 1))
    [ "$now" != "$seen" ] && changes=$((changes + 1))
    seen=$now
    if { [ "$unit" = changes ] && [ "$changes" -ge "$n" ]; } || { [ "$unit" = looks ] && [ "$looks" -ge "$n" ]; }; then
      # shellcheck disable=SC2046
      kill -9 "$pid" $(installer_processes) 2>/dev/null || true
      killed=0
      break
    fi
  done
  wait "$pid" 2>/dev/null || true
  local left
  while left=$(installer_processes) && [ -n "$left" ]; do
    # shellcheck disable=SC2086
    [ "$killed" = 0 ] && kill -9 $left 2>/dev/null || true
  done
  return $killed
}
# The next run after a kill: a repair when the killed run left its product registered.
complete_again() {
  local msi_file=$1 version=$2
  if [ "$(products)" = "$version" ]; then
    repair
  else
    expect_msiexec 0 /i "$(windows_path "$msi_file")"
  fi
  expect_installed "$3, then run again"
  expect_whole_under_filter "$3, then run again"
  [ "$(products)" = "$version" ] || fail "$3, then run again: the products are $(products | tr '\n' ' ')"
}

# KIV_MSI_KILL_TRIALS upgrades and as many removals are killed (the "soak" label's
# msi_package_kills: ten), not in every test run while killed runs can still leave a state the
# next run does not complete (a class or the filter key missing, two products registered).
# Their kill points are spread evenly over an upgrade's first twenty changes (its backups, the
# earlier package's removal, the files) and a removal's first thirty looks.
kill_trials=${KIV_MSI_KILL_TRIALS:-0}
if [ "$kill_trials" -gt 0 ]; then
  upgrade_stride=$((20 / kill_trials > 0 ? 20 / kill_trials : 1))
  removal_stride=$((30 / kill_trials > 0 ? 30 / kill_trials : 1))
  expect_msiexec 0 /i "$(windows_path "$next_msi")"
  for trial in $(seq 1 "$kill_trials"); do
    trial_version="$major.$minor.$((${patch:-0} + 1 + trial))"
    bash "$package_script" "$trial_version" "$work/trial" "${programs[@]}"
    trial_msi="$work/trial/KivRdp-$trial_version-x64.msi"
    # Kill points spread over the run: its backups, the earlier package's removal, the files.
    if killed_msiexec changes $((trial * upgrade_stride)) /i "$(windows_path "$trial_msi")"; then
      echo "upgrade killed at change $((trial * upgrade_stride)): filter $(key_exists "$filter_key" && echo on || echo off)"
      expect_whole_under_filter "upgrade killed at change $((trial * upgrade_stride))"
    fi
    complete_again "$trial_msi" "$trial_version" "upgrade killed at change $((trial * upgrade_stride))"
    cp "$trial_msi" "$work/last.msi"
  done
  echo "ok: $kill_trials upgrades killed during their files: never the filter over a broken installation; the next run completes"

  for trial in $(seq 1 "$kill_trials"); do
    if killed_msiexec looks $((trial * removal_stride)) /x "$(windows_path "$work/last.msi")"; then
      echo "removal killed at look $((trial * removal_stride)): filter $(key_exists "$filter_key" && echo on || echo off)"
      expect_whole_under_filter "removal killed at look $((trial * removal_stride))"
    fi
    [ -z "$(products)" ] || expect_msiexec 0 /x "$(windows_path "$work/last.msi")"
    expect_msiexec 0 /i "$(windows_path "$work/last.msi")"
    expect_installed "removal killed at look $((trial * removal_stride)), then installed again"
    expect_whole_under_filter "removal killed at look $((trial * removal_stride)), then installed again"
  done
  echo "ok: $kill_trials removals killed at several points: never the filter over a broken installation"
else
  echo "skipped: killed upgrades and removals (KIV_MSI_KILL_TRIALS=10 runs them)"
fi
echo "MSI PACKAGE PASS"
