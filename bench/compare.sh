#!/usr/bin/env bash
# Requests per second and latency of Pellix, of nginx and (where installed) of
# HAProxy as reverse proxies, side by side, in one run: the proxies pinned to CPU 0, the upstream (nginx returning
# a 12-byte body) and wrk on CPU 1, small keep-alive responses. nginx and Pellix
# write one access-log line per request to /dev/null; HAProxy logs nothing. Prints the median of each figure over
# the rounds (with the CPU time each proxy spent per request, in user space and in
# the kernel, and how busy each CPU was), and Pellix's ratio to nginx.
#
# With FIELDS=browser each request carries the 2.5 KB of fields a browser behind
# Cloudflare Access sends (bench/browser-fields.txt) instead of wrk's bare few.
#
# With INSPECTOR=1 an inspector page is open on Pellix while it is measured: in
# each round bench/load/inspector_poll.py (on the load CPU) long-polls Pellix's
# /__pellix/requests.json for the exchanges recorded since its last answer,
# pausing 300 ms after each answer; it is started before
# Pellix's run and stopped after it, so nginx and HAProxy run without it. The
# polls answered and their bytes are printed too, and the workload recorded
# gets "-inspector" appended.
#
# usage: [PROXY_QUOTA=percent] [ROUNDS=5] [SECONDS_PER_ROUND=5] [CONNECTIONS=50]
#        [FIELDS=bare|browser] [INSPECTOR=1] bench/compare.sh [build-dir] (default: build-release,
#        built if missing)
# knobs also: PROXY_CPU (0), LOAD_CPU (1), RESULTS (see bench/results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-50}
fields=${FIELDS:-bare}
workload=keepalive
[ "$fields" = bare ] || workload=keepalive-$fields
inspector=${INSPECTOR:-}
case $inspector in
  '' | 0) inspector= ;;
  1) workload=$workload-inspector ;;
  *) echo "INSPECTOR must be 1, 0 or unset" >&2; exit 2 ;;
esac
field_args=()
case $fields in
  bare) ;;
  browser)
    while IFS= read -r line; do
      field_args+=(-H "$line")
    done < <(grep -v '^#' bench/browser-fields.txt)
    ;;
  *) echo "FIELDS must be bare or browser" >&2; exit 2 ;;
esac
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}

bench_prepare "$build"
bench_scratch

up_port=$(free_port); ngx_port=$(free_port); pel_port=$(free_port); hap_port=$(free_port)

bench_peer nginx nginx-upstream.conf.in "$work/upstream/nginx.conf" "$load_cpu" DIR="$work/upstream" \
  CONNECTIONS=4096 LOG="access_log off;" LISTEN_PORT="$up_port"
bench_peer nginx nginx.conf.in "$work/nginx/nginx.conf" "$proxy_cpu" DIR="$work/nginx" \
  UPSTREAM_PORT="$up_port" LISTEN_PORT="$ngx_port"
nginx_master=$started
bench_pellix "$proxy_cpu" "$pel_port" "$up_port"
pellix_pid=$started
haproxy_pid=
ports=("$up_port" "$ngx_port" "$pel_port")
if command -v haproxy >/dev/null; then
  bench_peer haproxy haproxy.cfg.in "$work/haproxy.cfg" "$proxy_cpu" LISTEN_PORT="$hap_port" UPSTREAM_PORT="$up_port"
  haproxy_pid=$started
  ports+=("$hap_port")
fi

for port in "${ports[@]}"; do bench_wait_answer "http://127.0.0.1:$port/__pellix/health" "$up_port.localhost"; done

host="Host: $up_port.localhost"
nginx_worker=$(bench_children "$nginx_master")
# With PROXY_QUOTA=N, each proxy may use only N% of its CPU (see bench/common.sh).
bench_limit_cpu nginx "$nginx_worker"; bench_limit_cpu pellix "$pellix_pid"
if [ -n "$haproxy_pid" ]; then bench_limit_cpu haproxy "$haproxy_pid"; fi
tick_us=$(bench_tick_us)
run() {  # $1 port, $2 pid of the proxy process
  # prints "rps p50_ms p99_ms user_us_per_req sys_us_per_req proxy_cpu_busy% load_cpu_busy%"
  local before after pb pa lb la
  before=$(bench_cpu_ticks "$2"); pb=$(bench_cpu_busy "$proxy_cpu"); lb=$(bench_cpu_busy "$load_cpu")
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${seconds}s" --latency -H "$host" "${field_args[@]}" "http://127.0.0.1:$1/" >"$work/wrk.out"
  after=$(bench_cpu_ticks "$2"); pa=$(bench_cpu_busy "$proxy_cpu"); la=$(bench_cpu_busy "$load_cpu")
  awk -v b="$before" -v a="$after" -v us="$tick_us" -v pb="$pb" -v pa="$pa" -v lb="$lb" -v la="$la" '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /requests in/ {n=$1} /Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    function busy(b, a,  x, y) { split(b, x, " "); split(a, y, " "); return 100 * (y[1]-x[1]) / (y[2]-x[2]) }
    END {split(b, x, " "); split(a, y, " ");
         printf "%s %.3f %.3f %.2f %.2f %.0f %.0f\n", rps, ms(p50), ms(p99), (y[1]-x[1])*us/n, (y[2]-x[2])*us/n,
                busy(pb, pa), busy(lb, la)}' "$work/wrk.out"
}

