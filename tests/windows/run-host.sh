#!/usr/bin/env bash
# Plays the test camera through the Windows module in Wine's filter graph, headless:
#   tests/windows/run-host.sh BUILD_DIR PREFIX_DIR
# BUILD_DIR is the Windows build (TarqRTPSrcFilter.ax and tq_graph_host.exe); PREFIX_DIR becomes a
# fresh Wine prefix. Runs the checks of the platform layer, registers the module with regsvr32,
# starts tests/interop/server.py on loopback and runs the host against it (TCP, UDP and a refused
# address). Every step is bounded;
# the server is stopped by its pid and the prefix's own wineserver with wineserver -k. Exits
# non-zero when any step fails: a Wine or a server that cannot start is a failure, never a skip.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?build directory}" && pwd)
prefix=${2:?prefix directory}

wine=${WINE:-/usr/lib/wine/wine64}
wineserver=${WINESERVER:-/usr/lib/wine/wineserver}
[ -x "$wine" ] || wine=$(command -v wine64 || true)
[ -x "$wineserver" ] || wineserver=$(command -v wineserver || true)
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "run-host: wine64 and wineserver are needed (scripts/setup installs wine64)" >&2
  exit 1
fi

module="$build/src/module/TarqRTPSrcFilter.ax"
host="$build/tests/windows/tq_graph_host.exe"
check="$build/tests/windows/tq_platform_check.exe"
for f in "$module" "$host" "$check"; do
  [ -f "$f" ] || { echo "run-host: $f is missing" >&2; exit 1; }
done

mkdir -p "$(dirname "$prefix")"
prefix=$(cd "$(dirname "$prefix")" && pwd)/$(basename "$prefix")
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64
# The last run's server for this prefix goes first: a new prefix in its place must not meet it.
stop_wineserver() {
  "$wineserver" -k 2>/dev/null
  timeout 30 "$wineserver" -w 2>/dev/null
}
[ -d "$prefix" ] && stop_wineserver
rm -rf "$prefix"
# No display, and no offer to install Mono or Gecko into the new prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

server_pid=""
server_out=$(mktemp)
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -f "$server_out"
  stop_wineserver
}
trap cleanup EXIT

step() {
  local what=$1 limit=$2
  shift 2
  local started=$SECONDS
  timeout --kill-after=10 "$limit" "$@"
  local rc=$?
  echo "run-host: $what: exit $rc after $((SECONDS - started)) s"
  return $rc
}

step "new prefix" 180 "$wine" wineboot -i || exit 1
# With the module's path: its version resource is read as CheckComponentVersion reads it.
step "platform checks" 60 "$wine" "$check" "Z:${module//\//\\}" || exit 1
# Drive Z: is the root of the file system in a new prefix.
step "regsvr32" 60 "$wine" regsvr32 /s "Z:${module//\//\\}" || exit 1

/usr/bin/python3 "$root/tests/interop/server.py" --transports udp,tcp >"$server_out" &
server_pid=$!
url=""
for _ in $(seq 200); do
  url=$(head -n 1 "$server_out")
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$url" ]; then
  echo "run-host: the test camera did not start" >&2
  exit 1
fi

# A port nobody listens on: bound for a moment by the kernel's choice, then let go.
refused_port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
step "host" 120 "$wine" "$host" "$url" "rtsp://127.0.0.1:$refused_port/test" || exit 1

# Unregistered, the class is gone from the registry.
step "regsvr32 /u" 60 "$wine" regsvr32 /u /s "Z:${module//\//\\}" || exit 1
if timeout 60 "$wine" reg query 'HKCR\CLSID\{5D0E2C41-7A93-4F16-B8E2-3C9A1F6D0B57}\InprocServer32' >/dev/null 2>&1; then
  echo "run-host: the module's class is still registered" >&2
  exit 1
fi
