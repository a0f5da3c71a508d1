# Client and upstream of the tunnels in one process. The upstream answers every
# upgrade head with a 101 head; from then on the proxy only copies bytes.
import argparse, asyncio, os, socket, statistics, struct, sys, threading, time

from common import status_kib

ANSWER = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n")
TIMEOUT = 30  # seconds, for any single step


def head(host):
    return ("GET /bench HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" % host).encode()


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
    before = status_kib(a.pids, "VmRSS")
    clients = await asyncio.gather(*(tunnel() for _ in range(a.count)))
    await settle(lambda: len(held) == a.count)
    after = status_kib(a.pids, "VmRSS")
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
