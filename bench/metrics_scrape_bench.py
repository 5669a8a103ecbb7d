#!/usr/bin/env python3
"""/gl/rtd while /gl/metrics is scraped back to back, on loopback.

Master mode polls the simulator over a socat pty pair, with a real
redis-server (the plant of http_bench.py). One thread asks /gl/metrics in a
loop, as a Prometheus with a very short interval would; meanwhile 400
requests for /gl/rtd, each on a fresh connection, 20 ms apart. Printed: the
metrics scrapes' own p50/p99 and the /gl/rtd p50/p99/max with and without
the scrapes (target: /gl/rtd p99 <= 5 ms while scraped). No route but the bus
commands may wait for the bus, so the scrape must not hold the socket thread
while an exchange holds the bus. Every reading of both boilers has a [labels]
line, so the scrape carries the reading families (value, quality, age) for
all of them: target for the scrapes themselves p99 <= 5 ms.

    python3 bench/metrics_scrape_bench.py [path/to/torvane]
"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from http_bench import plant_ini, start_plant  # noqa: E402
from plant import stop_all  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane")
# BENCH_QUICK (the short form in make test): fewer requests, a shorter settling.
QUICK = bool(os.environ.get("BENCH_QUICK"))
REQUESTS = int(os.environ.get("BENCH_REQUESTS", "50" if QUICK else "400"))
# BENCH_BOILERS: boilers on the line (the simulator answers every address); target for the
# scrape p99: 5 ms for 2, 50 ms for 32.
BOILERS = int(os.environ.get("BENCH_BOILERS", "2"))


def get(port, path):
    """One GET on a fresh connection: milliseconds, whether it was a 200, the body."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), 5)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    ms = (time.perf_counter() - t0) * 1000
    return ms, data.startswith(b"HTTP/1.1 200"), data.split(b"\r\n\r\n", 1)[-1].decode()


def timed_get(port, path):
    """Milliseconds for one GET on a fresh connection, and whether it was a 200."""
    return get(port, path)[:2]


def timed_get_body(port, path):
    """The body of one GET on a fresh connection."""
    return get(port, path)[2]


def percentiles(times):
    times = sorted(times)
    return times[len(times) // 2], times[max(0, int(len(times) * 0.99) - 1)], times[-1]


def rtd_series(port):
    times, failed = [], 0
    for _ in range(REQUESTS):
        took, ok = timed_get(port, "/gl/rtd")
        times.append(took)
        failed += 0 if ok else 1
        time.sleep(0.02)
    return times, failed


def main():
    work = tempfile.mkdtemp(prefix="torvane-metrics-bench-")
    procs = []
    try:
        # Every value of the six per block labelled, power and energy too.
        labels = ["", "[labels]"]
        addrs = tuple(range(1, BOILERS + 1))
        for addr in addrs:
            for blk in (0, 1, 2, 4, 5, 6):
                labels += [f"l{addr}_v{blk}{i:02d} = {addr}#值{blk}{i:02d}, ℃, 0.1" for i in range(6)]
            labels += [f"l{addr}_sc_gl = {addr}#输出功率, kW", f"l{addr}_sc_nl = {addr}#总输出能量, GJ"]
        port = start_plant(work, plant_ini(6, addrs) + "\n".join(labels) + "\n", procs)
        for _ in range(100):
            try:
                if timed_get(port, "/gl/health/")[1]:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        time.sleep(3 if QUICK else 8)  # polling under way: exchanges hold the bus most of the time

        quiet, quiet_failed = rtd_series(port)
        text = timed_get_body(port, "/gl/metrics")
        series = sum(1 for line in text.splitlines() if line.startswith("torvane_reading"))

        stop = threading.Event()
        scrapes = []

        def scraper():
            while not stop.is_set():
                scrapes.append(timed_get(port, "/gl/metrics")[0])

        t = threading.Thread(target=scraper, daemon=True)
        t.start()
        time.sleep(1)
        loaded, loaded_failed = rtd_series(port)
        stop.set()
        t.join()

        q50, q99, qmax = percentiles(quiet)
        l50, l99, lmax = percentiles(loaded)
        s50, s99, _ = percentiles(scrapes)
        print(f"/gl/metrics scrapes: {len(scrapes)}, p50 {s50:.2f} ms, p99 {s99:.2f} ms, "
              f"{series} reading series, {BOILERS} boilers   target p99 <= {5 if BOILERS <= 2 else 50} ms")
        print(f"/gl/rtd alone:        p50 {q50:.2f} ms, p99 {q99:.2f} ms, max {qmax:.2f} ms, "
              f"failed {quiet_failed}/{REQUESTS}")
        print(f"/gl/rtd while scraped: p50 {l50:.2f} ms, p99 {l99:.2f} ms, max {lmax:.2f} ms, "
              f"failed {loaded_failed}/{REQUESTS}   target p99 <= 5 ms")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
