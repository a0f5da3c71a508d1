# Opens client connections through a proxy and reads the resident memory of the
# proxy's processes around them. --case says which:
#  keepalive: each connection sends one request, reads the whole response and
#    stays open, idle; prints the memory before and with them open;
#  unused: each connection is opened and never sent on; prints the memory before
#    and with them open, once the proxy has accepted them all;
#  spike: as keepalive, then every connection closes; prints the memory before,
#    with them open and 5 s after they closed.
import argparse, asyncio, os, sys

from common import status_kib

TIMEOUT = 30  # seconds, for any single step


def accepted(pids, port):
    # Established connections to the proxy's port whose socket one of its
    # processes holds: the connections it has accepted.
    inodes = set()
    for pid in pids:
        fds = "/proc/%d/fd" % pid
        for fd in os.listdir(fds):
            try:
                link = os.readlink(os.path.join(fds, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "01" and int(fields[1].split(":")[1], 16) == port and fields[9] in inodes:
                count += 1
    return count


async def main(a):
    gate = asyncio.Semaphore(a.concurrency)
    request = ("GET /idle HTTP/1.1\r\nHost: %s\r\nUser-Agent: idle-bench\r\nAccept: */*\r\n\r\n" % a.host).encode()

    async def connect():
        return await asyncio.wait_for(asyncio.open_connection("127.0.0.1", a.proxy_port), TIMEOUT)

    async def exchange():
        async with gate:
            reader, writer = await connect()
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

    async def unused():
        async with gate:
            return (await connect())[1]

    # The warm-up burst, closed again before the baseline.
    warm = await asyncio.gather(*(exchange() for _ in range(2 * a.concurrency)))
    for w in warm:
        w.close()
    await asyncio.sleep(0.5)
    before = status_kib(a.pids, "VmRSS")
    if a.case == "unused":
        clients = await asyncio.gather(*(unused() for _ in range(a.count)))
        for _ in range(300):
            if accepted(a.pids, a.proxy_port) >= a.count:
                break
            await asyncio.sleep(0.1)
        else:
            print("the proxy accepted %d of %d connections" % (accepted(a.pids, a.proxy_port), a.count),
                  file=sys.stderr)
    else:
        clients = await asyncio.gather(*(exchange() for _ in range(a.count)))
    # Every proxy back to waiting for the next request, and past Pellix's reclaim
    # of idle connections' buffers (at most 1 s).
    await asyncio.sleep(2)
    figures = [before, status_kib(a.pids, "VmRSS")]
    for w in clients:
        w.close()
    if a.case == "spike":
        await asyncio.gather(*(w.wait_closed() for w in clients), return_exceptions=True)
        await asyncio.sleep(5)
        figures.append(status_kib(a.pids, "VmRSS"))
    print(*figures)


p = argparse.ArgumentParser()
p.add_argument("--case", choices=["keepalive", "unused", "spike"], required=True)
p.add_argument("--proxy-port", type=int, required=True)
p.add_argument("--host", required=True)
p.add_argument("--pids", required=True)
p.add_argument("--count", type=int, default=1000)
p.add_argument("--concurrency", type=int, default=50)
a = p.parse_args()
a.pids = [int(x) for x in a.pids.split(",") if x]
asyncio.run(main(a))
