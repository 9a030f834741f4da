#!/usr/bin/env python3
"""The server under three hostile loads, each with a legitimate client timed
beside it (a new connection per request, one every 20 ms):

  storm  1200 clients from 16 addresses asking inexact queries without
         pause, against a folder made so that every one of them reads a wide
         window of the index; the legitimate client asks an exact query.
  idle   5000 CDDBP sessions from 32 addresses that say nothing (reopened
         when the server closes them); the legitimate client opens a CDDBP
         session, asks an exact query and quits.
  fds    the server under `ulimit -n 256` with 1000 idle HTTP clients (also
         reopened); the legitimate client reads a stored record.

    bench/server/hostile_loads.py [BUILD_DIR] [--scenario storm|idle|fds|all] [--seconds N]

The load comes from 127.0.0.2 and up, the legitimate client from
127.0.0.200, so no one address passes the per-address cap. Prints, per
scenario, the legitimate client's answers by kind, p50/p99/max latency, and
what the load saw.
"""
import argparse
import multiprocessing
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import time

CATEGORIES = ["blues", "classical", "country", "data", "folk", "jazz", "misc", "newage", "reggae", "rock",
              "soundtrack"]
LEGIT = "127.0.0.200"


def disc_id(offsets, seconds):
    def digits(n):
        return sum(int(c) for c in str(n))
    total = sum(digits(o // 75) for o in offsets)
    return ((total % 255) << 24) | ((seconds - offsets[0] // 75) << 8) | len(offsets)


def record(offsets, seconds, i):
    text = "# xmcd\n#\n# Track frame offsets:\n" + "".join(f"#\t{o}\n" for o in offsets)
    text += f"#\n# Disc length: {seconds} seconds\n#\n# Revision: 0\n#\n"
    text += f"DISCID={disc_id(offsets, seconds):08x}\nDTITLE=Hostile {i} / Load\nDYEAR=2001\nDGENRE=Rock\n"
    text += "".join(f"TTITLE{k}=Track {k + 1}\n" for k in range(len(offsets)))
    text += "EXTD=\n" + "".join(f"EXTT{k}=\n" for k in range(len(offsets))) + "PLAYORDER=\n"
    return text


def make_db(folder, count=20000):
    """Discs of 10 tracks all within a few seconds of one another: an inexact
    query for any of them has thousands of candidates to compare."""
    for c in CATEGORIES:
        os.makedirs(os.path.join(folder, c), exist_ok=True)
    shapes = []
    for i in range(count):
        offsets = [150 + 75 * (i % 7)]
        for k in range(1, 10):
            offsets.append(offsets[-1] + 75 * 240 + (i * 13 + k * 7) % 600)
        seconds = offsets[-1] // 75 + 240
        did = disc_id(offsets, seconds)
        with open(os.path.join(folder, CATEGORIES[i % len(CATEGORIES)], f"{did:08x}"), "w") as f:
            f.write(record(offsets, seconds, i))
        shapes.append((CATEGORIES[i % len(CATEGORIES)], did, offsets, seconds))
    return shapes


def query_words(did, offsets, seconds):
    return f"cddb+query+{did:08x}+{len(offsets)}+" + "+".join(map(str, offsets)) + f"+{seconds}"


def http_get(cmd):
    return (f"GET /~cddb/cddb.cgi?cmd={cmd}&hello=bench+example.org+hostile+1&proto=6 HTTP/1.0\r\n\r\n").encode()


def start_server(build, db, nofile=None, extra=()):
    program = os.path.join(build, "tools/server/cddb-server")

    def limit():
        if nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))

    p = subprocess.Popen([program, "--db", db, "--port", "0", "--cddbp-port", "0", "--search", "off", *extra],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=limit, text=True)
    line = p.stdout.readline()
    http = int(line.split("http://127.0.0.1:")[1].split("/")[0])
    cddbp = int(line.split("cddbp://127.0.0.1:")[1].split("/")[0].split()[0])
    return p, http, cddbp


def load_worker(kind, port, addresses, count, request, stop, counts):
    """Keeps count connections from addresses busy: 'ask' sends request and
    reads to the close, then asks again; 'idle' connects, reads what comes,
    and opens a new one when the server closes it."""
    sel = selectors.DefaultSelector()
    seen = {"opened": 0, "closed": 0, "refused": 0, "answered": 0}

    def open_one(n):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        try:
            s.bind((addresses[n % len(addresses)], 0))
        except OSError:
            s.close()
            return
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_READ | (selectors.EVENT_WRITE if kind == "ask" else 0), [b"", False])
        seen["opened"] += 1

    for i in range(count):
        open_one(i)
    while not stop.is_set():
        for key, events in sel.select(timeout=0.05):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE and not state[1]:
                try:
                    s.send(request)
                except OSError:
                    pass
                state[1] = True
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                state[0] += data[:64] if len(state[0]) < 64 else b""
                continue
            sel.unregister(s)
            s.close()
            seen["closed"] += 1
            head = state[0]
            if b" 503 " in head[:16] or head.startswith(b"433") or head.startswith(b"402"):
                seen["refused"] += 1
            elif head:
                seen["answered"] += 1
            open_one(seen["opened"])
    for key in list(sel.get_map().values()):
        key.fileobj.close()
    for k, v in seen.items():
        counts[k] += v


def hold(kind, port, addresses, total, request=b"", processes=4):
    """Starts the load in processes; stop() ends it and returns its counts."""
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()

    def run(n):
        local = {"opened": 0, "closed": 0, "refused": 0, "answered": 0}
        load_worker(kind, port, addresses, n, request, stop, local)
        results.put(local)

    procs = [multiprocessing.Process(target=run, args=(total // processes + (i < total % processes),))
             for i in range(processes)]
    for p in procs:
        p.start()

    def finish():
        stop.set()
        counts = {"opened": 0, "closed": 0, "refused": 0, "answered": 0}
        for _ in procs:
            for k, v in results.get(timeout=60).items():
                counts[k] += v
        for p in procs:
            p.join()
        return counts
    return finish


def legit(port, talk):
    """Times one exchange of the legitimate client: talk(socket) returns the
    reply; a failure is its text."""
    start = time.perf_counter()
    s = socket.socket()
    s.bind((LEGIT, 0))
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
        reply = talk(s)
    except OSError as e:
        reply = f"error {e}".encode()
    finally:
        s.close()
    return time.perf_counter() - start, reply


def legit_http(port, cmd):
    def talk(s):
        s.sendall(http_get(cmd))
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
        return reply
    return legit(port, talk)


def legit_cddbp(port, cmd):
    def talk(s):
        banner = s.recv(4096)
        if not banner.startswith(b"20"):
            return banner
        s.sendall(b"cddb hello bench example.org hostile 1\r\n")
        s.recv(4096)
        s.sendall(cmd.replace("+", " ").encode() + b"\r\n")
        reply = s.recv(65536)
        s.sendall(b"quit\r\n")
        return reply
    return legit(port, talk)


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))] if values else float("nan")


