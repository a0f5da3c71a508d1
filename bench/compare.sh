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
# usage: [PROXY_QUOTA=percent] [ROUNDS=5] [SECONDS_PER_ROUND=5] [CONNECTIONS=50]
#        [FIELDS=bare|browser] bench/compare.sh [build-dir] (default: build-release,
#        built if missing)
# knobs also: PROXY_CPU (0), LOAD_CPU (1), RESULTS (see bench/results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-deps.sh
. bench/common.sh
. bench/results.sh

build=${1:-build-release}
rounds=${ROUNDS:-5}
seconds=${SECONDS_PER_ROUND:-5}
connections=${CONNECTIONS:-50}
fields=${FIELDS:-bare}
workload=keepalive
[ "$fields" = bare ] || workload=keepalive-$fields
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

bench_binary "$build"

bench_scratch

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
up_port=$(free_port); ngx_port=$(free_port); pel_port=$(free_port); hap_port=$(free_port)

cat >"$work/upstream.conf" <<CONF
worker_processes 1; daemon off; pid $work/upstream.pid; error_log $work/upstream-error.log;
events { worker_connections 4096; }
http { access_log off;
  server { listen 127.0.0.1:$up_port backlog=4096; keepalive_requests 10000000;
    location / { return 200 "hello world\n"; } } }
CONF
cat >"$work/proxy.conf" <<CONF
worker_processes 1; daemon off; pid $work/proxy.pid; error_log $work/proxy-error.log;
events { worker_connections 4096; }
http { access_log /dev/null;
  upstream backend { server 127.0.0.1:$up_port; keepalive 256; keepalive_requests 10000000; }
  server { listen 127.0.0.1:$ngx_port backlog=4096; keepalive_requests 10000000;
    location / { proxy_pass http://backend; proxy_http_version 1.1; proxy_set_header Connection ""; } } }
CONF

cat >"$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 30s
  timeout server 30s
frontend front
  bind 127.0.0.1:$hap_port backlog 4096
  default_backend upstream
backend upstream
  server up 127.0.0.1:$up_port
CONF

taskset -c "$load_cpu" nginx -p "$work" -c "$work/upstream.conf" & pids+=($!)
taskset -c "$proxy_cpu" nginx -p "$work" -c "$work/proxy.conf" & pids+=($!)
taskset -c "$proxy_cpu" "$build/ruma-pellix-proxy" -port "$pel_port" -domain-suffix localhost \
  -allowed-ports "$up_port" >/dev/null & pids+=($!)
pellix_pid=$!
haproxy_pid=
ports=("$up_port" "$ngx_port" "$pel_port")
if command -v haproxy >/dev/null; then
  taskset -c "$proxy_cpu" haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>"$work/haproxy.log" & pids+=($!)
  haproxy_pid=$!
  ports+=("$hap_port")
fi

# With PROXY_QUOTA=N, each proxy may use only N% of its CPU (a CPU bandwidth
# cgroup, 10 ms period), so that the proxy and not the load side sets the rate:
# on two cores wrk and the upstream can fill the second core before a proxy that
# has a whole core of its own does.
limit_cpu() {  # $1 name, $2 pid
  [ -n "${PROXY_QUOTA:-}" ] || return 0
  local g quota=$((PROXY_QUOTA * 100))
  if [ -w /sys/fs/cgroup/cpu ]; then  # cgroup v1
    g=/sys/fs/cgroup/cpu/pellix-bench-$1-$$
    mkdir "$g"; quota_groups+=("$g")
    echo 10000 >"$g/cpu.cfs_period_us"; echo "$quota" >"$g/cpu.cfs_quota_us"
  elif grep -qw cpu /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then  # cgroup v2
    g=/sys/fs/cgroup/pellix-bench-$1-$$
    mkdir "$g"; quota_groups+=("$g")
    echo "$quota 10000" >"$g/cpu.max"
  else
    echo "PROXY_QUOTA needs a writable cgroup cpu controller" >&2; exit 1
  fi
  echo "$2" >"$g/cgroup.procs"
}

for port in "${ports[@]}"; do
  for _ in $(seq 50); do
    curl -fs -o /dev/null "http://127.0.0.1:$port/__pellix/health" -H "Host: $up_port.localhost" && break
    sleep 0.1
  done
done

host="Host: $up_port.localhost"
nginx_worker=$(pgrep -P "${pids[1]}" | head -1)
limit_cpu nginx "$nginx_worker"; limit_cpu pellix "$pellix_pid"
if [ -n "$haproxy_pid" ]; then limit_cpu haproxy "$haproxy_pid"; fi
cpu_ticks() { awk '{print $14, $15}' "/proc/$1/stat"; }  # user and system time, in clock ticks
cpu_busy() {  # busy and total ticks of CPU $1 so far
  awk -v c="cpu$1" '$1 == c {t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t}' /proc/stat
}
tick_us=$(awk -v t="$(getconf CLK_TCK)" 'BEGIN {print 1e6 / t}')
run() {  # $1 port, $2 pid of the proxy process
  # prints "rps p50_ms p99_ms user_us_per_req sys_us_per_req proxy_cpu_busy% load_cpu_busy%"
  local before after pb pa lb la
  before=$(cpu_ticks "$2"); pb=$(cpu_busy "$proxy_cpu"); lb=$(cpu_busy "$load_cpu")
  taskset -c "$load_cpu" wrk -t1 -c"$connections" -d"${seconds}s" --latency -H "$host" "${field_args[@]}" "http://127.0.0.1:$1/" >"$work/wrk.out"
  after=$(cpu_ticks "$2"); pa=$(cpu_busy "$proxy_cpu"); la=$(cpu_busy "$load_cpu")
  awk -v b="$before" -v a="$after" -v us="$tick_us" -v pb="$pb" -v pa="$pa" -v lb="$lb" -v la="$la" '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /requests in/ {n=$1} /Requests\/sec/ {rps=$2} $1=="50%" {p50=$2} $1=="99%" {p99=$2}
    function busy(b, a,  x, y) { split(b, x, " "); split(a, y, " "); return 100 * (y[1]-x[1]) / (y[2]-x[2]) }
    END {split(b, x, " "); split(a, y, " ");
         printf "%s %.3f %.3f %.2f %.2f %.0f %.0f\n", rps, ms(p50), ms(p99), (y[1]-x[1])*us/n, (y[2]-x[2])*us/n,
                busy(pb, pa), busy(lb, la)}' "$work/wrk.out"
}

: >"$work/nginx.txt"; : >"$work/pellix.txt"; : >"$work/haproxy.txt"
rss_before=$(awk '/VmRSS/ {print $2}' "/proc/$pellix_pid/status")
for r in $(seq "$rounds"); do
  run "$ngx_port" "$nginx_worker" >>"$work/nginx.txt"
  run "$pel_port" "$pellix_pid" >>"$work/pellix.txt"
  if [ -n "$haproxy_pid" ]; then run "$hap_port" "$haproxy_pid" >>"$work/haproxy.txt"; fi
done
rss_after=$(awk '/VmRSS/ {print $2}' "/proc/$pellix_pid/status")

median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
col() { awk -v c="$2" '{print $c}' "$1" | median; }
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
