# Behaves like an open inspector page: on one kept-alive connection to the proxy
# at --port (Host 127.0.0.1:<port>) it asks for GET /__pellix/requests.json?limit=2000
# (the newest 2,000 exchanges) once, then long-polls
# GET /__pellix/requests.json?after=<last>&wait=1&limit=200, pausing --pause seconds after
# each answer, until killed. <last> is the "last" of the previous answer (the
# newest exchange's id). With --verbose each answer's status and size go to
# stderr, a line each: "<status> <bytes> bytes, after=<last>".
import argparse, http.client, json, sys, time

# None: a poll waits, as the page's does, until an exchange is recorded, however
# long that takes.
TIMEOUT = None


def last_id(body, last):
    # The answer's "last" (the newest exchange's id), or last when it has none.
    try:
        data = json.loads(body)
    except ValueError:
        return last
    value = data.get("last") if isinstance(data, dict) else None
    return value if isinstance(value, int) else last


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--pause", type=float, default=0.3)
    p.add_argument("--verbose", action="store_true")
    a = p.parse_args()

    host = "127.0.0.1:%d" % a.port
    conn = None
    last = None
    while True:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", a.port, timeout=TIMEOUT)
        try:
            # As the page asks: the newest rows only.
            path = "/__pellix/requests.json?limit=2000"
            if last is not None:
                path = "/__pellix/requests.json?after=%d&wait=1&limit=200" % last
            conn.request("GET", path, headers={"Host": host})
            r = conn.getresponse()
            body = r.read()
        except (OSError, http.client.HTTPException) as e:
            if a.verbose:
                print("poll failed: %s" % e, file=sys.stderr, flush=True)
            conn.close()
            conn = None
            time.sleep(a.pause)
            continue
        if r.status == 200:
            last = last_id(body, last or 0)
        if a.verbose:
            print("%d %d bytes, after=%d" % (r.status, len(body), last), file=sys.stderr, flush=True)
        time.sleep(a.pause)


main()
