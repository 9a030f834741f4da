#!/usr/bin/env python3
"""A normal request's latency while the server holds 1000 idle and 200
one-byte-a-second connections (reopened as the server drops them), and the
server's peak memory meanwhile.

    bench/server/slow_clients.py [BUILD_DIR] [--threads N] [--idle N] [--slow N] [--requests N]

The held connections come from 127.0.0.2 and up (loopback), so that no one
address passes the per-address cap; the timed requests come from 127.0.0.1.
"""
import argparse
import multiprocessing
import os
import selectors
import socket
import subprocess
import sys
import time

QUERY = ("GET /~cddb/cddb.cgi?cmd=cddb+query+8a09eb0a+10+150+18597+33502+56972+71064+91826+108566+131172"
         "+145795+165174+2541&hello=bench+example.org+slow+1&proto=6 HTTP/1.0\r\n\r\n").encode()


def hold(port, idle, slow, addresses, stop):
    """Keeps idle and slow connections open until stop is set."""
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> [kind, bytes sent]
    stats = {"opened": 0, "dropped": 0}

    def open_one(kind, n):
        s = socket.socket()
        s.bind((addresses[n % len(addresses)], 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        conns[s] = [kind, 0]
        sel.register(s, selectors.EVENT_READ)
        stats["opened"] += 1

    for i in range(idle):
        open_one("idle", i)
    for i in range(slow):
        open_one("slow", i)
    next_tick = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                kind = conns.pop(s)[0]
                sel.unregister(s)
                s.close()
                stats["dropped"] += 1
                open_one(kind, stats["opened"])
        if time.monotonic() >= next_tick:
            next_tick += 1.0
            for s, state in list(conns.items()):
                if state[0] == "slow":
                    try:
                        s.send(QUERY[state[1] % 40:state[1] % 40 + 1])
                        state[1] += 1
                    except OSError:
                        pass
    print(f"held connections: opened {stats['opened']}, dropped by the server {stats['dropped']}", flush=True)


def timed_request(port):
    start = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(QUERY)
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    s.close()
    took = time.perf_counter() - start
    return took, reply.split(b"\r\n\r\n", 1)[-1].startswith(b"200 rock 8a09eb0a")


def rss_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(root, "build", "default"))
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--idle", type=int, default=1000)
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--requests", type=int, default=100)
    ap.add_argument("--addresses", type=int, default=10)
    args = ap.parse_args()

    server = subprocess.Popen([os.path.join(args.build, "tools", "server", "cddb-server"), "--db",
                               os.path.join(root, "data", "sample-db"), "--port", "0", "--cddbp-port", "0",
                               "--threads", str(args.threads)], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        base_rss = rss_kb(server.pid, "VmRSS")
        stop = multiprocessing.Event()
        addresses = [f"127.0.0.{i}" for i in range(2, 2 + args.addresses)]
        holder = multiprocessing.Process(target=hold, args=(port, args.idle, args.slow, addresses, stop))
        holder.start()
        time.sleep(3)  # all connected, the slow ones under way
        times, good, peak = [], 0, 0
        # Spread over about ten seconds, across the waves of drops and reconnects.
        for _ in range(args.requests):
            took, ok = timed_request(port)
            times.append(took)
            good += ok
            peak = max(peak, rss_kb(server.pid, "VmRSS"))
            time.sleep(0.1)
        stop.set()
        holder.join()
        times.sort()
        pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
        print(f"server threads {args.threads}; held {args.idle} idle + {args.slow} one-byte-a-second connections "
              f"from {len(addresses)} addresses")
        print(f"timed requests: {len(times)}, answered correctly {good}; latency ms p50 {pick(0.5):.2f} "
              f"p99 {pick(0.99):.2f} max {times[-1] * 1000:.2f}")
        print(f"server memory: {base_rss / 1024:.1f} MB at start, peak resident while held "
              f"{max(peak, rss_kb(server.pid, 'VmHWM')) / 1024:.1f} MB")
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    main()
