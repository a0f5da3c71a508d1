# The client of bench/instructions.sh: one kept-alive connection to the proxy,
# small GETs one after another, each with wrk's request line and Host (and with
# --fields browser the fields of bench/browser-fields.txt too). It sends
# --warmup requests, creates the file "ready" in --marks, waits for "go", sends
# --count requests, creates "done" and waits for "end" before it closes.
# The upstream is bench/load/mallocs.py's (a 13-byte answer).
import argparse, os, socket

from common import await_mark

TIMEOUT = 120  # seconds, for any single step: the proxy runs under callgrind
ANSWER_BODY = 13


def browser_fields(path):
    # The field lines of the file path, each ended with CRLF; comments and
    # empty lines left out.
    with open(path) as f:
        return "".join(l.rstrip("\n") + "\r\n" for l in f if l.strip() and not l.startswith("#"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", required=True)
    p.add_argument("--fields", choices=["bare", "browser"], default="bare")
    p.add_argument("--fields-file", default="bench/browser-fields.txt")
    p.add_argument("--marks", required=True)
    p.add_argument("--warmup", type=int, required=True)
    p.add_argument("--count", type=int, required=True)
    a = p.parse_args()

    extra = browser_fields(a.fields_file) if a.fields == "browser" else ""
    request = ("GET / HTTP/1.1\r\nHost: %s\r\n%s\r\n" % (a.host, extra)).encode()
    s = socket.create_connection(("127.0.0.1", a.port), timeout=TIMEOUT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""

    def run(n):
        nonlocal buf
        for _ in range(n):
            s.sendall(request)
            while True:
                end = buf.find(b"\r\n\r\n")
                if end >= 0 and len(buf) >= end + 4 + ANSWER_BODY:
                    break
                data = s.recv(65536)
                if not data:
                    raise RuntimeError("the proxy closed the connection")
                buf += data
            if not buf.startswith(b"HTTP/1.1 200 "):
                raise RuntimeError("not a 200 answer: %r" % buf[:80])
            buf = buf[end + 4 + ANSWER_BODY:]

    run(a.warmup)
    open(os.path.join(a.marks, "ready"), "w").close()
    await_mark(a.marks, "go")
    run(a.count)
    open(os.path.join(a.marks, "done"), "w").close()
    await_mark(a.marks, "end")
    s.close()


main()
