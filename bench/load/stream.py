# Client and upstream in one process. Runs ROUNDS rounds of one workload against
# every target in turn, and prints per target: name, median MB/s, the proxy's CPU
# ticks over all its rounds, the bytes moved, its VmHWM in KiB, and every round's
# MB/s.
import argparse, os, socket, statistics, struct, threading, time

from common import status_kib

TIMEOUT = 30  # seconds, for any single step
CHUNK = 64 << 20  # size of the payload file that sendfile sends from, over and over


def timeouts(s):
    t = struct.pack("ll", TIMEOUT, 0)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, t)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, t)


def read_head(s, data=b""):
    # Returns (head, bytes after it).
    for _ in range(1000):
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            return data[:end + 4], data[end + 4:]
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    raise RuntimeError("no head: %r" % data[:80])


def field(head, name):
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == name:
            return v.strip()
    return None


def send_body(s, payload, total):
    sent = 0
    while sent < total:
        offset = sent % CHUNK
        sent += os.sendfile(s.fileno(), payload, offset, min(CHUNK - offset, total - sent))


def discard(s, total, already):
    # Reads and drops up to total bytes (all of them up to the end when total is
    # None); returns how many came.
    buf = bytearray(1 << 20)
    got = already
    while total is None or got < total:
        want = len(buf) if total is None else min(len(buf), total - got)
        n = s.recv_into(buf, want, socket.MSG_TRUNC)
        if n == 0:
            break
        got += n
    return got


def upstream(conn, payload, total):
    # One upstream connection: answers requests on it until the peer closes.
    try:
        timeouts(conn)
        rest = b""
        while True:
            try:
                head, rest = read_head(conn, rest)
            except RuntimeError:
                return
            target = head.split(b" ", 2)[1]
            if head.startswith(b"POST "):
                length = int(field(head, b"content-length"))
                discard(conn, length, len(rest))
                rest = b""
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            elif target == b"/close":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n")
                send_body(conn, payload, total)
                return
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             b"Content-Length: %d\r\n\r\n" % total)
                send_body(conn, payload, total)
    except OSError:
        pass
    finally:
        conn.close()


def serve(listener, payload, total):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=upstream, args=(conn, payload, total), daemon=True).start()


def one_round(a, port, payload, total):
    client = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    client.settimeout(None)  # blocking, bounded by the socket timeouts
    timeouts(client)
    host = "Host: %s\r\n" % a.host
    start = time.perf_counter()
    if a.workload == "up":
        client.sendall(("POST /up HTTP/1.1\r\n%sContent-Type: application/octet-stream\r\n"
                        "Content-Length: %d\r\n\r\n" % (host, total)).encode())
        send_body(client, payload, total)
        head, _ = read_head(client)
        got = total
    elif a.workload == "down":
        client.sendall(("GET /down HTTP/1.1\r\n%s\r\n" % host).encode())
        head, rest = read_head(client)
        got = discard(client, total, len(rest))
    else:
        client.sendall(("GET /close HTTP/1.0\r\n%s\r\n" % host).encode())
        head, rest = read_head(client)
        if field(head, b"transfer-encoding") is not None:
            raise RuntimeError("a chunked answer to HTTP/1.0: %r" % head)
        got = discard(client, None, len(rest))
    elapsed = time.perf_counter() - start
    client.close()
    if not head.startswith((b"HTTP/1.1 200 ", b"HTTP/1.0 200 ")):
        raise RuntimeError("%s: %r" % (a.workload, head[:200]))
    if got != total:
        raise RuntimeError("%s: %d of %d bytes" % (a.workload, got, total))
    return total / elapsed / 1e6


def ticks(pids):
    total = 0
    for pid in pids:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total


p = argparse.ArgumentParser()
p.add_argument("workload", choices=["down", "down-close", "up"])
p.add_argument("--upstream-port", type=int, required=True)
p.add_argument("--host", required=True)
p.add_argument("--rounds", type=int, default=5)
p.add_argument("--mib", type=int, default=256)
p.add_argument("--work", default="/tmp")
# name:port:cpu_pids:hwm_pids, the pid lists joined with "," (empty for direct)
p.add_argument("targets", nargs="+")
a = p.parse_args()

path = os.path.join(a.work, "payload")
if not os.path.exists(path):
    with open(path, "wb") as f:
        f.write(os.urandom(CHUNK))
payload = os.open(path, os.O_RDONLY)
total = a.mib << 20

listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", a.upstream_port))
listener.listen(64)
threading.Thread(target=serve, args=(listener, payload, total), daemon=True).start()

targets = []
for t in a.targets:
    name, port, cpu, hwm = t.split(":")
    targets.append({"name": name, "port": int(port), "rates": [], "ticks": 0,
                    "cpu": [int(x) for x in cpu.split(",") if x],
                    "hwm": [int(x) for x in hwm.split(",") if x]})
for _ in range(a.rounds):
    for t in targets:
        before = ticks(t["cpu"])
        t["rates"].append(one_round(a, t["port"], payload, total))
        t["ticks"] += ticks(t["cpu"]) - before
for t in targets:
    print(t["name"], "%.0f" % statistics.median(t["rates"]), t["ticks"], total * a.rounds,
          status_kib(t["hwm"], "VmHWM"), ",".join("%.0f" % r for r in t["rates"]))
