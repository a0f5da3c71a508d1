# What the python loads and upstreams of the bench scripts share.
import os, sys, time

# A keep-alive upstream's answer: 13 bytes with a Content-Length.
ANSWER = b"HTTP/1.1 200 OK\r\nContent-Length: 13\r\nContent-Type: text/plain\r\n\r\nhello world!\n"


def serve_http(c):
    # Answers every request head that comes on the connection c with ANSWER,
    # until the peer closes or a request says "Connection: close".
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


def await_mark(marks, name):
    # Waits, at most 300 s, for the file name in the folder marks.
    deadline = time.monotonic() + 300
    while not os.path.exists(os.path.join(marks, name)):
        if time.monotonic() > deadline:
            sys.exit("no %s mark" % name)
        time.sleep(0.005)


def status_kib(pids, field):
    # The sum over the processes pids of a figure in KiB of /proc/<pid>/status
    # (VmRSS, VmHWM).
    total = 0
    for pid in pids:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    total += int(line.split()[1])
    return total
