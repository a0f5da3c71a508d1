#!/usr/bin/env bash
# What a developer waits for and what the proxy takes from the machine: cold
# loads in Chromium of a Vite dev app of about 1,000 ES modules (each module a
# request), straight from Vite and through Pellix (with one event-loop thread and
# with one per CPU), nginx and HAProxy (one worker or thread each), alternated;
# after each load one module is edited and the time until the page shows the hot
# update is taken. Nothing is pinned: browser, dev server and proxy share the
# machine's cores as on a developer's box. Prints, for each way, the median load
# time, hot-update time and the proxy's CPU per load (the schedstat run time of
# all its threads during the load).
#
# usage: [LOADS=10] [MODULES=1000] bench/pageload.sh [build-dir] (default:
#        build-release, built if missing); RESULTS (see bench/results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

build=${1:-build-release}
loads=${LOADS:-10}
modules=${MODULES:-1000}

bench_prepare "$build"
bench_scratch

vite_port=$(free_port); ngx_port=$(free_port); hap_port=$(free_port); pel1_port=$(free_port); pelN_port=$(free_port)

node bench/pageload/pageload.mjs generate "$work/app" "$modules"
(cd "$work/app" && exec node "$OLDPWD/bench/pageload/node_modules/vite/bin/vite.js" \
  --host 127.0.0.1 --port "$vite_port" --strictPort >"$work/vite.log" 2>&1) & pids+=($!)

bench_peer nginx nginx-pageload.conf.in "$work/nginx/nginx.conf" "" DIR="$work/nginx" \
  LISTEN_PORT="$ngx_port" UPSTREAM_PORT="$vite_port"
nginx_master=$started
bench_peer haproxy haproxy-pageload.cfg.in "$work/haproxy.cfg" "" LISTEN_PORT="$hap_port" UPSTREAM_PORT="$vite_port"
haproxy_pid=$started
DEV_PROXY_WORKERS=1 bench_pellix "" "$pel1_port" "$vite_port"
pellix1_pid=$started
DEV_PROXY_WORKERS=0 bench_pellix "" "$pelN_port" "$vite_port"
pellixN_pid=$started

for port in "$vite_port" "$ngx_port" "$hap_port" "$pel1_port" "$pelN_port"; do
  bench_wait_answer "http://127.0.0.1:$port/" "$vite_port.localhost"
done
nginx_worker=$(bench_children "$nginx_master")
threads=$(find "/proc/$pellixN_pid/task" -mindepth 1 -maxdepth 1 | wc -l)

site="$vite_port.localhost"
ways=$(cat <<JSON
[{"name": "direct", "url": "http://127.0.0.1:$vite_port/", "pids": []},
 {"name": "pellix, 1 thread", "url": "http://$site:$pel1_port/", "pids": [$pellix1_pid]},
 {"name": "pellix, $threads threads", "url": "http://$site:$pelN_port/", "pids": [$pellixN_pid]},
 {"name": "nginx, 1 worker", "url": "http://$site:$ngx_port/", "pids": [$nginx_worker]},
 {"name": "haproxy, 1 thread", "url": "http://$site:$hap_port/", "pids": [$haproxy_pid]}]
JSON
)
node bench/pageload/pageload.mjs measure "$work/app" "$loads" "$ways" >"$work/results.jsonl"

echo "cold loads of a Vite app of $modules modules in Chromium, $loads per way, alternated; medians"
python3 - "$work/results.jsonl" "$work/records.tsv" <<'PY'
import json, statistics, sys
rows = [json.loads(line) for line in open(sys.argv[1])]
records = open(sys.argv[2], "w")
print(f"{'':22} {'load ms':>9} {'hot ms':>8} {'proxy CPU ms/load':>18}")
for r in rows:
    load, hot = statistics.median(r["load"]), statistics.median(r["hot"])
    cpu = statistics.median(r["cpu"]) if r["cpu"] and any(r["cpu"]) else None
    print(f"{r['name']:22} {load:9.0f} {hot:8.1f} {'-' if cpu is None else f'{cpu:.1f}':>18}")
    # The chart's line for Pellix is its default, one thread.
    proxy = r["name"].split(",")[0]
    if proxy == "pellix" and "1 thread" not in r["name"]:
        continue
    records.write(f"{proxy}\tload ms\t{load:.0f}\n{proxy}\thot-update ms\t{hot:.1f}\n")
    if cpu is not None:
        records.write(f"{proxy}\tCPU ms/load\t{cpu:.1f}\n")
PY
while IFS=$'\t' read -r proxy metric value; do
  record pageload "$proxy" "$metric" "$value"
done <"$work/records.tsv"
