#!/usr/bin/env bash
# System calls Pellix makes per request, by name, in five scenarios:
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
# the proxy is traced. Each scenario warms up first (a warm-up connection, its
# upstream connection and the allocator's first growth are not counted), then
# waits while `strace -f` attaches to every thread of the proxy, runs its
# counted requests and waits for the proxy to finish with the last one before
# strace detaches, so the counts are those of the steady state.
# Printed: calls per request of every system call seen, the total without
# epoll_wait (the reactor's waits, which the others decide), and the reads that
# found nothing (recv, recvfrom, recvmsg, read or readv that returned EAGAIN).
# strace stops the proxy at every call, so the load mostly has its next request
# in before the proxy reads: a traced run finds fewer empty reads than one at
# full speed, and about the same number on every run. TRACER=perf counts with
# `perf trace -s` instead (kernel tracepoints, the proxy never stopped): the
# empty reads of a proxy at full speed, which vary from run to run; perf counts
# failed calls, not EAGAIN, so an empty read there is a read that failed.
#
# usage: bench/syscalls.sh [build-dir] (default: build-release, built if missing)
#        bench/syscalls.sh --check MAX [--max-epoll-ctl N] build-dir
#   --check runs the keepalive scenario only, installs and builds nothing, and
#   exits 1 when its calls per request without epoll_wait are above MAX or its
#   epoll_ctl calls per request above N (default 0), each with 0.005 for calls
#   that are not the requests' own (a timer re-armed, a wake-up between threads).
# knobs: SCENARIOS ("keepalive conns32 close http10 tunnel"), REQUESTS (3000,
#        keepalive), WARMUP (200 requests or messages before the counted ones),
#        CONNECTIONS (32) and REQUESTS_PER_CONNECTION (100) for conns32,
#        NEWCONN_REQUESTS (2000, close and http10), MESSAGES (2000, tunnel),
#        MESSAGE_BYTES (32), PROXY_CPU and LOAD_CPU (unset: unpinned; set, the
#        proxy and the python processes are pinned to them), TRACER (strace, or
#        perf; --check always uses strace)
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
if [ -n "$check" ]; then
  [ -n "$build" ] || { echo "--check needs the build directory" >&2; exit 2; }
  [ -x "$build/ruma-pellix-proxy" ] || { echo "no $build/ruma-pellix-proxy" >&2; exit 2; }
  scenarios=keepalive
  tracer_kind=strace
else
  build=${build:-build-release}
  bash bench/install-deps.sh
  . bench/common.sh
  bench_binary "$build"
  scenarios=${SCENARIOS:-keepalive conns32 close http10 tunnel}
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

# The commands that start the proxy and the python processes, pinned when asked.
proxy_on=()
load_on=()
if [ -n "${PROXY_CPU:-}" ]; then proxy_on=(taskset -c "$PROXY_CPU"); fi
if [ -n "${LOAD_CPU:-}" ]; then load_on=(taskset -c "$LOAD_CPU"); fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/peers.py" <<'PY'
# The upstream (an HTTP/1.1 keep-alive server and an upgrade server that echoes)
# and the load of bench/syscalls.sh. The load runs a warm-up, creates the file
# "ready" in --marks, waits for "go", runs the counted part, creates "done",
# waits for "end" and only then closes its connections, so that closing them is
# not counted.
import argparse, asyncio, os, socket, sys, threading, time

TIMEOUT = 30  # seconds, for any single step
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nhello world!\n"
SWITCH = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


def serve_http(c):
    buf = b""
    while True:
        data = c.recv(65536)
        if not data:
            break
        buf += data
        while b"\r\n\r\n" in buf:
            head, buf = buf.split(b"\r\n\r\n", 1)
            c.sendall(ANSWER)
            if b"\r\nconnection: close" in head.lower():
                return


def serve_echo(c):
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = c.recv(65536)
        if not data:
            return
        buf += data
    c.sendall(SWITCH + buf.split(b"\r\n\r\n", 1)[1])
    while True:
        data = c.recv(65536)
        if not data:
            break
        c.sendall(data)


