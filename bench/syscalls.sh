#!/usr/bin/env bash
# System calls per request, by name, of Pellix and, where installed, of nginx and
# HAProxy set up as plain reverse proxies beside it, in one run, in five
# scenarios:
#  - keepalive: one client connection, its requests one after another;
#  - conns32: CONNECTIONS client connections at once, each sending its requests
#    one after another;
#  - close: a new client connection per request, HTTP/1.1 with "Connection: close";
#  - http10: a new client connection per request, HTTP/1.0 with no Connection field;
#  - tunnel: one upgraded connection (the upstream answers 101, then echoes every
#    byte), small messages one each way, the client waiting for each echo: per
#    round trip instead of per request.
# Small GETs, a 13-byte answer with a Content-Length from a keep-alive python
# upstream. The upstream and the load are python processes of their own; only
# the proxy is traced: every thread of Pellix and of HAProxy, nginx's worker (not
# its master). Each scenario warms up first (a warm-up connection, its upstream
# connection and the allocator's first growth are not counted), then waits while
# `strace -f` attaches to every thread of the proxy, runs its counted requests
# and waits for the proxy to finish with the last one before strace detaches, so
# the counts are those of the steady state. The proxies take their turns one
# after another within each scenario, against the same upstream.
# The peers are set up as bench/compare.sh and bench/newconn.sh set them up
# (bench/conf/nginx.conf.in and haproxy.cfg.in): nginx with one worker, an
# upstream block that keeps its connections alive, HTTP/1.1 and an empty
# Connection field upstream, an access-log line per request to /dev/null (as
# Pellix writes its own there); HAProxy with one thread, in http mode, logging
# nothing. For the tunnel each listens on a second port of its own
# (nginx-echo-server.conf.in, haproxy-echo.cfg.in), nginx passing Upgrade and
# "Connection: upgrade" on; Pellix tells the two upstreams apart by the Host field.
# Printed: per scenario a table with a column per proxy, the calls per request of
# every system call seen, the total without epoll_wait (the reactor's waits,
# which the others decide), the epoll_wait calls, and the reads that found
# nothing (recv, recvfrom, recvmsg, read or readv that returned EAGAIN); "-"
# where a proxy could not be counted. With RESULTS set (see bench/results.sh),
# each proxy's totals per scenario are recorded, with and without epoll_wait.
# strace stops the proxy at every call, so the load mostly has its next request
# in before the proxy reads: a traced run finds fewer empty reads than one at
# full speed, and about the same number on every run. TRACER=perf counts with
# `perf trace -s` instead (kernel tracepoints, the proxy never stopped): the
# empty reads of a proxy at full speed, which vary from run to run; perf counts
# failed calls, not EAGAIN, so an empty read there is a read that failed.
#
# usage: bench/syscalls.sh [build-dir] (default: build-release, built if missing)
#        bench/syscalls.sh --check MAX [--max-epoll-ctl N] build-dir
#   --check runs the keepalive scenario only, through Pellix only, installs and
#   builds nothing, and exits 1 when its calls per request without epoll_wait are
#   above MAX or its epoll_ctl calls per request above N (default 0), each with
#   0.005 for calls that are not the requests' own (a timer re-armed, a wake-up
#   between threads).
# knobs: SCENARIOS ("keepalive conns32 close http10 tunnel"), PROXIES ("pellix
#        nginx haproxy", those installed), REQUESTS (3000, keepalive), WARMUP
#        (200 requests or messages before the counted ones), CONNECTIONS (32) and
#        REQUESTS_PER_CONNECTION (100) for conns32, NEWCONN_REQUESTS (2000, close
#        and http10), MESSAGES (2000, tunnel), MESSAGE_BYTES (32), PROXY_CPU and
#        LOAD_CPU (unset: unpinned; set, every proxy and the python processes
#        are pinned to them), TRACER (strace, or perf; --check too), RESULTS
set -euo pipefail
cd "$(dirname "$0")/.."

check=
max_epoll_ctl=0
build=
while [ $# -gt 0 ]; do
  case $1 in
    --check) check=${2:?--check needs a limit}; shift 2 ;;
    --max-epoll-ctl) max_epoll_ctl=${2:?--max-epoll-ctl needs a limit}; shift 2 ;;
    -*) echo "usage: $0 [--check MAX [--max-epoll-ctl N]] [build-dir]" >&2; exit 2 ;;
    *) build=$1; shift ;;
  esac
done

tolerance=0.005
. bench/common.sh
if [ -n "$check" ]; then
  [ -n "$build" ] || { echo "--check needs the build directory" >&2; exit 2; }
  [ -x "$build/ruma-pellix-proxy" ] || { echo "no $build/ruma-pellix-proxy" >&2; exit 2; }
  scenarios=keepalive
  proxies=pellix
  tracer_kind=${TRACER:-strace}
