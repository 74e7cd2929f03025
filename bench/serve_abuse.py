#!/usr/bin/python3
"""serve_abuse.py URL TARGET IDLE TRICKLING SECONDS - a timed client beside
IDLE idle connections (connected, silent) and TRICKLING connections that send
a request head one header line a second, all kept open (opened again when
the server ends one) for SECONDS against the service at URL
("http://127.0.0.1:PORT"). The timed client asks TARGET one request after the
other (a new connection each, 30 s at most each) and prints one line:
"abuse: N idle, M trickling: Q queries, p50 X ms, p99 Y ms, max Z ms, F failed"."""
import http.client
import resource
import selectors
import socket
import sys
import threading
import time


def main():
    url, target = sys.argv[1], sys.argv[2]
    idle, trickling, seconds = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
    host, port = url.split("//")[1].split(":")
    port = int(port)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    stop = time.monotonic() + seconds
    ready = threading.Event()

    def hold():
        sel = selectors.DefaultSelector()
        socks = {}

        def open_one(kind):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((host, port))
            socks[s] = [kind, 0]
            sel.register(s, selectors.EVENT_READ)
            if kind == "trickle":
                socks[s][1] = 1
                try:
                    s.send(("GET %s HTTP/1.1\r\nHost: x\r\n" % target).encode())
                except OSError:
                    pass

        for _ in range(idle):
            open_one("idle")
        for _ in range(trickling):
            open_one("trickle")
        ready.set()
        last = time.monotonic()
        while time.monotonic() < stop:
            for key, _ in sel.select(timeout=0.1):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:  # ended by the server: another in its place
                    kind = socks.pop(s)[0]
                    sel.unregister(s)
                    s.close()
                    open_one(kind)
            if time.monotonic() - last >= 1:
                last = time.monotonic()
                for s, state in list(socks.items()):
                    if state[0] == "trickle":
                        state[1] += 1
                        try:
                            s.send(b"X-%d: y\r\n" % state[1])
                        except OSError:
                            pass
        for s in socks:
            s.close()

    holder = threading.Thread(target=hold)
    holder.start()
    ready.wait()
    time.sleep(0.5)
    took, failed = [], 0
    while time.monotonic() < stop - 0.5:
        start = time.monotonic()
        try:
            c = http.client.HTTPConnection(host, port, timeout=30)
            c.request("GET", target)
            r = c.getresponse()
            body = r.read()
            c.close()
            if r.status != 200 or not body.endswith(b"</VOTABLE>\n"):
                failed += 1
        except OSError:
            failed += 1
        took.append((time.monotonic() - start) * 1000)
    holder.join()
    took.sort()
    n = len(took)
    pick = lambda q: took[min(n - 1, int(q * n))] if n else float("nan")
    print("abuse: %d idle, %d trickling: %d queries, p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed"
          % (idle, trickling, n, pick(0.5), pick(0.99), took[-1] if n else float("nan"), failed))


if __name__ == "__main__":
    main()
