#!/usr/bin/env bash
# Upgrade tunnels through Pellix and, where installed, through nginx and HAProxy
# set up as tunnelling reverse proxies, side by side, in one run:
#  - resident memory (VmRSS) of the proxy before and after opening idle tunnels
#    (handshake done, then nothing moving), and what each tunnel adds;
#  - bulk throughput one way through one tunnel, in both directions, the median
#    of a few rounds;
#  - ping-pong through one tunnel: the client sends a small message, the
#    upstream echoes it, the client waits for the echo before the next; round
#    trips per second, the median of a few rounds, and the ratio to nginx.
# Every proxy runs pinned to CPU 0 (and so on one thread); the load (a python
# client and upstream in one process: the sender uses sendfile, the receiver
# discards with MSG_TRUNC, so both stay cheap) runs on CPU 1. Pellix copies through
# a 64 KiB buffer, so the peers get 64 KiB buffers too (their defaults, 4 KiB for
# nginx and 16 KiB for HAProxy, cost them half or more of their throughput here;
# their idle memory is the same with either). The "direct" row is the load alone,
# client to upstream with no proxy between: what the load can measure at most.
#
# usage: bench/tunnel.sh [build-dir] (default: build-release, built if missing)
# knobs: TUNNELS (1000), ROUNDS (5), MIB_PER_ROUND (4096), PINGPONGS (20000 round
#        trips per round), MESSAGE_BYTES (64), PROXY_CPU (0), LOAD_CPU (1),
#        RESULTS (see bench/results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
tunnels=${TUNNELS:-1000}
rounds=${ROUNDS:-5}
mib=${MIB_PER_ROUND:-4096}
pingpongs=${PINGPONGS:-20000}
message=${MESSAGE_BYTES:-64}
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}
limit=$((2 * tunnels + 1024))  # two sockets per tunnel in the proxy and in the load

bench_prepare "$build"
bench_descriptor_limit "$limit" "$tunnels tunnels"

bench_scratch

up_port=$(free_port)

# Starts one proxy on CPU 0; sets proxy_pid (the process to kill) and rss_pids
# (the processes whose memory counts: nginx's worker, not its master).
start_proxy() {  # name port
  case $1 in
    pellix) bench_pellix "$proxy_cpu" "$2" "$up_port" ;;
    nginx)
      bench_peer nginx nginx-tunnel.conf.in "$work/nginx/nginx.conf" "$proxy_cpu" DIR="$work/nginx" \
        CONNECTIONS="$limit" LISTEN_PORT="$2" UPSTREAM_PORT="$up_port"
      ;;
    haproxy)
      bench_peer haproxy haproxy-bulk.cfg.in "$work/haproxy.cfg" "$proxy_cpu" FRONTEND=tunnels MAXCONN="maxconn $limit" \
        TUNNEL_TIMEOUT="timeout tunnel 1h" LISTEN_PORT="$2" UPSTREAM_PORT="$up_port"
      ;;
  esac
  proxy_pid=$started
  bench_wait_port "$2"
  rss_pids=$proxy_pid
  if [ "$1" = nginx ]; then rss_pids=$(bench_children "$proxy_pid"); fi
}

load() {  # mode port [args...]
  local mode=$1 port=$2
  shift 2
  timeout 600 taskset -c "$load_cpu" python3 bench/load/tunnel.py "$mode" --proxy-port "$port" \
    --upstream-port "$up_port" --host "$up_port.localhost" --work "$work" "$@"
}

bench_installed_proxies

results=()
for name in "${names[@]}"; do
  port=$(free_port)
  start_proxy "$name" "$port"
  idle=$(load idle "$port" --pids "$rss_pids" --count "$tunnels")
  read -r before after held <<<"$idle"
  [ "$held" = "$tunnels" ] || echo "$name: the upstream holds $held of $tunnels tunnels" >&2
  up=$(load bulk "$port" --rounds "$rounds" --mib "$mib" --direction up)
  down=$(load bulk "$port" --rounds "$rounds" --mib "$mib" --direction down)
  read -r up up_all <<<"$up"
  read -r down down_all <<<"$down"
  ping=$(load pingpong "$port" --rounds "$rounds" --count "$pingpongs" --message "$message")
  read -r ping ping_all <<<"$ping"
  bench_stop "$proxy_pid"
  results+=("$name $before $after $up $down $ping $up_all $down_all $ping_all")
done

# The load with no proxy between its ends: the ceiling of what it can measure.
direct_up=$(load bulk "$up_port" --rounds "$rounds" --mib "$mib" --direction up)
direct_down=$(load bulk "$up_port" --rounds "$rounds" --mib "$mib" --direction down)
direct_ping=$(load pingpong "$up_port" --rounds "$rounds" --count "$pingpongs" --message "$message")

echo "idle: $tunnels tunnels after the handshake; bulk: ${mib} MiB one way per round, median of $rounds rounds"
echo "ping-pong: $pingpongs round trips of $message bytes per round, median of $rounds rounds"
echo "proxies on CPU $proxy_cpu (one thread or worker, 64 KiB copy buffers), load on CPU $load_cpu"
printf '%-8s %12s %12s %11s %12s %12s %12s %12s %8s\n' "" "RSS KiB" "idle KiB" "added MiB" "KiB/tunnel" "up MB/s" "down MB/s" \
  "pingpong/s" "x nginx"
nginx_ping=
for r in "${results[@]}"; do
  read -r name _ _ _ _ ping _ <<<"$r"
  if [ "$name" = nginx ]; then nginx_ping=$ping; fi
done
for r in "${results[@]}"; do
  read -r name before after up down ping _ <<<"$r"
  awk -v n="$name" -v b="$before" -v a="$after" -v t="$tunnels" -v u="$up" -v d="$down" -v p="$ping" -v np="$nginx_ping" \
    'BEGIN {printf "%-8s %12d %12d %11.2f %12.2f %12d %12d %12d %8s\n", n, b, a, (a-b)/1024, (a-b)/t, u, d, p,
            np == "" ? "-" : sprintf("%.2f", p / np)}'
  record tunnel-idle "$name" "KiB/tunnel" "$(awk -v b="$before" -v a="$after" -v t="$tunnels" 'BEGIN {printf "%.2f", (a-b)/t}')"
  record tunnel-up "$name" "MB/s" "$up"
  record tunnel-down "$name" "MB/s" "$down"
  record tunnel-pingpong "$name" "round trips/s" "$ping"
done
read -r direct direct_all <<<"$direct_up"
read -r direct_d direct_d_all <<<"$direct_down"
read -r direct_p direct_p_all <<<"$direct_ping"
awk -v u="$direct" -v d="$direct_d" -v p="$direct_p" -v np="$nginx_ping" \
  'BEGIN {printf "%-8s %12s %12s %11s %12s %12d %12d %12d %8s\n", "direct", "-", "-", "-", "-", u, d, p,
          np == "" ? "-" : sprintf("%.2f", p / np)}'
record tunnel-up direct "MB/s" "$direct"
record tunnel-down direct "MB/s" "$direct_d"
record tunnel-pingpong direct "round trips/s" "$direct_p"
echo "rounds (MB/s), client to upstream | upstream to client; (round trips/s) ping-pong:"
for r in "${results[@]}"; do
  read -r name _ _ _ _ _ up_all down_all ping_all <<<"$r"
  echo "  $name: $up_all | $down_all; $ping_all"
done
echo "  direct: $direct_all | $direct_d_all; $direct_p_all"