else
  build=${build:-build-release}
  bench_prepare "$build"
  scenarios=${SCENARIOS:-keepalive conns32 close http10 tunnel}
  proxies=
  for p in ${PROXIES:-pellix nginx haproxy}; do
    case $p in
      pellix) ;;
      nginx | haproxy)
        if ! command -v "$p" >/dev/null; then
          echo "$p is not installed: not counted" >&2
          continue
        fi
        ;;
      *) echo "unknown proxy $p (pellix, nginx or haproxy)" >&2; exit 2 ;;
    esac
    proxies+="${proxies:+ }$p"
  done
  [ -n "$proxies" ] || { echo "no proxy to count" >&2; exit 2; }
  tracer_kind=${TRACER:-strace}
fi
for s in $scenarios; do
  case $s in
    keepalive | conns32 | close | http10 | tunnel) ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
done
case $tracer_kind in
  strace | perf) command -v "$tracer_kind" >/dev/null || { echo "$tracer_kind is not installed" >&2; exit 2; } ;;
  *) echo "TRACER is strace or perf" >&2; exit 2 ;;
esac
requests=${REQUESTS:-3000}
warmup=${WARMUP:-200}
connections=${CONNECTIONS:-32}
per_connection=${REQUESTS_PER_CONNECTION:-100}
newconn_requests=${NEWCONN_REQUESTS:-2000}
messages=${MESSAGES:-2000}
message_bytes=${MESSAGE_BYTES:-32}

# The commands that start the proxies and the python processes, pinned when asked.
bench_pinning

bench_scratch

"${load_on[@]}" python3 bench/load/syscalls.py upstream >"$work/upstream.ports" &
pids+=($!)
bench_await_file "$work/upstream.ports" || { echo "the upstream did not start" >&2; exit 1; }
read -r up_port echo_port <"$work/upstream.ports"

# Per proxy: the port of its plain requests, that of its tunnels, and the process
# to trace (nginx's worker); no traced process, no counts.
declare -A port_of tunnel_port_of traced_of
proxy_port=$(free_port)
bench_pellix "${PROXY_CPU:-}" "$proxy_port" "$up_port,$echo_port"
proxy_pid=$started
bench_wait_port "$proxy_port"
port_of[pellix]=$proxy_port
tunnel_port_of[pellix]=$proxy_port
traced_of[pellix]=$proxy_pid

# Starts nginx or HAProxy, each with a port for plain requests and one for
# tunnels; on failure says why and leaves it uncounted.
start_peer() {  # name
  local port tunnel_port pid worker='' i
  port=$(free_port)
  tunnel_port=$(free_port)
  case $1 in
    nginx)
      bench_peer nginx nginx.conf.in "$work/nginx/nginx.conf" "${PROXY_CPU:-}" DIR="$work/nginx" \
        UPSTREAM_PORT="$up_port" LISTEN_PORT="$port" \
        TUNNEL_SERVER="$(bench_conf nginx-echo-server.conf.in LISTEN_PORT="$tunnel_port" UPSTREAM_PORT="$echo_port")"
      ;;
    haproxy)
      bench_peer haproxy haproxy.cfg.in "$work/haproxy/haproxy.cfg" "${PROXY_CPU:-}" \
        UPSTREAM_PORT="$up_port" LISTEN_PORT="$port" TUNNEL_TIMEOUT="timeout tunnel 1h" \
        TUNNEL_FRONTEND="$(bench_conf haproxy-echo.cfg.in LISTEN_PORT="$tunnel_port" UPSTREAM_PORT="$echo_port")"
      ;;
  esac
  pid=$started
  for i in $(seq 101); do
    bench_listening "$port" && bench_listening "$tunnel_port" && break
    if [ "$i" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$1 did not start: not counted" >&2
      cat "$work/$1/stderr" "$work/$1/error.log" "$work/$1/haproxy.log" 2>/dev/null >&2 || true
      return 0
    fi
    sleep 0.05
  done
  if [ "$1" = nginx ]; then
    worker=$(bench_children "$pid")
    if [ -z "$worker" ]; then
      echo "nginx's worker process was not found: nginx not counted" >&2
      return 0
    fi
    pid=$worker
  fi
  port_of[$1]=$port
  tunnel_port_of[$1]=$tunnel_port
  traced_of[$1]=$pid
}
for p in $proxies; do
  if [ "$p" != pellix ]; then start_peer "$p"; fi
done

. bench/syscalls/trace.sh
. bench/syscalls/table.sh

declare -A per=([keepalive]=$requests [conns32]=$((connections * per_connection)) [close]=$newconn_requests
  [http10]=$newconn_requests [tunnel]=$messages)
declare -A counted=([keepalive]=$requests [conns32]=$per_connection [close]=$newconn_requests
  [http10]=$newconn_requests [tunnel]=$messages)