def upstream(a):
    http, echo = listener(), listener()
    print(http.getsockname()[1], echo.getsockname()[1], flush=True)

    def accept(s, serve):
        while True:
            c, _ = s.accept()
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def run(c=c):
                with c:
                    try:
                        serve(c)
                    except OSError:
                        pass
            threading.Thread(target=run, daemon=True).start()
    threading.Thread(target=accept, args=(echo, serve_echo), daemon=True).start()
    accept(http, serve_http)


def mark(a, name):
    open(os.path.join(a.marks, name), "w").close()


def await_mark(a, name):
    deadline = time.monotonic() + 300
    while not os.path.exists(os.path.join(a.marks, name)):
        if time.monotonic() > deadline:
            sys.exit("no %s mark" % name)
        time.sleep(0.005)


def content_length(head):
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value)
    raise RuntimeError("no Content-Length: %r" % head)


def check_status(head, status=b"200"):
    if head.split(b" ", 2)[1:2] != [status]:
        raise RuntimeError("not a %s answer: %r" % (status.decode(), head[:80]))


def connect(a, port=None):
    s = socket.create_connection(("127.0.0.1", port or a.port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_head(s, buf):
    while b"\r\n\r\n" not in buf:
        data = s.recv(65536)
        if not data:
            raise RuntimeError("closed before a whole head")
        buf += data
    head, rest = buf.split(b"\r\n\r\n", 1)
    return head, rest


def in_phases(a, run):
    run(a.warmup)
    mark(a, "ready")
    await_mark(a, "go")
    run(a.count)
    mark(a, "done")
    await_mark(a, "end")


def keepalive(a):
    s = connect(a)
    request = ("GET /syscalls HTTP/1.1\r\nHost: %s\r\nUser-Agent: syscalls-bench\r\n\r\n" % a.host).encode()
    buf = b""

    def run(n):
        nonlocal buf
        for _ in range(n):
            s.sendall(request)
            head, buf = read_head(s, buf)
            check_status(head)
            length = content_length(head)
            while len(buf) < length:
                data = s.recv(65536)
                if not data:
                    raise RuntimeError("closed within a body")
                buf += data
            buf = buf[length:]
    in_phases(a, run)
    s.close()


def connections(a):
    request = ("GET /syscalls HTTP/1.1\r\nHost: %s\r\nUser-Agent: syscalls-bench\r\n\r\n" % a.host).encode()

    async def one(conn, n):
        reader, writer = conn
        for _ in range(n):
            writer.write(request)
            head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
            check_status(head)
            await asyncio.wait_for(reader.readexactly(content_length(head)), TIMEOUT)

    async def main():
        conns = [await asyncio.wait_for(asyncio.open_connection("127.0.0.1", a.port), TIMEOUT)
                 for _ in range(a.connections)]
        await asyncio.gather(*(one(c, a.warmup // a.connections + 1) for c in conns))
        mark(a, "ready")
        await asyncio.to_thread(await_mark, a, "go")
        await asyncio.gather(*(one(c, a.count) for c in conns))
        mark(a, "done")
        await asyncio.to_thread(await_mark, a, "end")
        for _, w in conns:
            w.close()
    asyncio.run(main())


def new_connections(a, request):
    def run(n):
        for _ in range(n):
            s = connect(a)
            s.sendall(request)
            buf = b""
            while True:  # the proxy closes after the answer
                data = s.recv(65536)
                if not data:
                    break
                buf += data
            check_status(buf.split(b"\r\n", 1)[0] + b"\r\n")
            if not buf.endswith(b"hello world!\n"):
                raise RuntimeError("not the whole answer: %r" % buf[-80:])
            s.close()
    in_phases(a, run)


def tunnel(a):
    s = connect(a)
    s.sendall(("GET /echo HTTP/1.1\r\nHost: %s\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % a.host).encode())
    head, rest = read_head(s, b"")
    check_status(head, b"101")
    if rest:
        raise RuntimeError("bytes after the 101 head")
    message = b"m" * a.message_bytes

    def run(n):
        for _ in range(n):
            s.sendall(message)
            got = 0
            while got < len(message):
                data = s.recv(65536)
                if not data:
                    raise RuntimeError("tunnel closed")
                got += len(data)
    in_phases(a, run)
    s.close()


p = argparse.ArgumentParser()
p.add_argument("role", choices=["upstream", "keepalive", "conns32", "close", "http10", "tunnel"])
p.add_argument("--port", type=int)
p.add_argument("--host")
p.add_argument("--marks")
p.add_argument("--warmup", type=int, default=200)
p.add_argument("--count", type=int, default=3000)
p.add_argument("--connections", type=int, default=32)
p.add_argument("--message-bytes", type=int, default=32)
a = p.parse_args()
if a.role == "upstream":
    upstream(a)
elif a.role == "keepalive":
    keepalive(a)
elif a.role == "conns32":
    connections(a)
elif a.role == "close":
    new_connections(a, ("GET /syscalls HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % a.host).encode())
elif a.role == "http10":
    new_connections(a, ("GET /syscalls HTTP/1.0\r\nHost: %s\r\n\r\n" % a.host).encode())
else:
    tunnel(a)
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

"${load_on[@]}" python3 "$work/peers.py" upstream >"$work/upstream.ports" &
pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/upstream.ports" ] && break
  sleep 0.05
done
read -r up_port echo_port <"$work/upstream.ports" || { echo "the upstream did not start" >&2; exit 1; }

proxy_port=$(free_port)
"${proxy_on[@]}" "$build/ruma-pellix-proxy" -port "$proxy_port" -domain-suffix localhost \
  -allowed-ports "$up_port,$echo_port" >/dev/null &
proxy_pid=$!
pids+=("$proxy_pid")
for i in $(seq 101); do
  (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break
  [ "$i" -le 100 ] || { echo "the proxy does not listen on $proxy_port" >&2; exit 1; }
  sleep 0.05
done

# Waits for the load to create the file $1, failing when the load ($2) has ended.
await_mark() {  # file load-pid
  for _ in $(seq 6000); do
    [ -e "$1" ] && return 0
    kill -0 "$2" 2>/dev/null || { wait "$2" || true; echo "the load ended before $(basename "$1")" >&2; exit 1; }
    sleep 0.05
  done
  echo "no $(basename "$1") from the load in 300 s" >&2
  exit 1
}

# Waits until strace ($1) traces every thread of the proxy.
await_attached() {  # strace-pid log
  local task all
  for _ in $(seq 200); do
    all=1
    for task in /proc/"$proxy_pid"/task/*; do
      [ "$(awk '/^TracerPid:/ {print $2}' "$task/status" 2>/dev/null)" = "$1" ] || all=0
    done
    [ $all = 1 ] && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  echo "strace could not attach to the proxy:" >&2
  cat "$2" >&2
  exit 1
}

# Waits until perf ($1) has its events open on the proxy. perf says nothing when
# it starts counting: the events open, and a second more is left for the rest.
await_perf() {  # perf-pid log
  for _ in $(seq 200); do
    if find "/proc/$1/fd" -lname 'anon_inode:*perf_event*' 2>/dev/null | grep -q .; then
      sleep 1
      return 0
    fi
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  echo "perf trace could not attach to the proxy:" >&2
  cat "$2" >&2
  exit 1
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

# Runs one scenario: the load warms up, strace attaches, the counted part runs,
# strace detaches, the load closes. Writes the counts to $work/<scenario>.counts.
run_scenario() {  # scenario counted-requests host
  local dir="$work/$1" load tracer
  mkdir "$dir"
  "${load_on[@]}" timeout 900 python3 "$work/peers.py" "$1" --port "$proxy_port" --host "$3" \
    --marks "$dir" --warmup "$warmup" --count "$2" --connections "$connections" --message-bytes "$message_bytes" &
  load=$!
  pids+=("$load")
  await_mark "$dir/ready" "$load"
  if [ "$tracer_kind" = perf ]; then
    perf trace -s -p "$proxy_pid" -o "$dir/trace" 2>"$dir/tracer.log" &
    tracer=$!
    pids+=("$tracer")
    await_perf "$tracer" "$dir/tracer.log"
  else
    strace -f -qq -s 0 -o "$dir/trace" -p "$proxy_pid" 2>"$dir/tracer.log" &
    tracer=$!
    pids+=("$tracer")
    await_attached "$tracer" "$dir/tracer.log"
  fi
  touch "$dir/go"
  await_mark "$dir/done" "$load"
  sleep 0.3  # the proxy's work after the last answer: its log line, closing the last connection
  kill -INT "$tracer"
  wait "$tracer" || true  # the tracer ends with the signal's status
  touch "$dir/end"
  wait "$load"
  count_calls "$dir/trace" >"$work/$1.counts"
}

declare -A per=([keepalive]=$requests [conns32]=$((connections * per_connection)) [close]=$newconn_requests
  [http10]=$newconn_requests [tunnel]=$messages)
declare -A counted=([keepalive]=$requests [conns32]=$per_connection [close]=$newconn_requests
  [http10]=$newconn_requests [tunnel]=$messages)

source_dir=$(awk -F= '/^CMAKE_HOME_DIRECTORY:/ {print $2}' "$build/CMakeCache.txt" 2>/dev/null || true)
commit=$(git -C "${source_dir:-.}" describe --always --dirty 2>/dev/null || echo unknown)
echo "binary: $build/ruma-pellix-proxy (source ${source_dir:-unknown}, commit $commit)"
echo "counted with: $("$tracer_kind" --version 2>&1 | head -1)"
echo "threads: $(find "/proc/$proxy_pid/task" -mindepth 1 -maxdepth 1 | wc -l); proxy CPU ${PROXY_CPU:-unpinned}, load and upstream CPU ${LOAD_CPU:-unpinned}"
declare -A what=([keepalive]="keepalive $requests requests" [conns32]="conns32 $connections x $per_connection"
  [close]="close $newconn_requests connections" [http10]="http10 $newconn_requests connections"
  [tunnel]="tunnel $messages round trips of $message_bytes bytes")
counted_text=
for s in $scenarios; do counted_text+="${counted_text:+; }${what[$s]:-$s}"; done
echo "counted after a warm-up of $warmup requests or messages: $counted_text"
echo

for s in $scenarios; do
  host="$up_port.localhost"
  if [ "$s" = tunnel ]; then host="$echo_port.localhost"; fi
  run_scenario "$s" "${counted[$s]}" "$host"
done

# The table: calls per request by name, the names of the list first.
order=(recv recvfrom recvmsg send sendto sendmsg writev write read readv epoll_ctl epoll_wait accept accept4 socket
  connect close ioctl fcntl setsockopt getsockopt getsockname shutdown)
seen=$(for s in $scenarios; do awk '{print $1}' "$work/$s.counts"; done | sort -u)
names=()
for n in "${order[@]}"; do
  if grep -qx "$n" <<<"$seen"; then names+=("$n"); fi
done
for n in $seen; do
  case " ${order[*]} " in *" $n "*) ;; *) names+=("$n") ;; esac
done

# Per request, with $3 decimals (2 when not given).
per_request() {  # scenario name [decimals]
  awk -v n="$2" -v d="${3:-2}" -v r="${per[$1]}" '$1 == n {s += $2} END {printf "%.*f", d, s / r}' "$work/$1.counts"
}
total_request() {  # scenario [decimals]: every call but epoll_wait
  awk -v d="${2:-2}" -v r="${per[$1]}" '$1 != "epoll_wait" {s += $2} END {printf "%.*f", d, s / r}' "$work/$1.counts"
}
empty_request() {  # scenario
  awk -v r="${per[$1]}" '{s += $3} END {printf "%.2f", s / r}' "$work/$1.counts"
}

case " $scenarios " in
  *" tunnel "*) echo "system calls per request (tunnel: per message round trip)" ;;
  *) echo "system calls per request" ;;
esac
printf '%-24s' ""
for s in $scenarios; do printf ' %10s' "$s"; done
echo
for n in "${names[@]}"; do
  printf '%-24s' "$n"
  for s in $scenarios; do printf ' %10s' "$(per_request "$s" "$n")"; done
  echo
done
printf '%-24s' "total w/o epoll_wait"
for s in $scenarios; do printf ' %10s' "$(total_request "$s")"; done
echo
printf '%-24s' "reads that found nothing"
for s in $scenarios; do printf ' %10s' "$(empty_request "$s")"; done
echo

if [ -n "$check" ]; then
  total=$(total_request keepalive 4)
  epoll_ctl=$(per_request keepalive epoll_ctl 4)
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
