#!/usr/bin/env bash
# Whole-process CPU of tqplay against FFmpeg on one live stream of the local test camera
# (tests/interop/server.py, 1920x1080 H.264 at 25 fps and 4 Mbit/s; a noise picture, so that the
# encoder fills the bit rate): each client plays the stream for SECONDS (default 30), over RTP
# interleaved in the RTSP connection and over UDP, one after the other, each measured with
# /usr/bin/time -v. Prints user + system CPU seconds of each run and the ratio of tqplay to
# FFmpeg per transport.
#
#   bench/tqplay-vs-ffmpeg.sh [SECONDS]
#
# TQPLAY names the tqplay to measure; without it one is built in out/bench-build
# (RelWithDebInfo). tqplay writes its file into a temporary directory (in memory when /dev/shm
# exists); FFmpeg copies the stream into its null muxer.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
width=1920
height=1080
fps=25
kbps=4000

fail() {
  echo "bench: $*" >&2
  exit 1
}

[ -x /usr/bin/time ] || fail "/usr/bin/time is missing (Debian package: time)"
command -v ffmpeg >/dev/null || fail "ffmpeg is missing (scripts/setup installs it)"

if [ -z "${TQPLAY:-}" ]; then
  build=out/bench-build
  mkdir -p "$build"
  jobs=$(nproc)
  [ "$jobs" -gt 4 ] && jobs=4
  echo "bench: building tqplay in $build" >&2
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTQ_BENCH=OFF \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; fail "configure failed"; }
  ninja -C "$build" -j "$jobs" tqplay >"$build/build.log" 2>&1 || { tail -n 50 "$build/build.log" >&2; fail "build failed"; }
  TQPLAY=$build/tools/tqplay/tqplay
fi
[ -x "$TQPLAY" ] || fail "no tqplay at $TQPLAY"

base=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
work=$(mktemp -d "$base/tq-bench-XXXXXX") || fail "no temporary directory"
mkdir -p "$work/registry"

server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

/usr/bin/python3 tests/interop/server.py --video h264 --width "$width" --height "$height" --fps "$fps" \
  --kbps "$kbps" --pattern snow --transports udp,tcp >"$work/server.url" 2>"$work/server.log" &
server_pid=$!
url=""
for _ in $(seq 200); do
  url=$(grep -m1 '^rtsp://' "$work/server.url" 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; fail "the test camera did not start"; }
  sleep 0.1
done
[ -n "$url" ] || fail "the test camera gave no address within 20 s"
echo "bench: ${width}x${height} H.264, $fps fps, $kbps kbit/s at $url; $seconds s a run" >&2

# CPU seconds (user + system) of one measured command; its /usr/bin/time report in $work/$1.time.
measure() {
  local name=$1
  shift
  /usr/bin/time -v -o "$work/$name.time" "$@" >"$work/$name.out" 2>"$work/$name.err"
  local status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 20 "$work/$name.err" >&2
    fail "$name failed (exit status $status)"
  fi
  awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$work/$name.time"
}

field() { awk -F': ' -v k="$2" '$0 ~ k {print $2}' "$work/$1.time"; }

declare -A cpu
for transport in tcp udp; do
  cpu[tqplay-$transport]=$(TQ_REGISTRY_DIR="$work/registry" measure "tqplay-$transport" \
    "$TQPLAY" -t "$seconds" --json --transport "$transport" -o "$work/out-$transport" "$url") || exit 1
  frames=$(grep -o '"frames":[0-9]*' "$work/tqplay-$transport.out" | head -n 1 | cut -d: -f2)
  echo "bench: tqplay $transport: ${cpu[tqplay-$transport]} s CPU (user $(field "tqplay-$transport" "User time")," \
    "system $(field "tqplay-$transport" "System time")), ${frames:-?} frames," \
    "$(field "tqplay-$transport" "Elapsed") elapsed, max RSS $(field "tqplay-$transport" "Maximum resident") kB" >&2

  cpu[ffmpeg-$transport]=$(measure "ffmpeg-$transport" ffmpeg -nostdin -hide_banner -loglevel error \
    -rtsp_transport "$transport" -i "$url" -c copy -t "$seconds" -f null -) || exit 1
  echo "bench: ffmpeg $transport: ${cpu[ffmpeg-$transport]} s CPU (user $(field "ffmpeg-$transport" "User time")," \
    "system $(field "ffmpeg-$transport" "System time")), $(field "ffmpeg-$transport" "Elapsed") elapsed," \
    "max RSS $(field "ffmpeg-$transport" "Maximum resident") kB" >&2
done

printf '%-10s %14s %14s %10s\n' transport "tqplay CPU s" "ffmpeg CPU s" ratio
for transport in tcp udp; do
  t=${cpu[tqplay-$transport]}
  f=${cpu[ffmpeg-$transport]}
  ratio=$(awk -v t="$t" -v f="$f" 'BEGIN { if (f > 0) printf "%.2f", t / f; else print "-" }')
  printf '%-10s %14s %14s %10s\n' "$transport" "$t" "$f" "$ratio"
done
