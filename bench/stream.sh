#!/usr/bin/env bash
# One large body streamed through Pellix, nginx and HAProxy, and over the direct
# line (client straight to the upstream, no proxy: what the load can measure at
# most), side by side in one run:
#  - down: the client GETs, the upstream answers with a MIB MiB body and its
#    Content-Length;
#  - down-close: the same body without a length, ended by the upstream closing
#    (the client asks in HTTP/1.0, so every proxy passes it on as it comes, with
#    no chunked framing);
#  - up: the client POSTs a MIB MiB body with its Content-Length, the upstream
#    discards it and answers 200.
# Per row: MB/s (median of ROUNDS, a new client connection each round; the
# rounds of the proxies are interleaved, so that noise on a shared machine falls
# on all of them alike), its ratio to the direct line, the CPU time the proxy
# spent (user + system, from /proc/<pid>/stat; for nginx the master and its
# worker) per GB moved, and the proxy's peak resident memory (VmHWM; the worker
# for nginx) over that workload: every workload starts fresh proxies.
# Every proxy runs pinned to PROXY_CPU (one thread or worker); the load, a python
# client and upstream in one process, on LOAD_CPU. The sender uses sendfile, the
# receiver discards with MSG_TRUNC, so the load stays cheap; heads are written and
# read by hand, no HTTP library. Pellix relays bodies through 32 KiB buffers and
# reads request bodies 64 KiB at a time, so the peers get 64 KiB buffers, as in
# bench/tunnel.sh. nginx talks HTTP/1.1 to the upstream with keep-alive and does
# not buffer the request body (proxy_request_buffering off). For the response it
# buffers in memory only (NGINX_BUFFERING=on, the default: nginx's usual mode,
# four 64 KiB buffers, proxy_max_temp_file_size 0 so nothing goes to disk) or not
# at all (NGINX_BUFFERING=off: one 64 KiB buffer, each read written out before
# the next, as Pellix does).
#
# usage: bench/stream.sh [build-dir] (default: build-release, built if missing)
# knobs: MIB (256), ROUNDS (5), WORKLOADS ("down down-close up"),
#        NGINX_BUFFERING (on), PROXY_CPU (0), LOAD_CPU (1), RESULTS (see results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
mib=${MIB:-256}
rounds=${ROUNDS:-5}
workloads=${WORKLOADS:-down down-close up}
nginx_buffering=${NGINX_BUFFERING:-on}
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}

bench_prepare "$build"

bench_scratch

up_port=$(free_port)

case $nginx_buffering in
  on) nginx_buffers="proxy_buffering on; proxy_buffers 4 64k; proxy_busy_buffers_size 128k; proxy_max_temp_file_size 0;" ;;
  off) nginx_buffers="proxy_buffering off; proxy_buffers 4 64k; proxy_busy_buffers_size 128k;" ;;
  *) echo "NGINX_BUFFERING is on or off" >&2; exit 1 ;;
esac

# Starts one proxy on PROXY_CPU and prints the target for bench/load/stream.py:
# name:port:pids whose CPU time counts:pids whose peak memory counts.
start_proxy() {  # name port
  local hwm_pids
  case $1 in
    pellix) bench_pellix "$proxy_cpu" "$2" "$up_port" ;;
    nginx)
      bench_peer nginx nginx-stream.conf.in "$work/nginx-$2/nginx.conf" "$proxy_cpu" DIR="$work/nginx-$2" \
        LISTEN_PORT="$2" UPSTREAM_PORT="$up_port" BUFFERING="$nginx_buffers"
      ;;
    haproxy)
      bench_peer haproxy haproxy-bulk.cfg.in "$work/haproxy-$2.cfg" "$proxy_cpu" FRONTEND=streams \
        LISTEN_PORT="$2" UPSTREAM_PORT="$up_port"
      ;;
  esac
  bench_wait_port "$2" >&2
  if [ "$1" = nginx ]; then
    hwm_pids=$(bench_children "$started")
    echo "$1:$2:$started,$hwm_pids:$hwm_pids"
  else
    echo "$1:$2:$started:$started"
  fi
}

bench_installed_proxies

: >"$work/rows"
for workload in $workloads; do
  first=${#pids[@]}
  targets=("direct:$up_port::")
  for name in "${names[@]}"; do
    # Started here and not in a command substitution, so that pids keeps the pid.
    start_proxy "$name" "$(free_port)" >"$work/target"
    targets+=("$(cat "$work/target")")
  done
  timeout 600 taskset -c "$load_cpu" python3 bench/load/stream.py "$workload" --upstream-port "$up_port" \
    --host "$up_port.localhost" --rounds "$rounds" --mib "$mib" --work "$work" "${targets[@]}" |
    sed "s/^/$workload /" >>"$work/rows"
  for p in "${pids[@]:$first}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]:$first}"; do wait "$p" 2>/dev/null || true; done
done

tick_s=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1 / t}')
echo "one ${mib} MiB body per round, median of $rounds rounds; proxies on CPU $proxy_cpu (one thread or worker,"
echo "64 KiB buffers for the peers; nginx response buffering $nginx_buffering), load on CPU $load_cpu"
printf '%-11s %-8s %9s %10s %11s %13s\n' workload proxy "MB/s" "x direct" "CPU s/GB" "peak RSS KiB"
while read -r workload name rate ticks bytes hwm _; do
  direct=$(awk -v w="$workload" '$1 == w && $2 == "direct" {print $3}' "$work/rows")
  read -r ratio cpu <<<"$(awk -v r="$rate" -v d="$direct" -v t="$ticks" -v s="$tick_s" -v b="$bytes" \
    'BEGIN {printf "%.2f %.2f\n", r / d, t * s / (b / 1e9)}')"
  if [ "$name" = direct ]; then
    printf '%-11s %-8s %9s %10s %11s %13s\n' "$workload" "$name" "$rate" "$ratio" - -
    record "stream-$workload" "$name" "MB/s" "$rate"
  else
    printf '%-11s %-8s %9s %10s %11s %13s\n' "$workload" "$name" "$rate" "$ratio" "$cpu" "$hwm"
    record "stream-$workload" "$name" "MB/s" "$rate"
    record "stream-$workload" "$name" "CPU s/GB" "$cpu"
    record "stream-$workload" "$name" "peak RSS KiB" "$hwm"
  fi
done <"$work/rows"
echo "rounds (MB/s):"
while read -r workload name _ _ _ _ all; do
  echo "  $workload $name: $all"
done <"$work/rows"
