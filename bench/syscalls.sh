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
# The peers are set up as bench/compare.sh and bench/newconn.sh set them up: nginx
# with one worker, an upstream block that keeps its connections alive, HTTP/1.1
# and an empty Connection field upstream, an access-log line per request to
# /dev/null (as Pellix writes its own there); HAProxy with one thread, in http
# mode, logging nothing. For the tunnel each listens on a second port of its own,
# nginx passing Upgrade and "Connection: upgrade" on; Pellix tells the two
# upstreams apart by the Host field.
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
  bash bench/install-deps.sh
  . bench/results.sh
  bench_binary "$build"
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

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"${load_on[@]}" python3 "bench/load/syscalls.py" upstream >"$work/upstream.ports" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/upstream.ports" ] && break
  sleep 0.05
done
read -r up_port echo_port <"$work/upstream.ports" || { echo "the upstream did not start" >&2; exit 1; }

listening() {  # port
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Per proxy: the port of its plain requests, that of its tunnels, and the process
# to trace (nginx's worker); no traced process, no counts.
declare -A port_of tunnel_port_of traced_of
proxy_port=$(free_port)
"${proxy_on[@]}" "$build/ruma-pellix-proxy" -port "$proxy_port" -domain-suffix localhost \
  -allowed-ports "$up_port,$echo_port" >/dev/null &
proxy_pid=$!
pids+=("$proxy_pid")
for i in $(seq 101); do
  listening "$proxy_port" && break
  [ "$i" -le 100 ] || { echo "the proxy does not listen on $proxy_port" >&2; exit 1; }
  sleep 0.05
done
port_of[pellix]=$proxy_port
tunnel_port_of[pellix]=$proxy_port
traced_of[pellix]=$proxy_pid

# Starts nginx or HAProxy, each with a port for plain requests and one for
# tunnels; on failure says why and leaves it uncounted.
start_peer() {  # name
  local port tunnel_port pid worker='' i
  port=$(free_port)
  tunnel_port=$(free_port)
  mkdir -p "$work/$1"
  case $1 in
    nginx)
      cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1; daemon off; pid $work/nginx/nginx.pid; error_log $work/nginx/error.log;
events { worker_connections 4096; }
http { access_log /dev/null;
  upstream backend { server 127.0.0.1:$up_port; keepalive 256; keepalive_requests 10000000; }
  server { listen 127.0.0.1:$port backlog=4096; keepalive_requests 10000000;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ""; } }
  server { listen 127.0.0.1:$tunnel_port backlog=4096;
    location / { proxy_pass http://127.0.0.1:$echo_port; proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade; proxy_set_header Connection "upgrade";
      proxy_read_timeout 1h; proxy_send_timeout 1h; } } }
CONF
      "${proxy_on[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
        >/dev/null 2>"$work/nginx/stderr" &
      ;;
    haproxy)
      cat >"$work/haproxy/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
  timeout tunnel 1h
frontend front
  bind 127.0.0.1:$port backlog 4096
  default_backend upstream
frontend tunnels
  bind 127.0.0.1:$tunnel_port backlog 4096
  default_backend echo
backend upstream
  server up 127.0.0.1:$up_port
backend echo
  server echo 127.0.0.1:$echo_port
