#!/usr/bin/env bash
# Heap allocations Pellix makes per request: one client connection sending small
# GETs one after another, through the proxy to a keep-alive python upstream (a
# 13-byte answer with a Content-Length). The proxy runs with bench/malloc_count.c
# preloaded, which counts malloc, calloc, realloc, aligned_alloc,
# posix_memalign, memalign, valloc, pvalloc and free (operator new and delete
# included, as libstdc++ calls malloc and free). The counts are read after a
# warm-up (the connection, its upstream connection and every buffer they grow
# to are set up by then) and again after the counted requests; the difference
# per request is printed, each kind and the allocations together. The names are
# of a real size, longer than a string holds without the heap: the Host is
# <port>.dev.example.com, the target a module path with a query, as a dev server's
# page asks for.
#
# usage: bench/mallocs.sh [build-dir] (default: build-release, built if missing)
# knobs: REQUESTS (3000), WARMUP (500), PROXY_CPU and LOAD_CPU (unset: unpinned)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
requests=${REQUESTS:-3000}
warmup=${WARMUP:-500}

bench_binary "$build"
bench_pinning
bench_scratch

cc -shared -fPIC -O2 -o "$work/malloc_count.so" bench/malloc_count.c -ldl

"${load_on[@]}" python3 bench/load/mallocs.py upstream >"$work/upstream.port" &
pids+=($!)
bench_await_file "$work/upstream.port" || { echo "the upstream did not start" >&2; exit 1; }
up_port=$(cat "$work/upstream.port")

proxy_port=$(free_port)
counts="$work/counts"
MALLOC_COUNT_FILE=$counts LD_PRELOAD="$work/malloc_count.so" \
  bench_pellix "${PROXY_CPU:-}" "$proxy_port" "$up_port" dev.example.com
proxy_pid=$started
bench_wait_port "$proxy_port"

# Has the proxy append its counts to $counts and prints that line.
read_counts() {
  local lines
  lines=$(wc -l 2>/dev/null <"$counts" || echo 0)
  kill -USR2 "$proxy_pid"
  for _ in $(seq 100); do
    if [ "$(wc -l 2>/dev/null <"$counts" || echo 0)" -gt "$lines" ]; then
      tail -n 1 "$counts"
      return 0
    fi
    sleep 0.02
  done
  echo "the proxy wrote no counts: is bench/malloc_count.c preloaded?" >&2
  exit 1
}

"${load_on[@]}" timeout 600 python3 bench/load/mallocs.py client --port "$proxy_port" --host "$up_port.dev.example.com" \
  --marks "$work" --warmup "$warmup" --count "$requests" &
client=$!
pids+=("$client")
bench_await_mark "$work/ready" "$client"
sleep 0.2  # the proxy done with the last warm-up request: its log line written
before=$(read_counts)
touch "$work/go"
bench_await_mark "$work/done" "$client"
sleep 0.2
after=$(read_counts)
touch "$work/end"
wait "$client"

bench_binary_line "$build"
echo "one kept-alive client connection: $requests requests counted after a warm-up of $warmup;" \
  "proxy CPU ${PROXY_CPU:-unpinned}, client and upstream CPU ${LOAD_CPU:-unpinned}"
awk -v b="$before" -v a="$after" -v n="$requests" 'BEGIN {
  k = split(b, x, " "); split(a, y, " ")
  printf "%-22s %12s %12s\n", "heap calls", "per request", "in all"
  for (i = 1; i < k; i += 2) {
    d = y[i + 1] - x[i + 1]
    if (x[i] == "free") frees = d; else allocs += d
    if (d && x[i] != "free") printf "  %-20s %12.2f %12d\n", x[i], d / n, d
  }
  printf "%-22s %12.2f %12d\n", "allocations, all kinds", allocs / n, allocs
  printf "%-22s %12.2f %12d\n", "frees", frees / n, frees
}'