: >"$work/nginx.txt"; : >"$work/pellix.txt"; : >"$work/haproxy.txt"; : >"$work/inspector.log"
rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$pellix_pid/status")
for _ in $(seq "$rounds"); do
  run "$ngx_port" "$nginx_worker" >>"$work/nginx.txt"
  if [ -n "$inspector" ]; then
    taskset -c "$load_cpu" python3 bench/load/inspector_poll.py --port "$pel_port" --verbose 2>>"$work/inspector.log" &
    poller=$!
    pids+=("$poller")
    # Its first answer (all that is recorded so far) in before wrk starts.
    answers=$(wc -l <"$work/inspector.log")
    for _ in $(seq 100); do
      [ "$(wc -l <"$work/inspector.log")" -gt "$answers" ] && break
      sleep 0.05
    done
  fi
  run "$pel_port" "$pellix_pid" >>"$work/pellix.txt"
  if [ -n "$inspector" ]; then bench_stop "$poller"; fi
  if [ -n "$haproxy_pid" ]; then run "$hap_port" "$haproxy_pid" >>"$work/haproxy.txt"; fi
done
rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$pellix_pid/status")

n_rps=$(col "$work/nginx.txt" 1); p_rps=$(col "$work/pellix.txt" 1)
n_p50=$(col "$work/nginx.txt" 2); p_p50=$(col "$work/pellix.txt" 2)
n_p99=$(col "$work/nginx.txt" 3); p_p99=$(col "$work/pellix.txt" 3)
n_usr=$(col "$work/nginx.txt" 4); p_usr=$(col "$work/pellix.txt" 4)
n_sys=$(col "$work/nginx.txt" 5); p_sys=$(col "$work/pellix.txt" 5)
n_pcpu=$(col "$work/nginx.txt" 6); p_pcpu=$(col "$work/pellix.txt" 6)
n_lcpu=$(col "$work/nginx.txt" 7); p_lcpu=$(col "$work/pellix.txt" 7)

echo "small keep-alive responses, ${connections} connections, $fields request fields, proxies on CPU $proxy_cpu, median of $rounds x ${seconds}s"
fmt='%-10s %12s %8s %8s %10s %10s %10s %10s\n'
printf "$fmt" "" "req/s" "p50 ms" "p99 ms" "user us/r" "sys us/r" "CPU$proxy_cpu %" "CPU$load_cpu %"
printf "$fmt" nginx "$n_rps" "$n_p50" "$n_p99" "$n_usr" "$n_sys" "$n_pcpu" "$n_lcpu"
printf "$fmt" pellix "$p_rps" "$p_p50" "$p_p99" "$p_usr" "$p_sys" "$p_pcpu" "$p_lcpu"
if [ -n "$haproxy_pid" ]; then
  h_rps=$(col "$work/haproxy.txt" 1); h_p50=$(col "$work/haproxy.txt" 2); h_p99=$(col "$work/haproxy.txt" 3)
  h_usr=$(col "$work/haproxy.txt" 4); h_sys=$(col "$work/haproxy.txt" 5)
  h_pcpu=$(col "$work/haproxy.txt" 6); h_lcpu=$(col "$work/haproxy.txt" 7)
  printf "$fmt" haproxy "$h_rps" "$h_p50" "$h_p99" "$h_usr" "$h_sys" "$h_pcpu" "$h_lcpu"
fi
awk -v a="$p_rps" -v b="$n_rps" -v c="$p_p99" -v d="$n_p99" \
  'BEGIN {printf "pellix/nginx: %.2fx req/s, %.2fx p99 latency\n", a/b, c/d}'
awk -v a="$n_lcpu" -v b="$p_lcpu" -v c="$load_cpu" 'BEGIN {
  if (a >= 95 || b >= 95) printf "note: CPU %s (wrk and the upstream) was busy %s%% / %s%%: the load side, not the proxy, set these rates; PROXY_QUOTA=60 makes the proxies the limit\n", c, a, b }'
echo "pellix resident memory: ${rss_before} KiB before load, ${rss_after} KiB after"
if [ -n "$inspector" ]; then
  awk '$1 ~ /^[0-9]+$/ {n++; b += $2; if ($1 != 200) bad++} END {
    printf "open inspector during pellix runs: %d polls answered, %.1f MB in all, %d not 200\n", n, b / 1e6, bad }' \
    "$work/inspector.log"
fi
cpu_per_req() { awk -v u="$1" -v s="$2" 'BEGIN {printf "%.2f", u + s}'; }
record "$workload" nginx "req/s" "$n_rps"
record "$workload" pellix "req/s" "$p_rps"
record "$workload" nginx "p99 ms" "$n_p99"
record "$workload" pellix "p99 ms" "$p_p99"
record "$workload" nginx "CPU us/req" "$(cpu_per_req "$n_usr" "$n_sys")"
record "$workload" pellix "CPU us/req" "$(cpu_per_req "$p_usr" "$p_sys")"
if [ -n "$haproxy_pid" ]; then
  record "$workload" haproxy "req/s" "$h_rps"
  record "$workload" haproxy "p99 ms" "$h_p99"
  record "$workload" haproxy "CPU us/req" "$(cpu_per_req "$h_usr" "$h_sys")"
fi
