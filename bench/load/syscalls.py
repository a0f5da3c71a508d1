# The upstream (an HTTP/1.1 keep-alive server and an upgrade server that echoes)
# and the load of bench/syscalls.sh. The load runs a warm-up, creates the file
# "ready" in --marks, waits for "go", runs the counted part, creates "done",
# waits for "end" and only then closes its connections, so that closing them is
# not counted.
import argparse, asyncio, os, socket, threading

from common import await_mark, serve_http

TIMEOUT = 30  # seconds, for any single step
SWITCH = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")


def listener():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1024)
    return s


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
    await_mark(a.marks, "go")
    run(a.count)
    mark(a, "done")
    await_mark(a.marks, "end")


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
        await asyncio.to_thread(await_mark, a.marks, "go")
        await asyncio.gather(*(one(c, a.count) for c in conns))
        mark(a, "done")
        await asyncio.to_thread(await_mark, a.marks, "end")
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
