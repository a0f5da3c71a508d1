#!/usr/bin/env bash
# Idle memory of Pellix and, where installed, of nginx and HAProxy set up as plain
# reverse proxies, side by side, in one run:
#  - resident memory (VmRSS) of a freshly started proxy, before any connection;
#  - what each idle keep-alive client connection adds: a client that made one
#    small request through the proxy to a keep-alive upstream (nginx returning a
#    12-byte body) and then sits idle, the connection open;
#  - what each unused client connection adds: opened, accepted by the proxy and
#    never sent on;
#  - whether memory comes back after a spike: resident memory before
#    SPIKE_CONNECTIONS idle keep-alive connections (one request each) open, with
#    them open, and 5 s after they have all closed.
# Each case runs on a proxy started afresh. Every proxy runs pinned to CPU 0 (and
# so on one thread or worker); the upstream and the load (one python process) run
# on CPU 1. Before each baseline, a burst of connections makes one request each
# and closes, so that what a proxy keeps per process, thread or upstream (its idle
# upstream connections) is counted there, not per client.
#
# usage: bench/idle.sh [build-dir] (default: build-release, built if missing)
# knobs: CONNECTIONS (1000 idle keep-alive), NEVERSENT_CONNECTIONS (5000 unused),
#        SPIKE_CONNECTIONS (5000), CONCURRENCY (50, connections being opened at
#        once), PROXY_CPU (0), LOAD_CPU (1), RESULTS (a file: appends one line per
#        figure, "idle<TAB>proxy<TAB>metric<TAB>value", metrics fresh_rss_kib,
#        kib_per_keepalive_conn, kib_per_unused_conn, rss_before_spike_kib and
#        rss_after_spike_kib)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
connections=${CONNECTIONS:-1000}
neversent=${NEVERSENT_CONNECTIONS:-5000}
spike=${SPIKE_CONNECTIONS:-5000}
concurrency=${CONCURRENCY:-50}
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}
most=$(printf '%s\n' "$connections" "$neversent" "$spike" | sort -n | tail -1)
limit=$((2 * most + 1024))  # a client and an upstream socket per connection, at most

bench_prepare "$build"
bench_descriptor_limit "$limit" "$most connections"

bench_scratch

up_port=$(free_port)

