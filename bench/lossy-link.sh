#!/usr/bin/env bash
# tqplay against FFmpeg on links with delay, reordering and loss: two network namespaces made for
# the run, each with a tap on its own vde_switch, the switches joined by wirefilter (delay and
# reordering) and an nftables rule in the client's namespace (UDP loss). The local test camera
# (tests/interop/server.py) serves 10 s of 1280x720 H.264 at 30 fps and 4 Mbit/s (a noise
# picture, SLICES slices a picture, the same stream every time) in the camera's namespace; on
# each link tqplay (each loss policy it offers) and FFmpeg receive it over UDP at the same time,
# each into a file, and FFmpeg decodes those files.
#
#   bench/lossy-link.sh [RUNS [SLICES]]      (root; RUNS of every link, default 3; SLICES default 1)
#
# Prints per link and client: pictures written (tqplay's count; FFmpeg: distinct times in its
# file) / pictures decoded (ffprobe -count_frames; for FFmpeg's file distinct times of decoded
# frames, as it hands on the slices of a key frame one by one) / lines of decoder errors
# (ffmpeg -v error), as min-max over the runs; and what the link did:
# UDP packets sent and arrived (nftables counters on both ends), dropped by the loss rule, and
# the share of probe datagrams that arrived out of order.
#
# TQPLAY names the tqplay to measure; without it one is built in out/bench-build.
set -uo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
slices=${2:-1}
seconds=12 # a client's play: the 10 s stream and room for its start and the link's delay

fail() {
  echo "bench: $*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (network namespaces)"
for tool in ip nft vde_switch wirefilter ffmpeg ffprobe; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup installs it)"
done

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
TQPLAY=$(realpath "$TQPLAY")

policies=("")
if "$TQPLAY" --help 2>&1 | grep -q -- '--on-loss'; then policies=(conceal skip-to-key); fi

work=$(mktemp -d /tmp/tq-lossy-XXXXXX) || fail "no temporary directory"
mkdir -p "$work/registry"
cam=tqll$$c
client=tqll$$p
cam_address=10.201.0.2
client_address=10.201.0.1

pids=()
server_pid=""
stop_pid() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 20); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null
}
cleanup() {
  [ -n "$server_pid" ] && stop_pid "$server_pid"
  [ -f "$work/wirefilter.pid" ] && stop_pid "$(cat "$work/wirefilter.pid")"
  for p in "${pids[@]}"; do stop_pid "$p"; done
  ip netns del "$cam" 2>/dev/null
  ip netns del "$client" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- the link ----------------------------------------------------------------------------------
ip netns add "$cam" || fail "cannot make a network namespace"
ip netns add "$client" || fail "cannot make a network namespace"
for ns in "$cam" "$client"; do
  ip -n "$ns" link set lo up
  # The switches and wirefilter pass frames through Unix datagram sockets, whose queue of 10
  # datagrams (the kernel's default) drops the bursts of a key frame.
  ip netns exec "$ns" sh -c 'echo 1000 >/proc/sys/net/unix/max_dgram_qlen'
  ip netns exec "$ns" vde_switch -tap tq0 -sock "$work/sw-$ns" -daemon -p "$work/sw-$ns.pid" \
    >"$work/sw-$ns.log" 2>&1 || { cat "$work/sw-$ns.log" >&2; fail "vde_switch did not start"; }
  pids+=("$(cat "$work/sw-$ns.pid")")
done
ip -n "$cam" addr add "$cam_address/24" dev tq0
ip -n "$client" addr add "$client_address/24" dev tq0
ip -n "$cam" link set tq0 up
ip -n "$client" link set tq0 up
# The camera sends at most 100 Mbit/s: a key frame sent at once would overflow those sockets.
ip netns exec "$cam" tc qdisc replace dev tq0 root tbf rate 100mbit burst 16k latency 500ms ||
  fail "cannot limit the camera's rate (tc tbf)"

# set_link DELAY LOSS: wirefilter with DELAY (wirefilter's -d, "" for none; reordering allowed)
# and a rule dropping LOSS % of the UDP packets that reach the client; fresh counters.
set_link() {
  local delay=$1 loss=$2
  if [ -f "$work/wirefilter.pid" ]; then
    stop_pid "$(cat "$work/wirefilter.pid")"
    rm -f "$work/wirefilter.pid"
  fi
  local args=(-v "$work/sw-$cam:$work/sw-$client" -N --daemon --pidfile "$work/wirefilter.pid")
  [ -n "$delay" ] && args+=(-d "$delay")
  ip netns exec "$client" wirefilter "${args[@]}" >"$work/wirefilter.log" 2>&1 || { cat "$work/wirefilter.log" >&2; fail "wirefilter did not start"; }
  for _ in $(seq 50); do [ -s "$work/wirefilter.pid" ] && break; sleep 0.1; done
  ip netns exec "$cam" nft delete table inet tqlink 2>/dev/null
  ip netns exec "$client" nft delete table inet tqlink 2>/dev/null
  ip netns exec "$cam" nft -f - <<EOF || fail "nft refused the counter"
table inet tqlink {
  chain out { type filter hook output priority 0; policy accept; oifname "tq0" meta l4proto udp counter; }
}
EOF
  local drop=""
  [ "$loss" -gt 0 ] && drop="iifname \"tq0\" meta l4proto udp numgen random mod 100 < $loss counter drop"
  ip netns exec "$client" nft -f - <<EOF || fail "nft refused the loss rule"
table inet tqlink {
  chain in {
    type filter hook input priority 0; policy accept;
    iifname "tq0" meta l4proto udp counter
    $drop
  }
}
EOF
  # Until the switches have learnt each other's address, frames are flooded: let ARP settle.
  sleep 1
}

# The packet counters of a chain, in rule order.
counters() { ip netns exec "$1" nft list chain inet tqlink "$2" | grep -o 'packets [0-9]*' | cut -d' ' -f2; }

# Share (%) of 500 datagrams, 2 ms apart, from the camera to the client that arrive after a later one.
probe() {
  ip netns exec "$client" /usr/bin/python3 -c '
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9999))
s.settimeout(1.5)
print("ready", flush=True)
top, late, n = -1, 0, 0
try:
    while True:
        i = struct.unpack("!I", s.recv(2048)[:4])[0]
        n += 1
        if i < top: late += 1
        top = max(top, i)
