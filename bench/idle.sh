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
bash bench/install-deps.sh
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

bench_binary "$build"
bench_descriptor_limit "$limit" "$most connections"

bench_scratch

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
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

mkdir -p "$work/upstream"
cat >"$work/upstream/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/upstream/nginx.pid; error_log $work/upstream/error.log;
worker_rlimit_nofile $limit;
events { worker_connections $limit; }
http { access_log off;
  server { listen 127.0.0.1:$up_port backlog=4096; keepalive_requests 10000000; keepalive_timeout 1h;
    location / { return 200 "hello world\n"; } } }
CONF
taskset -c "$load_cpu" nginx -p "$work/upstream" -c "$work/upstream/nginx.conf" -e "$work/upstream/error.log" &
pids+=($!)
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
    pellix)
      taskset -c "$proxy_cpu" "$build/ruma-pellix-proxy" -port "$2" -domain-suffix localhost \
        -allowed-ports "$up_port" >/dev/null &
      proxy_pid=$!
      ;;
    nginx)
      mkdir -p "$work/nginx"
      cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
worker_rlimit_nofile $table;
events { worker_connections $table; }
http { access_log off; keepalive_timeout 1h;
  upstream backend { server 127.0.0.1:$up_port; keepalive 64; }
  server { listen 127.0.0.1:$2 backlog=4096;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ""; } } }
CONF
      taskset -c "$proxy_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
      proxy_pid=$!
      ;;
    haproxy)
      cat >"$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn $(($3 + 100))
defaults
  mode http
  timeout connect 5s
  timeout client 1h
  timeout server 1h
  timeout http-keep-alive 1h
frontend plain
  bind 127.0.0.1:$2
  default_backend upstream
backend upstream
  http-reuse always
  server up 127.0.0.1:$up_port
CONF
      taskset -c "$proxy_cpu" haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>"$work/haproxy.log" &
      proxy_pid=$!
      ;;
  esac
  pids+=("$proxy_pid")
  wait_listening "$2"
  rss_pids=$proxy_pid
  if [ "$1" = nginx ]; then
    for _ in $(seq 100); do
      rss_pids=$(cat "/proc/$proxy_pid/task/$proxy_pid/children" 2>/dev/null | tr -s ' ' ',' | sed 's/,$//')
      [ -n "$rss_pids" ] && break
      sleep 0.05
    done
  fi
  sleep 0.2  # past start-up work that follows the listen
}

stop_proxy() {
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
}

names=(pellix)
command -v nginx >/dev/null && names+=(nginx)
command -v haproxy >/dev/null && names+=(haproxy)

# Runs one case of the load against the proxy last started on $port.
load() {  # case connections
  timeout 600 taskset -c "$load_cpu" python3 "bench/load/idle.py" --case "$1" --count "$2" --proxy-port "$port" \
    --host "$up_port.localhost" --pids "$rss_pids" --concurrency "$concurrency"
}

results=()
for name in "${names[@]}"; do
  port=$(free_port)
  start_proxy "$name" "$port" "$connections"
  fresh=$(rss_of "$rss_pids")
  keepalive=$(load keepalive "$connections")
  stop_proxy
  port=$(free_port)
  start_proxy "$name" "$port" "$neversent"
  unused=$(load unused "$neversent")
  stop_proxy
  port=$(free_port)
  start_proxy "$name" "$port" "$spike"
  spiked=$(load spike "$spike")
  stop_proxy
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
  if [ -n "${RESULTS:-}" ]; then
    printf 'idle\t%s\tfresh_rss_kib\t%s\n' "$name" "$fresh" >>"$RESULTS"
    printf 'idle\t%s\tkib_per_keepalive_conn\t%s\n' "$name" "$per" >>"$RESULTS"
  fi
done

echo
echo "$neversent client connections opened, accepted and never sent on, $concurrency opened at once"
printf '%-8s %14s %12s %12s %11s %12s\n' "" "" "RSS KiB" "unused KiB" "added MiB" "KiB/conn"
for r in "${results[@]}"; do
  read -r name _ _ _ before after _ <<<"$r"
  per=$(per_conn "$before" "$after" "$neversent")
  row "$name" "" "$before" "$after" "$per"
  if [ -n "${RESULTS:-}" ]; then
    printf 'idle\t%s\tkib_per_unused_conn\t%s\n' "$name" "$per" >>"$RESULTS"
  fi
done

echo
echo "memory after a spike: $spike idle keep-alive client connections, one small request each, then all closed"
printf '%-8s %14s %12s %12s %11s %12s\n' "" "before KiB" "open KiB" "5 s after" "kept MiB" "given back"
for r in "${results[@]}"; do
  read -r name _ _ _ _ _ before open after <<<"$r"
  awk -v n="$name" -v b="$before" -v o="$open" -v a="$after" 'BEGIN {
    back = o > b ? sprintf("%.0f%%", 100 * (o - a) / (o - b)) : "-"
    printf "%-8s %14d %12d %12d %11.2f %12s\n", n, b, o, a, (a - b) / 1024, back}'
  if [ -n "${RESULTS:-}" ]; then
    printf 'idle\t%s\trss_before_spike_kib\t%s\n' "$name" "$before" >>"$RESULTS"
    printf 'idle\t%s\trss_after_spike_kib\t%s\n' "$name" "$after" >>"$RESULTS"
  fi
done
