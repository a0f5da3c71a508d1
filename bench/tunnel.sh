#!/usr/bin/env bash
# Upgrade tunnels through Pellix and, where installed, through nginx and HAProxy
# set up as tunnelling reverse proxies, side by side, in one run:
#  - resident memory (VmRSS) of the proxy before and after opening idle tunnels
#    (handshake done, then nothing moving), and what each tunnel adds;
#  - bulk throughput one way through one tunnel, in both directions, the median
#    of a few rounds;
#  - ping-pong through one tunnel: the client sends a small message, the
#    upstream echoes it, the client waits for the echo before the next; round
#    trips per second, the median of a few rounds, and the ratio to nginx.
# Every proxy runs pinned to CPU 0 (and so on one thread); the load (a python
# client and upstream in one process: the sender uses sendfile, the receiver
# discards with MSG_TRUNC, so both stay cheap) runs on CPU 1. Pellix copies through
# a 64 KiB buffer, so the peers get 64 KiB buffers too (their defaults, 4 KiB for
# nginx and 16 KiB for HAProxy, cost them half or more of their throughput here;
# their idle memory is the same with either). The "direct" row is the load alone,
# client to upstream with no proxy between: what the load can measure at most.
#
# usage: bench/tunnel.sh [build-dir] (default: build-release, built if missing)
# knobs: TUNNELS (1000), ROUNDS (5), MIB_PER_ROUND (4096), PINGPONGS (20000 round
#        trips per round), MESSAGE_BYTES (64), PROXY_CPU (0), LOAD_CPU (1),
#        RESULTS (see bench/results.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/install-deps.sh
. bench/common.sh
. bench/results.sh

build=${1:-build-release}
tunnels=${TUNNELS:-1000}
rounds=${ROUNDS:-5}
mib=${MIB_PER_ROUND:-4096}
pingpongs=${PINGPONGS:-20000}
message=${MESSAGE_BYTES:-64}
proxy_cpu=${PROXY_CPU:-0}
load_cpu=${LOAD_CPU:-1}
limit=$((2 * tunnels + 1024))  # two sockets per tunnel in the proxy and in the load

bench_binary "$build"
bench_descriptor_limit "$limit" "$tunnels tunnels"

bench_scratch

cat >"$work/load.py" <<'PY'
# Client and upstream of the tunnels in one process. The upstream answers every
# upgrade head with a 101 head; from then on the proxy only copies bytes.
import argparse, asyncio, os, socket, statistics, struct, sys, threading, time

ANSWER = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
TIMEOUT = 30  # seconds, for any single step


def head(host):
    return ("GET /bench HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % host).encode()


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


async def settle(done):
    # Waits, at most five seconds, for the other ends to catch up.
    for _ in range(500):
        if done():
            return
        await asyncio.sleep(0.01)


async def idle(a):
    held = set()  # upstream ends of open tunnels
    handlers = [0]

    async def upstream(reader, writer):
        handlers[0] += 1
        try:
            await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            writer.write(ANSWER)
            await writer.drain()
            held.add(writer)
            await reader.read()  # nothing comes until the end
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            pass
        finally:
            held.discard(writer)
            writer.close()
            handlers[0] -= 1

    server = await asyncio.start_server(upstream, "127.0.0.1", a.upstream_port, backlog=4096)
    gate = asyncio.Semaphore(100)  # connections being opened at once

    async def tunnel():
        async with gate:
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", a.proxy_port), TIMEOUT)
            writer.write(head(a.host))
            answer = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            if not answer.startswith(b"HTTP/1.1 101 "):
                raise RuntimeError("no 101: %r" % answer[:80])
            return writer

    # One tunnel opened and closed first, so that what a proxy allocates once per
    # process or thread is in the baseline.
    w = await tunnel()
    w.close()
    await settle(lambda: handlers[0] == 0)
    before = rss_kib(a.pids)
    clients = await asyncio.gather(*(tunnel() for _ in range(a.count)))
    await settle(lambda: len(held) == a.count)
    after = rss_kib(a.pids)
    print(before, after, len(held))
    for w in clients:
        w.close()
    await settle(lambda: handlers[0] == 0)
    server.close()


def read_head(s):
    data = b""
    for _ in range(1000):
        if b"\r\n\r\n" in data:
            return data
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    raise RuntimeError("no head: %r" % data[:80])


def listen(a):
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.upstream_port))
    listener.listen(16)
    listener.settimeout(TIMEOUT)
    return listener


