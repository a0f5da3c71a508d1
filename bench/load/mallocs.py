# The keep-alive upstream, and the client: it sends --warmup requests, creates
# the file "ready" in --marks, waits for "go", sends --count requests, creates
# "done" and waits for "end" before it closes its connection.
import argparse, os, socket, threading

from common import await_mark, serve_http

TIMEOUT = 30  # seconds, for any single step


def upstream():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(128)
    print(s.getsockname()[1], flush=True)

    def serve(c):
        with c:
            serve_http(c)
    while True:
        c, _ = s.accept()
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=serve, args=(c,), daemon=True).start()


def client(a):
    s = socket.create_connection(("127.0.0.1", a.port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request = ("GET /src/components/ProjectList.tsx?t=1765870000000 HTTP/1.1\r\nHost: %s\r\n"
               "User-Agent: mallocs-bench\r\nAccept: */*\r\n\r\n" % a.host).encode()
    buf = b""

    def run(n):
        nonlocal buf
        for _ in range(n):
            s.sendall(request)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0 and len(buf) >= end + 4 + 13:
                    break
                data = s.recv(65536)
                if not data:
                    raise RuntimeError("the proxy closed the connection")
                buf += data
            if not buf.startswith(b"HTTP/1.1 200 "):
                raise RuntimeError("not a 200 answer: %r" % buf[:80])
            buf = buf[end + 4 + 13:]
    run(a.warmup)
    open(os.path.join(a.marks, "ready"), "w").close()
    await_mark(a.marks, "go")
    run(a.count)
    open(os.path.join(a.marks, "done"), "w").close()
    await_mark(a.marks, "end")
    s.close()


p = argparse.ArgumentParser()
p.add_argument("role", choices=["upstream", "client"])
p.add_argument("--port", type=int)
p.add_argument("--host")
p.add_argument("--marks")
p.add_argument("--warmup", type=int)
p.add_argument("--count", type=int)
a = p.parse_args()
upstream() if a.role == "upstream" else client(a)
