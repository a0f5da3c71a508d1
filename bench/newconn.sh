#!/usr/bin/env bash
# A new client connection for every request, through Pellix, nginx and HAProxy,
# and over the direct line (wrk straight to the upstream, no proxy: the ceiling of
# what the load can measure), side by side in one run. Small GETs, a 12-byte
# answer from an nginx upstream. Two cases:
#  - close: HTTP/1.1 requests that carry "Connection: close"; the proxy closes
#    the client connection after the answer, and wrk opens a new one;
#  - http10: HTTP/1.0 requests with no Connection field, from ab (ApacheBench),
#    which reads every answer to its end and closes, whatever the answer's head
#    says: the client's side closes after every answer without a field saying so.
#    (wrk sending HTTP/1.0 through a Lua script is no good here: it takes an
#    HTTP/1.1 answer without "Connection: close" as keep-alive and sends its next
#    request on a connection the proxy is closing, which counts as an error.)
# What reaches the upstream differs by proxy: one that passes "Connection: close"
# on, or speaks HTTP/1.0 upstream, opens an upstream connection per request as
# well; one that keeps its own upstream connections does not. So every row also
# shows the client and upstream connections the requests took: the upstream
# connections from the upstream's access log ($connection, per tag: each request
# carries an X-Bench field naming its row), the client connections from the
# kernel's count of connections opened (Tcp ActiveOpens) less those, and the
# protocol and Connection field the upstream saw most.
# Per row: requests per second and the proxy's CPU time per request (user +
# system; for nginx the master and its worker), the medians of ROUNDS rounds of
# SECONDS_PER_ROUND seconds, the rounds of the rows interleaved; each rate's ratio
# to nginx; and how busy each CPU was. Every proxy runs pinned to PROXY_CPU (one
# thread or worker), the load (wrk or ab) and the upstream on LOAD_CPU. nginx and Pellix write an
# access-log line per request to /dev/null; HAProxy logs nothing. With
# PROXY_QUOTA=N each proxy may use only N% of its CPU (as in bench/compare.sh),
# for when wrk and the upstream fill LOAD_CPU first.
#
# usage: bench/newconn.sh [build-dir] (default: build-release, built if missing)
# knobs: ROUNDS (5), SECONDS_PER_ROUND (3), CONNECTIONS (32), CASES ("close http10"),
#        PROXY_QUOTA, PROXY_CPU (0), LOAD_CPU (1), RESULTS (see bench/results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_ROUND:-3}
connections=${CONNECTIONS:-32}
cases=${CASES:-close http10}
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}

bench_prepare "$build"
bench_scratch

up_port=$(free_port); ngx_port=$(free_port); hap_port=$(free_port); pel_port=$(free_port)

bench_peer nginx nginx-upstream.conf.in "$work/upstream/nginx.conf" "$load_cpu" DIR="$work/upstream" \
  CONNECTIONS=4096 LISTEN_PORT="$up_port" LOG="log_format bench '\$http_x_bench \$connection \$server_protocol \$http_connection';
  access_log $work/upstream.log bench buffer=256k flush=1s;"
upstream_pid=$started
bench_peer nginx nginx.conf.in "$work/nginx/nginx.conf" "$proxy_cpu" DIR="$work/nginx" \
  UPSTREAM_PORT="$up_port" LISTEN_PORT="$ngx_port"
nginx_pid=$started
bench_peer haproxy haproxy.cfg.in "$work/haproxy.cfg" "$proxy_cpu" LISTEN_PORT="$hap_port" UPSTREAM_PORT="$up_port"
haproxy_pid=$started
bench_pellix "$proxy_cpu" "$pel_port" "$up_port"
pellix_pid=$started
bench_wait_port "$up_port" "$ngx_port" "$hap_port" "$pel_port"
nginx_worker=$(bench_children "$nginx_pid")
bench_limit_cpu nginx "$nginx_worker"; bench_limit_cpu haproxy "$haproxy_pid"; bench_limit_cpu pellix "$pellix_pid"

declare -A port_of=([direct]=$up_port [nginx]=$ngx_port [haproxy]=$hap_port [pellix]=$pel_port)
declare -A cpu_pids_of=([direct]="" [nginx]="$nginx_pid $nginx_worker" [haproxy]=$haproxy_pid [pellix]=$pellix_pid)
names=(direct nginx haproxy pellix)
host="$up_port.localhost"

active_opens() { awk '/^Tcp:/ {if (!h) {for (i = 1; i <= NF; i++) if ($i == "ActiveOpens") c = i; h = 1} else print $c}' /proc/net/snmp; }
tick_us=$(bench_tick_us)

