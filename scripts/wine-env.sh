# Source this file to run Windows test programs under Wine:
#   . scripts/wine-env.sh [prefix-dir]
# It sets a private WINEPREFIX (default: a fresh temporary folder), starts a persistent
# wineserver for it so that every later Wine start is quick, and boots the Wine session
# (creating the prefix on first use) before it returns.
# Stop it with: kiv_wine_stop
KIV_WINE=/usr/lib/wine/wine64
KIV_WINESERVER=/usr/lib/wine/wineserver
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "${1:-}" ]; then
  export WINEPREFIX="$1"
else
  export WINEPREFIX="$(mktemp -d /tmp/kivrdp-wine.XXXXXX)/prefix"
fi
mkdir -p "$WINEPREFIX"
# The server first: one started by a Wine program exits a few seconds after the last
# program ends (taking services.exe with it), and -p finds it running and does nothing.
"$KIV_WINESERVER" -p >/dev/null 2>&1 || true
# The first program of a session runs "wineboot --init" by itself (services.exe and its
# auto-start services; on a new prefix also the wine.inf install) and waits for it.
# Running "wineboot --init" as that program boots twice: a second services.exe beside
# the first, both serving the service control manager and numbering their control pipes
# alike, so that a service started later times out (1053) or finds the database locked
# by the second one's failing auto-starts (1055). So the first program does nothing.
"$KIV_WINE" cmd.exe /c exit >/dev/null 2>&1 || true
kiv_wine_stop() { "$KIV_WINESERVER" -k >/dev/null 2>&1 || true; }
