#!/usr/bin/env bash
# Idle memory of Pellix and, where installed, of nginx and HAProxy set up as plain
# reverse proxies, side by side, in one run:
#  - resident memory (VmRSS) of a freshly started proxy, before any connection;
#  - what each idle keep-alive client connection adds: a client that made one
#    small request through the proxy to a keep-alive upstream (nginx returning a
#    12-byte body) and then sits idle, the connection open.
# Every proxy runs pinned to CPU 0 (and so on one thread or worker); the upstream
# and the load (one python process) run on CPU 1. Before the baseline, a burst of
# connections makes one request each and closes, so that what a proxy keeps per
# process, thread or upstream (its idle upstream connections) is counted there,
# not per client.
#
# usage: bench/idle.sh [build-dir] (default: build-release, built if missing)
# knobs: CONNECTIONS (1000), CONCURRENCY (50, connections being opened at once),
#        PROXY_CPU (0), LOAD_CPU (1), RESULTS (a file: appends one line per figure,
#        "idle<TAB>proxy<TAB>metric<TAB>value", metrics fresh_rss_kib and
#        kib_per_keepalive_conn)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-deps.sh
. bench/common.sh

build=${1:-build-release}
connections=${CONNECTIONS:-1000}
concurrency=${CONCURRENCY:-50}
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}
limit=$((2 * connections + 1024))  # a client and an upstream socket per connection, at most

bench_binary "$build"
bench_descriptor_limit "$limit" "$connections connections"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/load.py" <<'PY'
# Opens keep-alive client connections through a proxy; each sends one request,
# reads the whole response and stays open, idle, until the resident memory of the
# proxy's processes has been read.
import argparse, asyncio, sys

TIMEOUT = 30  # seconds, for any single step


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


async def main(a):
    gate = asyncio.Semaphore(a.concurrency)
    request = ("GET /idle HTTP/1.1\r\nHost: %s\r\nUser-Agent: idle-bench\r\nAccept: */*\r\n\r\n" % a.host).encode()

    async def exchange():
        async with gate:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", a.proxy_port), TIMEOUT)
            writer.write(request)
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            if not head.startswith(b"HTTP/1.1 200 "):
                raise RuntimeError("no 200: %r" % head[:80])
            length = None
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":", 1)[1])
            if length is None:
                raise RuntimeError("no Content-Length: %r" % head)
            await asyncio.wait_for(reader.readexactly(length), TIMEOUT)
            return writer

    # The warm-up burst, closed again before the baseline.
    warm = await asyncio.gather(*(exchange() for _ in range(2 * a.concurrency)))
    for w in warm:
        w.close()
    await asyncio.sleep(0.5)
    before = rss_kib(a.pids)
    clients = await asyncio.gather(*(exchange() for _ in range(a.count)))
    await asyncio.sleep(0.5)  # every proxy back to waiting for the next request
    after = rss_kib(a.pids)
    print(before, after)
    for w in clients:
        w.close()


p = argparse.ArgumentParser()
p.add_argument("--proxy-port", type=int, required=True)
p.add_argument("--host", required=True)
p.add_argument("--pids", required=True)
p.add_argument("--count", type=int, default=1000)
p.add_argument("--concurrency", type=int, default=50)
a = p.parse_args()
a.pids = [int(x) for x in a.pids.split(",") if x]
asyncio.run(main(a))
PY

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

# Starts one proxy on the proxy CPU; sets proxy_pid (the process to kill) and
# rss_pids (the processes whose memory counts: nginx's worker, not its master).
start_proxy() {  # name port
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
worker_rlimit_nofile $limit;
events { worker_connections $limit; }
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
  maxconn $limit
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

results=()
for name in "${names[@]}"; do
  port=$(free_port)
  start_proxy "$name" "$port"
  fresh=$(rss_of "$rss_pids")
  idle=$(timeout 600 taskset -c "$load_cpu" python3 "$work/load.py" --proxy-port "$port" \
    --host "$up_port.localhost" --pids "$rss_pids" --count "$connections" --concurrency "$concurrency")
  read -r before after <<<"$idle"
  stop_proxy
  results+=("$name $fresh $before $after")
done

echo "$connections idle keep-alive client connections, one small request each, $concurrency opened at once"
echo "proxies on CPU $proxy_cpu (one thread or worker), upstream and load on CPU $load_cpu"
printf '%-8s %14s %12s %12s %11s %12s\n' "" "fresh RSS KiB" "RSS KiB" "idle KiB" "added MiB" "KiB/conn"
for r in "${results[@]}"; do
  read -r name fresh before after <<<"$r"
  per=$(awk -v b="$before" -v a="$after" -v n="$connections" 'BEGIN {printf "%.2f", (a-b)/n}')
  awk -v n="$name" -v f="$fresh" -v b="$before" -v a="$after" -v p="$per" \
    'BEGIN {printf "%-8s %14d %12d %12d %11.2f %12s\n", n, f, b, a, (a-b)/1024, p}'
  if [ -n "${RESULTS:-}" ]; then
    printf 'idle\t%s\tfresh_rss_kib\t%s\n' "$name" "$fresh" >>"$RESULTS"
    printf 'idle\t%s\tkib_per_keepalive_conn\t%s\n' "$name" "$per" >>"$RESULTS"
  fi
done