threads_of() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
bench_binary_line "$build"
if [ -z "$check" ]; then
  peers=
  for p in $proxies; do
    case $p in
      nginx) peers+="${peers:+, }$(nginx -v 2>&1 | sed 's/^nginx version: //') (its worker traced)" ;;
      haproxy) peers+="${peers:+, }HAProxy $(haproxy -v | awk 'NR == 1 {print $3}')" ;;
      *) continue ;;
    esac
    if [ -z "${traced_of[$p]:-}" ]; then peers+=" (not counted)"; fi
  done
  if [ -n "$peers" ]; then echo "beside: $peers"; fi
fi
echo "counted with: $("$tracer_kind" --version 2>&1 | head -1)"
if [ -n "$check" ]; then
  echo "threads: $(threads_of "$proxy_pid"); proxy CPU ${PROXY_CPU:-unpinned}, load and upstream CPU ${LOAD_CPU:-unpinned}"
else
  threads_text=
  for p in $proxies; do
    if [ -n "${traced_of[$p]:-}" ]; then threads_text+="${threads_text:+, }$p $(threads_of "${traced_of[$p]}")"; fi
  done
  echo "threads traced: $threads_text; proxy CPU ${PROXY_CPU:-unpinned}, load and upstream CPU ${LOAD_CPU:-unpinned}"
fi
declare -A what=([keepalive]="keepalive $requests requests" [conns32]="conns32 $connections x $per_connection"
  [close]="close $newconn_requests connections" [http10]="http10 $newconn_requests connections"
  [tunnel]="tunnel $messages round trips of $message_bytes bytes")
counted_text=
for s in $scenarios; do counted_text+="${counted_text:+; }${what[$s]:-$s}"; done
echo "counted after a warm-up of $warmup requests or messages: $counted_text"
echo

for s in $scenarios; do
  for p in $proxies; do
    [ -n "${traced_of[$p]:-}" ] || continue
    host="$up_port.localhost"
    port=${port_of[$p]}
    if [ "$s" = tunnel ]; then
      host="$echo_port.localhost"
      port=${tunnel_port_of[$p]}
    fi
    if ! run_scenario "$p" "$s" "${counted[$s]}" "$port" "$host"; then
      if [ "$p" = pellix ]; then exit 1; fi
      echo "$p: $s not counted" >&2
    fi
  done
done

if [ -n "$check" ]; then
  echo "system calls per request"
  table 0 keepalive "$work/pellix-keepalive.counts" "${per[keepalive]}"
  counts="$work/pellix-keepalive.counts"
  total=$(figure "$counts" "${per[keepalive]}" @total 4)
  epoll_ctl=$(figure "$counts" "${per[keepalive]}" epoll_ctl 4)
  echo
  failed=0
  if awk -v v="$total" -v m="$check" -v t="$tolerance" 'BEGIN {exit !(v > m + t)}'; then
    echo "FAIL: $total system calls per kept-alive request besides epoll_wait, above the limit $check" >&2
    failed=1
  else
    echo "ok: $total system calls per kept-alive request besides epoll_wait, limit $check"
  fi
  if awk -v v="$epoll_ctl" -v m="$max_epoll_ctl" -v t="$tolerance" 'BEGIN {exit !(v > m + t)}'; then
    echo "FAIL: $epoll_ctl epoll_ctl calls per kept-alive request, above the limit $max_epoll_ctl" >&2
    failed=1
  else
    echo "ok: $epoll_ctl epoll_ctl calls per kept-alive request, limit $max_epoll_ctl"
  fi
  exit $failed
fi

declare -A title=([keepalive]="one kept-alive client, $requests requests, one after another"
  [conns32]="$connections kept-alive connections, $per_connection requests each"
  [close]="a new connection per request, Connection: close, $newconn_requests requests"
  [http10]="a new connection per request, HTTP/1.0, $newconn_requests requests"
  [tunnel]="one tunnel, $messages round trips of $message_bytes bytes")
declare -A workload=([keepalive]="syscalls: one kept-alive client"
  [conns32]="syscalls: $connections kept-alive connections"
  [close]="syscalls: new connection, Connection: close"
  [http10]="syscalls: new connection, HTTP/1.0"
  [tunnel]="syscalls: tunnel, $message_bytes-byte round trips")
first=1
for s in $scenarios; do
  [ $first = 1 ] || echo
  first=0
  unit="request"
  if [ "$s" = tunnel ]; then unit="round trip"; fi
  echo "$s, ${title[$s]}: system calls per $unit"
  columns=()
  for p in $proxies; do columns+=("$p" "$work/$p-$s.counts" "${per[$s]}"); done
  table 1 "${columns[@]}"
  for p in $proxies; do
    counts="$work/$p-$s.counts"
    [ -f "$counts" ] || continue
    record "${workload[$s]}" "$p" "syscalls per $unit" "$(figure "$counts" "${per[$s]}" @total)"
    record "${workload[$s]}" "$p" "syscalls per $unit w/ epoll_wait" \
      "$(awk -v r="${per[$s]}" '{s += $2} END {printf "%.2f", s / r}' "$counts")"
  done
done
