#!/usr/bin/env bash
# usage: scripts/check-portable.sh path/to/ruma-pellix-proxy
#
# Checks a portable binary (scripts/package.sh) on the machine it runs on: ldd
# lists glibc's libraries alone, and the binary serves the health answer,
# forwards one request to a small upstream and tunnels one websocket message
# there and back. scripts/test-distros.sh runs it inside each chroot. Needs
# python3; exits non-zero on the first failure.
set -euo pipefail
binary=$(realpath "${1:?usage: $0 path/to/ruma-pellix-proxy}")

# glibc's own libraries, the vDSO and the dynamic loader: nothing else.
others=$(ldd "$binary" | grep -Ev '^\s*(linux-vdso\.so|lib(c|m|pthread|dl|rt|resolv)\.so\.[0-9]+ |/lib.*/ld-linux)' || true)
if [ -n "$others" ]; then
  echo "the portable binary needs more than glibc:" >&2
  echo "$others" >&2
  exit 1
fi
echo "[portable] ldd: $(ldd "$binary" | awk '{print $1}' | tr '\n' ' ')"

python3 - "$binary" <<'PY'
import base64, os, socket, subprocess, sys, threading, time

binary = sys.argv[1]

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            raise SystemExit("connection closed before the head ended")
        data += chunk
    return data

# The upstream: answers a plain GET with "forwarded", and an upgrade with 101,
# then echoes every byte.
upstream = socket.socket()
upstream.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
upstream.bind(("127.0.0.1", 0))
upstream.listen(8)
up_port = upstream.getsockname()[1]

def serve(conn):
    with conn:
        head = read_head(conn)
        if b"upgrade: websocket" in head.lower():
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: x\r\n\r\n")
            while True:
                data = conn.recv(4096)
                if not data:
                    return
                conn.sendall(data)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nforwarded")

def accept_loop():
    while True:
        conn, _ = upstream.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()

threading.Thread(target=accept_loop, daemon=True).start()

port = free_port()
proxy = subprocess.Popen([binary, "-host", "127.0.0.1", "-port", str(port), "-domain-suffix", "localhost",
                          "-allowed-ports", str(up_port)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env={})
try:
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            time.sleep(0.05)

    def exchange(request):
        with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
            c.sendall(request)
            out = b""
            while True:
                chunk = c.recv(4096)
                if not chunk:
                    return out
                out += chunk

    health = exchange(b"GET /__pellix/health HTTP/1.1\r\nHost: any\r\nConnection: close\r\n\r\n")
    assert health.startswith(b"HTTP/1.1 200 ") and b'"ok":true' in health, health
    print("[portable] health: ok")

    plain = exchange(b"GET / HTTP/1.1\r\nHost: %d.localhost\r\nConnection: close\r\n\r\n" % up_port)
    assert plain.startswith(b"HTTP/1.1 200 ") and plain.endswith(b"forwarded"), plain
    print("[portable] forwarded: ok")

    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        key = base64.b64encode(os.urandom(16))
        c.sendall(b"GET /ws HTTP/1.1\r\nHost: %d.localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (up_port, key))
        head = read_head(c)
        assert head.startswith(b"HTTP/1.1 101 "), head
        # One masked text frame, "hello", which the upstream echoes as it came.
        mask = os.urandom(4)
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(b"hello"))
        frame = bytes([0x81, 0x80 | 5]) + mask + payload
        c.sendall(frame)
        echoed = head.split(b"\r\n\r\n", 1)[1]
        while len(echoed) < len(frame):
            chunk = c.recv(4096)
            if not chunk:
                break
            echoed += chunk
        assert echoed == frame, echoed
    print("[portable] websocket echo: ok")
finally:
    proxy.kill()
    proxy.wait()
PY