except socket.timeout:
    pass
print("%d %d" % (n, late))
' "$client_address" >"$work/probe.out" &
  local receiver=$!
  for _ in $(seq 50); do grep -q ready "$work/probe.out" && break; sleep 0.1; done
  ip netns exec "$cam" /usr/bin/python3 -c '
import socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for i in range(500):
    s.sendto(struct.pack("!I", i) + bytes(1200), (sys.argv[1], 9999))
    time.sleep(0.002)
' "$client_address"
  wait "$receiver"
  awk 'NR == 2 { if ($1 > 0) printf "%.0f", 100 * $2 / $1; else print "-" }' "$work/probe.out"
}

# ---- the camera --------------------------------------------------------------------------------
set_link "" 0
ip netns exec "$cam" /usr/bin/python3 tests/interop/server.py --address "$cam_address" --video h264 \
  --width 1280 --height 720 --fps 30 --kbps 4000 --pattern snow --encoder-threads "$slices" --duration 10 \
  --transports udp >"$work/server.url" 2>"$work/server.log" &
server_pid=$!
url=""
for _ in $(seq 300); do
  url=$(grep -m1 '^rtsp://' "$work/server.url" 2>/dev/null || true)
  [ -n "$url" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log" >&2; fail "the test camera did not start"; }
  sleep 0.1
done
[ -n "$url" ] || fail "the test camera gave no address within 30 s"
echo "bench: 1280x720 H.264, 30 fps, 4000 kbit/s, $slices slice(s) a picture, 10 s at $url; $runs runs of each link" >&2

# ---- the runs ----------------------------------------------------------------------------------
links=("clean||0" "delay 10-30 ms, reordered|20+10|0" "delay 0-200 ms, reordered|100+100|0" "2 % loss||2"
  "10 % loss||10")
clients=()
for p in "${policies[@]}"; do clients+=("tqplay${p:+ $p}"); done
clients+=(ffmpeg)

declare -A result # [link,client] -> "written decoded errors" lines, one per run
declare -A linkinfo
decoded() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" 2>/dev/null |
    head -n 1 | grep -E '^[0-9]+$' || echo 0
}
# Distinct times of the packets (-show_packets) or decoded frames (-show_frames) in FFmpeg's file.
times() {
  local what=$1 file=$2
  ffprobe -v quiet -select_streams v:0 "-show_$what" -show_entries "${what%s}=pts" -of csv=p=0 "$file" 2>/dev/null |
    cut -d, -f1 | grep -E '^[0-9]+$' | sort -u | wc -l
}
errors() { ffmpeg -nostdin -v error -i "$1" -f null - 2>&1 | wc -l; }

