#!/usr/bin/env bash
# Instructions Pellix runs per request, counted by callgrind: one client
# connection sending small GETs one after another, through the proxy to a
# keep-alive python upstream (a 13-byte answer with a Content-Length). Each
# request is wrk's: "GET /" and the Host <port>.localhost; with FIELDS=browser
# the fields of bench/browser-fields.txt too. The proxy runs under
# `valgrind --tool=callgrind`; after the warm-up (the connection, its upstream
# connection and every buffer they grow to set up by then) its counters are
# zeroed, and dumped after the counted requests; the dump's total over the
# counted requests is printed. The proxy inherits this script's environment
# (DEV_PROXY_INSPECT_MB=0 runs it with no record of recent exchanges). The
# figure is the same from run to run to a few in ten thousand; callgrind runs
# the proxy many times slower, so the counted requests take a minute or two.
#
# usage: bench/instructions.sh [build-dir] (default: build-release, built if missing)
# knobs: FIELDS (bare|browser), WARMUP (1000), COUNT (3000), PROXY_CPU and
#        LOAD_CPU (unset: unpinned), KEEP (a folder to keep the callgrind dump
#        and valgrind's log in, for callgrind_annotate; unset: thrown away)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
fields=${FIELDS:-bare}
warmup=${WARMUP:-1000}
count=${COUNT:-3000}
case $fields in
  bare | browser) ;;
  *) echo "FIELDS must be bare or browser" >&2; exit 2 ;;
esac
if ! command -v valgrind >/dev/null || ! command -v callgrind_control >/dev/null; then
  echo "bench/instructions.sh needs valgrind (callgrind and callgrind_control)" >&2
  exit 2
fi

bench_binary "$build"
bench_pinning
bench_scratch
out=$work/callgrind
if [ -n "${KEEP:-}" ]; then out=$KEEP; fi
mkdir -p "$out"

"${load_on[@]}" python3 bench/load/mallocs.py upstream >"$work/upstream.port" &
pids+=($!)
bench_await_file "$work/upstream.port" || { echo "the upstream did not start" >&2; exit 1; }
up_port=$(cat "$work/upstream.port")

proxy_port=$(free_port)
"${proxy_on[@]}" valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out.%p" \
  "$build/ruma-pellix-proxy" -port "$proxy_port" -domain-suffix localhost -allowed-ports "$up_port" \
  >/dev/null 2>"$out/valgrind.log" &
proxy_pid=$!
pids+=("$proxy_pid")
# Under valgrind the proxy takes seconds to start: up to 60 s.
for _ in $(seq 600); do bench_listening "$proxy_port" && break; sleep 0.1; done
bench_listening "$proxy_port" || { echo "the proxy does not listen on $proxy_port" >&2; cat "$out/valgrind.log" >&2; exit 1; }

"${load_on[@]}" timeout 1800 python3 bench/load/instructions.py --port "$proxy_port" --host "$up_port.localhost" \
  --fields "$fields" --fields-file bench/browser-fields.txt --marks "$work" --warmup "$warmup" --count "$count" &
client=$!
pids+=("$client")
bench_await_mark "$work/ready" "$client"
sleep 1  # the proxy done with the last warm-up request: its log line written
callgrind_control -z "$proxy_pid" >/dev/null 2>&1
touch "$work/go"
bench_await_mark "$work/done" "$client"
sleep 1
callgrind_control -d "$proxy_pid" >/dev/null 2>&1
touch "$work/end"
wait "$client"
bench_stop "$proxy_pid"

# The dump callgrind_control -d asked for: the first part after the start-up's.
dump=
for f in "$out/callgrind.out.$proxy_pid".*; do
  if [ -e "$f" ]; then dump=$f; break; fi
done
[ -n "$dump" ] || { echo "callgrind wrote no dump in $out" >&2; exit 1; }
total=$(awk '/^(summary|totals):/ {print $2; exit}' "$dump")

bench_binary_line "$build"
echo "one kept-alive client connection, $fields request fields: $count requests counted after a warm-up of $warmup;" \
  "DEV_PROXY_INSPECT_MB ${DEV_PROXY_INSPECT_MB-unset}"
awk -v t="$total" -v n="$count" 'BEGIN {printf "instructions per request %12.0f\ninstructions in all     %12d\n", t / n, t}'
if [ -n "${KEEP:-}" ]; then echo "callgrind dump: $dump"; fi