def timed(ask, seconds, classify):
    times, kinds = [], {}
    next_at = time.monotonic()
    end = next_at + seconds
    while time.monotonic() < end:
        took, reply = ask()
        times.append(took)
        kind = classify(reply)
        kinds[kind] = kinds.get(kind, 0) + 1
        next_at += 0.020
        time.sleep(max(0.0, next_at - time.monotonic()))
    return times, kinds


def body_of(reply):
    return reply.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in reply else reply


def report(name, times, kinds, counts, extra=""):
    print(f"{name}: {len(times)} legitimate requests: " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
    print(f"  latency p50 {percentile(times, 50) * 1000:.1f} ms, p99 {percentile(times, 99) * 1000:.1f} ms, "
          f"max {max(times) * 1000:.1f} ms")
    print(f"  load: {dict(counts)}{extra}", flush=True)


def storm(build, seconds):
    work = tempfile.mkdtemp(prefix="cddb-hostile-")
    try:
        shapes = make_db(work)
        server, http, _ = start_server(build, work)
        cat, did, offsets, secs = shapes[1234]
        near = [offsets[0]] + [o + 40 for o in offsets[1:]]
        inexact = http_get(query_words(did ^ 0x00ff0000, near, secs))
        exact = query_words(did, offsets, secs)
        probe = legit_http(http, query_words(did ^ 0x00ff0000, near, secs))[1]
        print(f"storm: an inexact query answers {body_of(probe)[:60]!r}...; "
              f"{body_of(probe).count(b'Hostile')} matches", flush=True)
        addresses = [f"127.0.0.{2 + i}" for i in range(16)]
        finish = hold("ask", http, addresses, 1200, inexact)
        time.sleep(2)
        times, kinds = timed(lambda: legit_http(http, exact), seconds,
                             lambda r: "answered" if body_of(r)[:4] in (b"200 ", b"210 ") else
                             ("refused" if b" 503 " in r[:16] else "other " + repr(body_of(r)[:40])))
        counts = finish()
        report("storm (1200 inexact clients from 16 addresses, exact query every 20 ms)", times, kinds, counts)
        server.terminate()
        server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


LANTERN = "cddb+query+8a09eb0a+10+150+18597+33502+56972+71064+91826+108566+131172+145795+165174+2541"


def copy_sample(root):
    work = tempfile.mkdtemp(prefix="cddb-hostile-")
    shutil.copytree(os.path.join(root, "data", "sample-db"), os.path.join(work, "db"))
    return work, os.path.join(work, "db")


def idle(build, root, seconds):
    work, db = copy_sample(root)
    try:
        server, _, cddbp = start_server(build, db)
        addresses = [f"127.0.1.{1 + i}" for i in range(32)]
        finish = hold("idle", cddbp, addresses, 5000)
        time.sleep(4)  # all open, and idle past the grace
        times, kinds = timed(lambda: legit_cddbp(cddbp, LANTERN), seconds,
                             lambda r: "answered" if r.startswith(b"200 rock 8a09eb0a") else "other " + repr(r[:40]))
        counts = finish()
        report("idle (5000 idle CDDBP sessions from 32 addresses, a new CDDBP client every 20 ms)", times, kinds,
               counts)
        server.terminate()
        server.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def fds(build, root, seconds):
    work, db = copy_sample(root)
    try:
        server, http, _ = start_server(build, db, nofile=256)
        addresses = [f"127.0.2.{1 + i}" for i in range(8)]
        finish = hold("idle", http, addresses, 1000)
        time.sleep(2)
        refusals = []

        def ask():
            took, reply = legit_http(http, "cddb+read+rock+8a09eb0a")
            if b" 503 " in reply[:16]:
                refusals.append(took)
            return took, reply

        def classify(r):
            body = body_of(r)
            if body.startswith(b"210 rock 8a09eb0a"):
                return "answered"
            if body.startswith(b"401"):
                return "401 (wrong)"
            if b" 503 " in r[:16]:
                return "refused 503"
            return "other " + repr(r[:40])

        times, kinds = timed(ask, seconds, classify)
        counts = finish()
        extra = f"; refusals p99 {percentile(refusals, 99) * 1000:.1f} ms, max {max(refusals) * 1000:.1f} ms" \
            if refusals else "; no refusal"
        report("fds (ulimit -n 256, 1000 idle HTTP clients, a read every 20 ms)", times, kinds, counts, extra)
        server.terminate()
        server.wait()
        log = server.stderr.read()
        print("  server: " + " | ".join(l for l in log.splitlines() if "descriptor" in l)[:300], flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(root, "build", "default"))
    ap.add_argument("--scenario", default="all", choices=["storm", "idle", "fds", "all"])
    ap.add_argument("--seconds", type=float, default=10)
    a = ap.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if a.scenario in ("storm", "all"):
        storm(a.build, a.seconds)
    if a.scenario in ("idle", "all"):
        idle(a.build, root, a.seconds)
    if a.scenario in ("fds", "all"):
        fds(a.build, root, a.seconds)


if __name__ == "__main__":
    sys.exit(main())