def open_tunnel(a, listener):
    # Returns the client's and the upstream's end of one new tunnel, both blocking
    # and bounded by the socket timeouts.
    timeouts = struct.pack("ll", TIMEOUT, 0)
    accepted = {}
    ready = threading.Event()

    def accept():
        conn, _ = listener.accept()
        conn.settimeout(None)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeouts)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeouts)
        read_head(conn)
        conn.sendall(ANSWER)
        accepted["conn"] = conn
        ready.set()

    t = threading.Thread(target=accept)
    t.start()
    client = socket.create_connection(("127.0.0.1", a.proxy_port), timeout=TIMEOUT)
    client.settimeout(None)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeouts)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, timeouts)
    client.sendall(head(a.host))
    if not read_head(client).startswith(b"HTTP/1.1 101 "):
        raise RuntimeError("no 101")
    t.join(TIMEOUT)
    if not ready.is_set():
        raise RuntimeError("the upstream got no tunnel")
    return client, accepted["conn"]


def bulk(a):
    size = 64 << 20
    with open(os.path.join(a.work, "payload"), "wb") as f:
        f.write(os.urandom(size))
    payload = os.open(os.path.join(a.work, "payload"), os.O_RDONLY)
    total = a.mib << 20
    listener = listen(a)
    rates = []
    for _ in range(a.rounds):
        client, upstream = open_tunnel(a, listener)
        sender, receiver = (client, upstream) if a.direction == "up" else (upstream, client)

        finished = {}

        def sink():
            buf = bytearray(1 << 20)
            got = 0
            while got < total:
                n = receiver.recv_into(buf, len(buf), socket.MSG_TRUNC)
                if n == 0:
                    break
                got += n
            finished["at"] = time.perf_counter()
            finished["got"] = got

        s = threading.Thread(target=sink)
        start = time.perf_counter()
        s.start()
        sent = 0
        while sent < total:
            offset = sent % size
            sent += os.sendfile(sender.fileno(), payload, offset, min(size - offset, total - sent))
        s.join(TIMEOUT * 4)
        if finished.get("got") != total:
            raise RuntimeError("received %s of %d bytes" % (finished.get("got"), total))
        rates.append(total / (finished["at"] - start) / 1e6)
        client.close()
        upstream.close()
    print("%.0f %s" % (statistics.median(rates), ",".join("%.0f" % r for r in rates)))


def recv_exactly(s, buf):
    view = memoryview(buf)
    got = 0
    while got < len(buf):
        n = s.recv_into(view[got:])
        if n == 0:
            raise RuntimeError("the tunnel closed")
        got += n


def pingpong(a):
    # One message at a time: the client sends it, the upstream echoes it back, and
    # the client waits for the whole echo before it sends the next.
    listener = listen(a)
    message = os.urandom(a.message)
    rates = []
    for _ in range(a.rounds):
        client, upstream = open_tunnel(a, listener)
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def echo():
            buf = bytearray(a.message)
            try:
                for _ in range(a.count):
                    recv_exactly(upstream, buf)
                    upstream.sendall(buf)
            except OSError:
                pass

        e = threading.Thread(target=echo)
        e.start()
        back = bytearray(a.message)
        start = time.perf_counter()
        for _ in range(a.count):
            client.sendall(message)
            recv_exactly(client, back)
        elapsed = time.perf_counter() - start
        e.join(TIMEOUT)
        if back != message:
            raise RuntimeError("the echo differs from the message")
        rates.append(a.count / elapsed)
        client.close()
        upstream.close()
    print("%.0f %s" % (statistics.median(rates), ",".join("%.0f" % r for r in rates)))


p = argparse.ArgumentParser()
p.add_argument("mode", choices=["idle", "bulk", "pingpong"])
p.add_argument("--proxy-port", type=int, required=True)
p.add_argument("--upstream-port", type=int, required=True)
p.add_argument("--host", required=True)
p.add_argument("--pids", default="")
p.add_argument("--count", type=int, default=1000)
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--mib", type=int, default=4096)
p.add_argument("--direction", choices=["up", "down"], default="up")
p.add_argument("--work", default="/tmp")
p.add_argument("--message", type=int, default=64)
a = p.parse_args()
a.pids = [int(x) for x in a.pids.split(",") if x]
if a.mode == "idle":
    asyncio.run(idle(a))
elif a.mode == "bulk":
    bulk(a)
else:
    pingpong(a)
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
up_port=$(free_port)

wait_listening() {  # port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Starts one proxy on CPU 0; sets proxy_pid (the process to kill) and rss_pids
# (the processes whose memory counts: nginx's worker, not its master).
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
http { access_log off;
  server { listen 127.0.0.1:$2 backlog=4096;
    location / { proxy_pass http://127.0.0.1:$up_port; proxy_http_version 1.1;
      proxy_buffer_size 64k; proxy_buffers 4 64k; proxy_busy_buffers_size 128k;
      proxy_set_header Upgrade \$http_upgrade; proxy_set_header Connection "upgrade";
      proxy_read_timeout 1h; proxy_send_timeout 1h; } } }
CONF
      taskset -c "$proxy_cpu" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
      proxy_pid=$!
      ;;
    haproxy)
      cat >"$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn $limit
  tune.bufsize 65536
