# Source this file to run Windows test programs under Wine:
#   . scripts/wine-env.sh [prefix-dir]
# It sets a private WINEPREFIX (default: a fresh temporary folder), creates the prefix
# once, and starts a persistent wineserver so that every later Wine start is quick.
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
mkdir -p "$(dirname "$WINEPREFIX")"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$KIV_WINE" wineboot --init >/dev/null 2>&1 || true
fi
"$KIV_WINESERVER" -p >/dev/null 2>&1 || true
kiv_wine_stop() { "$KIV_WINESERVER" -k >/dev/null 2>&1 || true; }
