#!/bin/sh
# Setup and cleanup of the "fakebot" test fixture:
#   fakebot.sh start <state folder> <add_root_cert program> [emulator...]
#   fakebot.sh stop  <state folder> <add_root_cert program> [emulator...]
# start makes a fresh test authority, trusts it in the Wine prefix (WINEPREFIX of the
# caller) and starts the fake Bot API in the background; the state folder then holds
# port, closed_port, pid, requests.jsonl and server.log. stop ends that server (by the
# pid it wrote) and takes the authority out of the prefix again.
# Host tools: python3 and openssl only.
set -eu

command=${1:?usage: fakebot.sh start|stop <state folder> <add_root_cert> [emulator...]}
dir=${2:?state folder missing}
add_root_cert=${3:?add_root_cert program missing}
shift 3
here=$(cd "$(dirname "$0")" && pwd)

# What is left of the arguments is the emulator (wine) that runs the Windows helper; the
# helper then gets a Windows path, and under Wine the Unix root is drive Z:.
windows_path() {
    if [ -n "$emulator" ]; then
        printf 'Z:%s' "$1" | tr '/' '\\'
    else
        printf '%s' "$1"
    fi
}
emulator=${1:-}

# Only a process that this fixture started, and that still is the fake server, is ended.
stop_server() {
    [ -f "$dir/pid" ] || return 0
    pid=$(cat "$dir/pid")
    rm -f "$dir/pid"
    case $pid in ''|*[!0-9]*) return 0 ;; esac
    if [ -r "/proc/$pid/cmdline" ] && tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q 'fake_bot_api\.py'; then
        kill "$pid" 2>/dev/null || true
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ $tries -lt 50 ]; do
            sleep 0.1
            tries=$((tries + 1))
        done
    fi
}

case $command in
start)
    stop_server
    rm -rf "$dir"
    mkdir -p "$dir"
    sh "$here/make_test_ca.sh" "$dir/ca"
    "$@" "$add_root_cert" "$(windows_path "$dir/ca/ca.pem")"
    : >"$dir/requests.jsonl"
    python3 "$here/fake_bot_api.py" --background \
        --cert "$dir/ca/server.pem" --key "$dir/ca/server.key" \
        --record "$dir/requests.jsonl" --port-file "$dir/port" --closed-port-file "$dir/closed_port" \
        --pid-file "$dir/pid" --log-file "$dir/server.log" --lifetime 1800
    port=$(cat "$dir/port")
    # The fixture is ready only when a client that trusts the authority completes a handshake.
    python3 - "$dir/ca/ca.pem" "$port" <<'PY'
import socket, ssl, sys
context = ssl.create_default_context(cafile=sys.argv[1])
with socket.create_connection(("127.0.0.1", int(sys.argv[2])), timeout=10) as raw:
    with context.wrap_socket(raw, server_hostname="localhost"):
        pass
PY
    echo "fake Bot API ready on localhost:$port (state in $dir)"
    ;;
stop)
    stop_server
    if [ -f "$dir/ca/ca.pem" ]; then
        "$@" "$add_root_cert" --remove "$(windows_path "$dir/ca/ca.pem")" || true
    fi
    ;;
*)
    echo "fakebot.sh: unknown command $command" >&2
    exit 2
    ;;
esac