# Waits without connecting, so the fresh figure is that of a process that has
# served nothing.
wait_listening() {  # port
  for _ in $(seq 200); do
    [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

rss_of() {  # comma-separated pids
  local total=0 pid
  for pid in ${1//,/ }; do
    total=$((total + $(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")))
  done
  echo "$total"
}

bench_peer nginx nginx-upstream.conf.in "$work/upstream/nginx.conf" "$load_cpu" DIR="$work/upstream" \
  RLIMIT="worker_rlimit_nofile $limit;" CONNECTIONS="$limit" LOG="access_log off;" LISTEN_PORT="$up_port" \
  KEEPALIVE_TIMEOUT="keepalive_timeout 1h;"
wait_listening "$up_port"

# Starts one proxy on the proxy CPU, sized for the connections the case opens;
# sets proxy_pid (the process to kill) and rss_pids (the processes whose memory
# counts: nginx's worker, not its master). nginx allocates its connection table
# up front, so it gets the table the case needs, not the largest: its memory
# before the case stays comparable between cases and runs. HAProxy asks for twice
# its maxconn in descriptors and does not start when the limit is lower.
start_proxy() {  # name port connections
  local table=$((2 * $3 + 1024))
  case $1 in
    pellix) bench_pellix "$proxy_cpu" "$2" "$up_port" ;;
    nginx)
      bench_peer nginx nginx-idle.conf.in "$work/nginx/nginx.conf" "$proxy_cpu" DIR="$work/nginx" \
        CONNECTIONS="$table" LISTEN_PORT="$2" UPSTREAM_PORT="$up_port"
      ;;
    haproxy)
      bench_peer haproxy haproxy-idle.cfg.in "$work/haproxy.cfg" "$proxy_cpu" CONNECTIONS=$(($3 + 100)) \
        LISTEN_PORT="$2" UPSTREAM_PORT="$up_port"
      ;;
  esac
  proxy_pid=$started
  wait_listening "$2"
  rss_pids=$proxy_pid
  if [ "$1" = nginx ]; then rss_pids=$(bench_children "$proxy_pid"); fi
  sleep 0.2  # past start-up work that follows the listen
}

bench_installed_proxies

# Runs one case of the load against the proxy last started on $port.
load() {  # case connections
  timeout 600 taskset -c "$load_cpu" python3 bench/load/idle.py --case "$1" --count "$2" --proxy-port "$port" \
    --host "$up_port.localhost" --pids "$rss_pids" --concurrency "$concurrency"
}

results=()
for name in "${names[@]}"; do
  port=$(free_port)
  start_proxy "$name" "$port" "$connections"
  fresh=$(rss_of "$rss_pids")
  keepalive=$(load keepalive "$connections")
  bench_stop "$proxy_pid"
  port=$(free_port)
  start_proxy "$name" "$port" "$neversent"
  unused=$(load unused "$neversent")
  bench_stop "$proxy_pid"
  port=$(free_port)
  start_proxy "$name" "$port" "$spike"
  spiked=$(load spike "$spike")
  bench_stop "$proxy_pid"
  results+=("$name $fresh $keepalive $unused $spiked")
done

# One row per proxy: the baseline, the memory with the connections open, what
# they added in all and per connection.
per_conn() {  # before after connections
  awk -v b="$1" -v a="$2" -v n="$3" 'BEGIN {printf "%.2f", (a-b)/n}'
}
row() {  # name first-column before after per-connection
  awk -v n="$1" -v f="$2" -v b="$3" -v a="$4" -v p="$5" \
    'BEGIN {printf "%-8s %14s %12d %12d %11.2f %12s\n", n, f, b, a, (a-b)/1024, p}'
}

echo "proxies on CPU $proxy_cpu (one thread or worker), upstream and load on CPU $load_cpu"
echo
echo "$connections idle keep-alive client connections, one small request each, $concurrency opened at once"
printf '%-8s %14s %12s %12s %11s %12s\n' "" "fresh RSS KiB" "RSS KiB" "idle KiB" "added MiB" "KiB/conn"
for r in "${results[@]}"; do
  read -r name fresh before after _ <<<"$r"
  per=$(per_conn "$before" "$after" "$connections")
  row "$name" "$fresh" "$before" "$after" "$per"
  record idle "$name" fresh_rss_kib "$fresh"
  record idle "$name" kib_per_keepalive_conn "$per"
done

echo
echo "$neversent client connections opened, accepted and never sent on, $concurrency opened at once"
printf '%-8s %14s %12s %12s %11s %12s\n' "" "" "RSS KiB" "unused KiB" "added MiB" "KiB/conn"
for r in "${results[@]}"; do
  read -r name _ _ _ before after _ <<<"$r"
  per=$(per_conn "$before" "$after" "$neversent")
  row "$name" "" "$before" "$after" "$per"
  record idle "$name" kib_per_unused_conn "$per"
done

echo
echo "memory after a spike: $spike idle keep-alive client connections, one small request each, then all closed"
printf '%-8s %14s %12s %12s %11s %12s\n' "" "before KiB" "open KiB" "5 s after" "kept MiB" "given back"
for r in "${results[@]}"; do
  read -r name _ _ _ _ _ before open after <<<"$r"
  awk -v n="$name" -v b="$before" -v o="$open" -v a="$after" 'BEGIN {
    back = o > b ? sprintf("%.0f%%", 100 * (o - a) / (o - b)) : "-"
    printf "%-8s %14d %12d %12d %11.2f %12s\n", n, b, o, a, (a - b) / 1024, back}'
  record idle "$name" rss_before_spike_kib "$before"
  record idle "$name" rss_after_spike_kib "$after"
done