CONF
      "${proxy_on[@]}" haproxy -db -f "$work/haproxy/haproxy.cfg" >/dev/null 2>"$work/haproxy/stderr" &
      ;;
  esac
  pid=$!
  pids+=("$pid")
  for i in $(seq 101); do
    listening "$port" && listening "$tunnel_port" && break
    if [ "$i" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "$1 did not start: not counted" >&2
      cat "$work/$1/stderr" "$work/$1/error.log" 2>/dev/null >&2 || true
      return 0
    fi
    sleep 0.05
  done
  if [ "$1" = nginx ]; then
    for _ in $(seq 100); do
      worker=$(pgrep -P "$pid" | head -1) || true
      [ -n "$worker" ] && break
      sleep 0.05
    done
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

# Waits for the load to create the file $1; fails when the load ($2) has ended.
await_mark() {  # file load-pid
  for _ in $(seq 6000); do
    [ -e "$1" ] && return 0
    if ! kill -0 "$2" 2>/dev/null; then
      wait "$2" || true
      echo "the load ended before $(basename "$1")" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "no $(basename "$1") from the load in 300 s" >&2
  return 1
}

# Waits until strace ($1) traces every thread of the process $2 ($3 names it).
await_attached() {  # strace-pid traced-pid who log
  local task all
  for _ in $(seq 200); do
    all=1
    for task in /proc/"$2"/task/*; do
      [ "$(awk '/^TracerPid:/ {print $2}' "$task/status" 2>/dev/null)" = "$1" ] || all=0
    done
    [ $all = 1 ] && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  echo "strace could not attach to $3:" >&2
  cat "$4" >&2
  return 1
}

# Waits until perf ($1) has its events open on the proxy. perf says nothing when
# it starts counting: the events open, and a second more is left for the rest.
await_perf() {  # perf-pid who log
  for _ in $(seq 200); do
    if find "/proc/$1/fd" -lname 'anon_inode:*perf_event*' 2>/dev/null | grep -q .; then
      sleep 1
      return 0
    fi
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  echo "perf trace could not attach to $2:" >&2
  cat "$3" >&2
  return 1
}

# Counts the calls of the trace $1: prints "name calls empty-reads" per call.
count_calls() {  # trace
  if [ "$tracer_kind" = perf ]; then
    # The summary's rows, one table per thread: name, calls, errors, times.
    awk 'NF >= 8 && $1 ~ /^[a-z0-9_]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ {
        calls[$1] += $2
        if ($1 ~ /^(recv|recvfrom|recvmsg|read|readv)$/) empty[$1] += $3
      }
      END {for (n in calls) print n, calls[n], empty[n] + 0}' "$1"
    return
  fi
  awk '{
    sub(/^[0-9]+ +/, "")
    if (match($0, /^<\.\.\. [a-z0-9_]+ resumed>/)) {
      name = substr($0, 6, RLENGTH - 14)  # counted where it started; only the result is here
    } else if (match($0, /^[a-z0-9_]+\(/)) {
      name = substr($0, 1, RLENGTH - 1)
      calls[name]++
    } else {
      next
    }
    if (name ~ /^(recv|recvfrom|recvmsg|read|readv)$/ && $0 ~ /= -1 EAGAIN/) empty[name]++
  }
  END {for (n in calls) print n, calls[n], empty[n] + 0}' "$1"
}

# Attaches the tracer to the process $1 ($2 names it), writing into the directory
# $3; sets tracer to its pid, and fails when it could not attach.
start_tracer() {  # traced-pid who dir
  if [ "$tracer_kind" = perf ]; then
    perf trace -s -p "$1" -o "$3/trace" 2>"$3/tracer.log" &
    tracer=$!
    pids+=("$tracer")
    await_perf "$tracer" "$2" "$3/tracer.log"
  else
    strace -f -qq -s 0 -o "$3/trace" -p "$1" 2>"$3/tracer.log" &
    tracer=$!
    pids+=("$tracer")
    await_attached "$tracer" "$1" "$2" "$3/tracer.log"
  fi
}

# Runs one scenario through one proxy: the load warms up, the tracer attaches,
# the counted part runs, the tracer detaches, the load closes. Writes the counts
# to $work/<proxy>-<scenario>.counts; fails, having stopped the load and the
# tracer, when the load or the tracer did.
run_scenario() {  # proxy scenario counted-requests port host
  local dir="$work/$1-$2" load tracer='' who=$1 ok=1
  if [ "$1" = pellix ]; then who="the proxy"; elif [ "$1" = nginx ]; then who="nginx's worker"; fi
  mkdir "$dir"
  "${load_on[@]}" timeout 900 python3 "bench/load/syscalls.py" "$2" --port "$4" --host "$5" \
    --marks "$dir" --warmup "$warmup" --count "$3" --connections "$connections" --message-bytes "$message_bytes" &
  load=$!
  pids+=("$load")
  if ! await_mark "$dir/ready" "$load" || ! start_tracer "${traced_of[$1]}" "$who" "$dir"; then
    ok=0
  else
    touch "$dir/go"
    if await_mark "$dir/done" "$load"; then
      sleep 0.3  # the proxy's work after the last answer: its log line, closing the last connection
    else
      ok=0
    fi
  fi
  if [ -n "$tracer" ]; then
    kill -INT "$tracer" 2>/dev/null || true
    wait "$tracer" || true  # the tracer ends with the signal's status
  fi
  touch "$dir/end"
  if [ $ok = 1 ]; then
    wait "$load" || ok=0
  else
    kill "$load" 2>/dev/null || true
    wait "$load" 2>/dev/null || true
  fi
  [ $ok = 1 ] || return 1
  count_calls "$dir/trace" >"$work/$1-$2.counts"
}

declare -A per=([keepalive]=$requests [conns32]=$((connections * per_connection)) [close]=$newconn_requests
  [http10]=$newconn_requests [tunnel]=$messages)
declare -A counted=([keepalive]=$requests [conns32]=$per_connection [close]=$newconn_requests
  [http10]=$newconn_requests [tunnel]=$messages)

source_dir=$(awk -F= '/^CMAKE_HOME_DIRECTORY:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null || true)
commit=$(git -C "${source_dir:-.}" describe --always --dirty 2>/dev/null || echo unknown)
threads_of() { find "/proc/$1/task" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
echo "binary: $build/ruma-pellix-proxy (source ${source_dir:-unknown}, commit $commit)"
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

# A figure of the counts file $1, divided by $2, with $4 decimals (2 when not
# given): the calls of the name $3, or with $3 "@total" every call but
# epoll_wait, "@empty" the reads that found nothing. "-" when there is no file.
figure() {  # counts divisor name [decimals]
  if [ ! -f "$1" ]; then
    printf '%s' -
    return
  fi
  awk -v n="$3" -v d="${4:-2}" -v r="$2" '
    n == "@total" && $1 != "epoll_wait" {s += $2}
    n == "@empty" {s += $3}
    $1 == n {s += $2}
    END {printf "%.*f", d, s / r}' "$1"
}

# The table: calls per request by name, the names of the list first, a column
# per "label counts-file divisor" triple. With apart=1 epoll_wait has its row
# after the total instead of among the names.
order=(recv recvfrom recvmsg send sendto sendmsg writev write read readv epoll_ctl epoll_wait accept accept4 socket
  connect close ioctl fcntl setsockopt getsockopt getsockname shutdown)
table() {  # apart label counts divisor [label counts divisor ...]
  local apart=$1 n i seen
  shift
  local -a labels=() files=() divisors=() names=()
  while [ $# -gt 0 ]; do
    labels+=("$1"); files+=("$2"); divisors+=("$3")
    shift 3
  done
  seen=$(for f in "${files[@]}"; do if [ -f "$f" ]; then awk '{print $1}' "$f"; fi; done | sort -u)
  for n in "${order[@]}"; do
    if grep -qx "$n" <<<"$seen"; then names+=("$n"); fi
  done
  for n in $seen; do
    case " ${order[*]} " in *" $n "*) ;; *) names+=("$n") ;; esac
  done
  printf '%-24s' ""
  for i in "${!labels[@]}"; do printf ' %10s' "${labels[$i]}"; done
  echo
  for n in "${names[@]}"; do
    if [ "$apart" = 1 ] && [ "$n" = epoll_wait ]; then continue; fi
    printf '%-24s' "$n"
    for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" "$n")"; done
    echo
  done
  printf '%-24s' "total w/o epoll_wait"
  for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" @total)"; done
  echo
  if [ "$apart" = 1 ]; then
    printf '%-24s' "epoll_wait"
    for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" epoll_wait)"; done
    echo
  fi
  printf '%-24s' "reads that found nothing"
  for i in "${!files[@]}"; do printf ' %10s' "$(figure "${files[$i]}" "${divisors[$i]}" @empty)"; done
  echo
}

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