defaults
  mode http
  timeout connect 5s
  timeout client 1h
  timeout server 1h
  timeout tunnel 1h
frontend tunnels
  bind 127.0.0.1:$2
  default_backend upstream
backend upstream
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
}

stop_proxy() {
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
}

load() {  # mode port [args...]
  local mode=$1 port=$2
  shift 2
  timeout 600 taskset -c "$load_cpu" python3 "$work/load.py" "$mode" --proxy-port "$port" \
    --upstream-port "$up_port" --host "$up_port.localhost" --work "$work" "$@"
}

names=(pellix)
command -v nginx >/dev/null && names+=(nginx)
command -v haproxy >/dev/null && names+=(haproxy)

results=()
for name in "${names[@]}"; do
  port=$(free_port)
  start_proxy "$name" "$port"
  idle=$(load idle "$port" --pids "$rss_pids" --count "$tunnels")
  read -r before after held <<<"$idle"
  [ "$held" = "$tunnels" ] || echo "$name: the upstream holds $held of $tunnels tunnels" >&2
  up=$(load bulk "$port" --rounds "$rounds" --mib "$mib" --direction up)
  down=$(load bulk "$port" --rounds "$rounds" --mib "$mib" --direction down)
  read -r up up_all <<<"$up"
  read -r down down_all <<<"$down"
  ping=$(load pingpong "$port" --rounds "$rounds" --count "$pingpongs" --message "$message")
  read -r ping ping_all <<<"$ping"
  stop_proxy
  results+=("$name $before $after $up $down $ping $up_all $down_all $ping_all")
done

# The load with no proxy between its ends: the ceiling of what it can measure.
direct_up=$(load bulk "$up_port" --rounds "$rounds" --mib "$mib" --direction up)
direct_down=$(load bulk "$up_port" --rounds "$rounds" --mib "$mib" --direction down)
direct_ping=$(load pingpong "$up_port" --rounds "$rounds" --count "$pingpongs" --message "$message")

echo "idle: $tunnels tunnels after the handshake; bulk: ${mib} MiB one way per round, median of $rounds rounds"
echo "ping-pong: $pingpongs round trips of $message bytes per round, median of $rounds rounds"
echo "proxies on CPU $proxy_cpu (one thread or worker, 64 KiB copy buffers), load on CPU $load_cpu"
printf '%-8s %12s %12s %11s %12s %12s %12s %12s %8s\n' "" "RSS KiB" "idle KiB" "added MiB" "KiB/tunnel" "up MB/s" "down MB/s" \
  "pingpong/s" "x nginx"
nginx_ping=
for r in "${results[@]}"; do
  read -r name _ _ _ _ ping _ <<<"$r"
  if [ "$name" = nginx ]; then nginx_ping=$ping; fi
done
for r in "${results[@]}"; do
  read -r name before after up down ping _ <<<"$r"
  awk -v n="$name" -v b="$before" -v a="$after" -v t="$tunnels" -v u="$up" -v d="$down" -v p="$ping" -v np="$nginx_ping" \
    'BEGIN {printf "%-8s %12d %12d %11.2f %12.2f %12d %12d %12d %8s\n", n, b, a, (a-b)/1024, (a-b)/t, u, d, p,
            np == "" ? "-" : sprintf("%.2f", p / np)}'
  record tunnel-idle "$name" "KiB/tunnel" "$(awk -v b="$before" -v a="$after" -v t="$tunnels" 'BEGIN {printf "%.2f", (a-b)/t}')"
  record tunnel-up "$name" "MB/s" "$up"
  record tunnel-down "$name" "MB/s" "$down"
  record tunnel-pingpong "$name" "round trips/s" "$ping"
done
read -r direct direct_all <<<"$direct_up"
read -r direct_d direct_d_all <<<"$direct_down"
read -r direct_p direct_p_all <<<"$direct_ping"
awk -v u="$direct" -v d="$direct_d" -v p="$direct_p" -v np="$nginx_ping" \
  'BEGIN {printf "%-8s %12s %12s %11s %12s %12d %12d %12d %8s\n", "direct", "-", "-", "-", "-", u, d, p,
          np == "" ? "-" : sprintf("%.2f", p / np)}'
record tunnel-up direct "MB/s" "$direct"
record tunnel-down direct "MB/s" "$direct_d"
record tunnel-pingpong direct "round trips/s" "$direct_p"
echo "rounds (MB/s), client to upstream | upstream to client; (round trips/s) ping-pong:"
for r in "${results[@]}"; do
  read -r name _ _ _ _ _ up_all down_all ping_all <<<"$r"
  echo "  $name: $up_all | $down_all; $ping_all"
done
echo "  direct: $direct_all | $direct_d_all; $direct_p_all"