for run in $(seq "$runs"); do
  for l in "${!links[@]}"; do
    IFS='|' read -r name delay loss <<<"${links[$l]}"
    set_link "$delay" "$loss"
    reordered=$(probe)
    dir="$work/run"
    rm -rf "$dir"
    mkdir -p "$dir"
    client_pids=()
    for i in "${!policies[@]}"; do
      p=${policies[$i]}
      TQ_REGISTRY_DIR="$work/registry" timeout -k 5 60 ip netns exec "$client" "$TQPLAY" --transport udp --json \
        -t "$seconds" ${p:+--on-loss "$p"} -o "$dir/tq$i" "$url" >"$dir/tq$i.json" 2>"$dir/tq$i.err" &
      client_pids+=($!)
    done
    timeout -k 5 60 ip netns exec "$client" ffmpeg -nostdin -v error -rtsp_transport udp -i "$url" -c copy \
      -t "$seconds" -f matroska -y "$dir/ffmpeg.mkv" >"$dir/ffmpeg.err" 2>&1 &
    client_pids+=($!)
    for p in "${client_pids[@]}"; do wait "$p"; done
    for i in "${!policies[@]}"; do
      file="$dir/tq$i/video.h264"
      written=$(grep -o '"frames":[0-9]*' "$dir/tq$i.json" | head -n 1 | cut -d: -f2)
      if [ -f "$file" ]; then d=$(decoded "$file") e=$(errors "$file"); else d=0 e=0; fi
      result["$l,$i"]+="${written:-0} $d $e"$'\n'
    done
    f="$dir/ffmpeg.mkv"
    if [ -f "$f" ]; then w=$(times packets "$f") d=$(times frames "$f") e=$(errors "$f"); else w=0 d=0 e=0; fi
    result["$l,${#policies[@]}"]+="$w $d $e"$'\n'
    mapfile -t sent < <(counters "$cam" out)
    mapfile -t arrived < <(counters "$client" in)
    linkinfo[$l]+="${sent[0]:-0} ${arrived[0]:-0} ${arrived[1]:-0} $reordered"$'\n'
    echo "bench: run $run, $name: done" >&2
  done
done

# min-max of column $2 of the lines in $1
span() {
  awk -v c="$2" 'NF > 0 && $c != "-" { v = $c + 0; if (n == 0 || v < lo) lo = v; if (n == 0 || v > hi) hi = v; n++ }
    END { if (n == 0) print "-"; else if (lo == hi) print lo; else print lo "-" hi }' <<<"$1"
}
loss_span() {
  awk 'NF > 0 { if ($1 > 0) { v = 100 * ($1 - $2) / $1; w = 100 * $3 / $1 } else { v = 0; w = 0 }
    if (n == 0 || v < lo) lo = v; if (n == 0 || v > hi) hi = v
    if (n == 0 || w < dlo) dlo = w; if (n == 0 || w > dhi) dhi = w; n++ }
    END { printf "lost %.1f-%.1f %%, dropped %.1f-%.1f %%", lo, hi, dlo, dhi }' <<<"$1"
}

echo
echo "pictures written / decoded / decoder error lines, min-max over $runs runs; $slices slice(s) a picture"
header="| link | link measured |"
rule="|---|---|"
for c in "${clients[@]}"; do
  header+=" $c |"
  rule+="---|"
done
echo "$header"
echo "$rule"
for l in "${!links[@]}"; do
  IFS='|' read -r name _ _ <<<"${links[$l]}"
  info=${linkinfo[$l]}
  row="| $name | $(loss_span "$info"), reordered $(span "$info" 4) % |"
  for i in "${!clients[@]}"; do
    r=${result["$l,$i"]}
    row+=" $(span "$r" 1) / $(span "$r" 2) / $(span "$r" 3) |"
  done
  echo "$row"
done