# Appends "rps cpu_us_per_req proxy_busy% load_busy% opens errors requests" to $work/<case>-<name>.
run() {  # case name
  local tag="$1-$2" port=${port_of[$2]} before after pb pa lb la ob oa
  # shellcheck disable=SC2086
  before=$(bench_cpu_ticks ${cpu_pids_of[$2]}); pb=$(bench_cpu_busy "$proxy_cpu"); lb=$(bench_cpu_busy "$load_cpu"); ob=$(active_opens)
  if [ "$1" = close ]; then
    timeout $((seconds + 30)) taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${seconds}s" \
      -H "Host: $host" -H "Connection: close" -H "X-Bench: $tag" "http://127.0.0.1:$port/" >"$work/wrk.out"
  else
    # -n bounds the requests (ab keeps a record of each) should -t not end it first.
    timeout $((seconds + 30)) taskset -c "$load_cpu" ab -q -r -t "$seconds" -n $((seconds * 100000)) \
      -c "$connections" -H "Host: $host" -H "X-Bench: $tag" "http://127.0.0.1:$port/" >"$work/wrk.out" 2>&1
  fi
  # shellcheck disable=SC2086
  after=$(bench_cpu_ticks ${cpu_pids_of[$2]}); pa=$(bench_cpu_busy "$proxy_cpu"); la=$(bench_cpu_busy "$load_cpu"); oa=$(active_opens)
  awk -v b="$before" -v a="$after" -v us="$tick_us" -v pb="$pb" -v pa="$pa" -v lb="$lb" -v la="$la" -v o=$((oa - ob)) '
    function busy(b, a,  x, y) { split(b, x, " "); split(a, y, " "); return 100 * (y[1]-x[1]) / (y[2]-x[2]) }
    /requests in/ {n = $1} /Requests\/sec/ {rps = $2}
    /Socket errors/ {gsub(/,/, ""); e += $4 + $6 + $8 + $10} /^Non-2xx or 3xx/ {e += $NF}
    /^Complete requests:/ {n = $3} /^Requests per second:/ {rps = $4}
    /^Failed requests:/ {e += $3} /^Non-2xx responses:/ {e += $3}
    END {split(b, x, " "); split(a, y, " ")
         printf "%s %.2f %.0f %.0f %d %d %d\n", rps, (y[1] + y[2] - x[1] - x[2]) * us / n, busy(pb, pa), busy(lb, la), o, e + 0, n}' \
    "$work/wrk.out" >>"$work/$1-$2"
}

for c in $cases; do
  for name in "${names[@]}"; do : >"$work/$c-$name"; done
done
for _ in $(seq "$rounds"); do
  for c in $cases; do
    for name in "${names[@]}"; do run "$c" "$name"; done
  done
done
# Stopping the upstream writes out the rest of its log.
bench_stop "$upstream_pid"
# Per tag: requests, distinct upstream connections, and the most frequent
# protocol and Connection field seen.
awk '{n[$1]++; if (!seen[$1 " " $2]++) conns[$1]++; k = $1 " " $3 " " ($4 == "-" ? "none" : $4); kinds[k]++}
  END {for (k in kinds) {split(k, p, " "); if (kinds[k] > best[p[1]]) {best[p[1]] = kinds[k]; how[p[1]] = p[2] " Connection:" p[3]}}
       for (t in n) print t, n[t], conns[t], how[t]}' "$work/upstream.log" >"$work/upstream-counts"

sum() { awk -v c="$2" '{s += $c} END {print s}' "$1"; }

echo "a new client connection per request, $connections at once, small answers; median of $rounds x ${seconds}s"
echo "proxies on CPU $proxy_cpu (one thread or worker)${PROXY_QUOTA:+, limited to ${PROXY_QUOTA}% of it}, the load and the upstream on CPU $load_cpu"
fmt='%-7s %-8s %9s %8s %9s %7s %7s %10s %10s %10s  %s\n'
printf "$fmt" case proxy "req/s" "x nginx" "CPU us/r" "CPU$proxy_cpu %" "CPU$load_cpu %" requests "client con" "upstr con" "upstream saw"
for c in $cases; do
  n_rps=$(col "$work/$c-nginx" 1)
  for name in "${names[@]}"; do
    f="$work/$c-$name"
    rps=$(col "$f" 1); cpu=$(col "$f" 2); pbusy=$(col "$f" 3); lbusy=$(col "$f" 4)
    requests=$(sum "$f" 7); opens=$(sum "$f" 5); errors=$(sum "$f" 6)
    read -r _ _ up_conns saw <<<"$(awk -v t="$c-$name" '$1 == t' "$work/upstream-counts")"
    up_conns=${up_conns:-0}
    # wrk's own connections are the opens that the proxy's upstream connections are not.
    client_conns=$opens
    if [ "$name" != direct ]; then client_conns=$((opens - up_conns)); fi
    ratio=$(awk -v a="$rps" -v b="$n_rps" 'BEGIN {printf "%.2f", a / b}')
    if [ "$name" = direct ]; then cpu_shown=-; else cpu_shown=$cpu; fi
    printf "$fmt" "$c" "$name" "$rps" "$ratio" "$cpu_shown" "$pbusy" "$lbusy" "$requests" "$client_conns" "$up_conns" "${saw:-nothing}"
    if [ "$errors" != 0 ]; then echo "  $c $name: the load counted $errors failed or non-2xx requests" >&2; fi
    record "newconn-$c" "$name" "req/s" "$rps"
    if [ "$name" != direct ]; then record "newconn-$c" "$name" "CPU us/req" "$cpu"; fi
  done
done
echo "requests: completed by the load, all rounds; client con: connections opened (the kernel's count less the"
echo "upstream's); upstr con: distinct connections in the upstream's log; upstream saw: its most frequent head"
awk -v a="$load_cpu" '$4 >= 95 {busy = 1} END {if (busy) printf "note: CPU %s (the load and the upstream) was busy 95%% or more in some rounds: the load side, not the proxy, set those rates; PROXY_QUOTA=60 makes the proxies the limit\n", a}' "$work"/*-nginx "$work"/*-pellix "$work"/*-haproxy
