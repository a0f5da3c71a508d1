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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"${load_on[@]}" python3 "bench/load/mallocs.py" upstream >"$work/upstream.port" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/upstream.port" ] && break
  sleep 0.05
done
up_port=$(cat "$work/upstream.port")
[ -n "$up_port" ] || { echo "the upstream did not start" >&2; exit 1; }

proxy_port=$(free_port)
counts="$work/counts"
MALLOC_COUNT_FILE=$counts LD_PRELOAD="$work/malloc_count.so" "${proxy_on[@]}" "$build/ruma-pellix-proxy" \
  -port "$proxy_port" -domain-suffix dev.example.com -allowed-ports "$up_port" >/dev/null &
proxy_pid=$!
pids+=("$proxy_pid")
for i in $(seq 101); do
  (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
  [ "$i" -le 100 ] || { echo "the proxy does not listen on $proxy_port" >&2; exit 1; }
  sleep 0.05
done

await_mark() {  # file client-pid
  for _ in $(seq 6000); do
    [ -e "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || { wait "$2" || true; echo "the client ended before $(basename "$1")" >&2; exit 1; }
    sleep 0.05
  done
  echo "no $(basename "$1") from the client in 300 s" >&2
  exit 1
}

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

"${load_on[@]}" timeout 600 python3 "bench/load/mallocs.py" client --port "$proxy_port" --host "$up_port.dev.example.com" \
  --marks "$work" --warmup "$warmup" --count "$requests" &
client=$!
pids+=("$client")
await_mark "$work/ready" "$client"
sleep 0.2  # the proxy done with the last warm-up request: its log line written
before=$(read_counts)
touch "$work/go"
await_mark "$work/done" "$client"
sleep 0.2
after=$(read_counts)
touch "$work/end"
wait "$client"

source_dir=$(awk -F= '/^CMAKE_HOME_DIRECTORY:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null || true)
commit=$(git -C "${source_dir:-.}" describe --always --dirty 2>/dev/null || echo unknown)
echo "binary: $build/ruma-pellix-proxy (source ${source_dir:-unknown}, commit $commit)"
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
