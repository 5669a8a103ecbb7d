#!/usr/bin/env python3
"""Polling rate of master mode against the simulator, with Redis reachable,
refused (nothing listens on its port) and stalled (a listener that accepts and
never answers), and with alarms going to notification channels that fail (one
refused, one stalled; a furnace limit every reading passes raises the alarm,
the channels' senders retry meanwhile).

For each case the demo's configuration runs for BENCH_SECONDS (default 60)
on a socat pty pair; the figure is bus exchanges per second (entries of the
communication log) divided by 4.0, the ceiling the 250 ms write gap sets.
Also printed: the master's resident memory at the end and its CPU share of
one core over the run.

    python3 bench/master_rate.py [path/to/torvane]
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from plant import cpu_seconds, exchange_rate, free_port, rss_kb, start_plant, stop_all  # noqa: E402
# Absolute: each master runs in a folder of its own.
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
CEILING = 4.0


class StalledListener:
    """Accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.stop = False
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                c, _ = self.sock.accept()
                self.conns.append(c)
            except OSError:
                pass

    def close(self):
        self.stop = True
        for c in self.conns:
            c.close()
        self.sock.close()


def measure(m, work, seconds=None):
    """Watches the running master `m` (folder `work`) for `seconds` (default
    SECONDS) after its start: exchanges per second from its tx.log, and its
    memory and CPU."""
    time.sleep(3)  # start-up and the first scan
    cpu0, t0 = cpu_seconds(m.pid), time.monotonic()
    log = os.path.join(work, "logs", "tx.log")
    with open(log) as f:
        skip = len(f.read())
    time.sleep(SECONDS if seconds is None else seconds)
    cpu1, t1 = cpu_seconds(m.pid), time.monotonic()
    rss = rss_kb(m.pid)
    with open(log) as f:
        text = f.read()[skip:]
    rate, count = exchange_rate(text)
    return {"rate": rate, "ratio": rate / CEILING, "rss_mb": rss / 1024,
            "cpu": 100 * (cpu1 - cpu0) / (t1 - t0), "exchanges": count}


def failing_channels(refused_port, stalled_port):
    """Prepares the demo's files: an alarm limit the furnace's temperature
    always passes, and two webhook channels that never take a message."""
    def prepare(work):
        path = os.path.join(work, "formular.ini")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for n in (1, 2):
            line = f"l{n}_lt_wd = 炉膛温度, ℃, 0.1\n"
            assert line in text, line
            text = text.replace(line, line.rstrip("\n") + ", high=1\n")
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        with open(os.path.join(work, "torvane.ini"), "a", encoding="utf-8") as f:
            f.write(f"\n[notify:refused]\nkind = webhook\nurl = http://127.0.0.1:{refused_port}/hook\n"
                    f"delay = 0\nrepeat = 1\nrepeatMax = 100\n"
                    f"\n[notify:stalled]\nkind = webhook\nurl = http://127.0.0.1:{stalled_port}/hook\n"
                    f"delay = 0\nrepeat = 1\nrepeatMax = 100\ntimeout = 30\n")
    return prepare


def run_case(name, redis_addr, prepare=None):
    work = tempfile.mkdtemp(prefix="torvane-bench-")
    procs = []
    try:
        m, _ = start_plant(work, BIN, procs, redis=redis_addr, http=0, prepare=prepare)
        return dict(measure(m, work), case=name)
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


def main():
    rport = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(rport), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stalled = StalledListener()
    try:
        time.sleep(0.5)
        results = [
            run_case("redis reachable", f"127.0.0.1:{rport}"),
            run_case("redis refused", f"127.0.0.1:{free_port()}"),
            run_case("redis stalled", f"127.0.0.1:{stalled.port}"),
            run_case("notify failing", f"127.0.0.1:{rport}",
                     failing_channels(free_port(), stalled.port)),
        ]
    finally:
        redis.terminate()
        redis.wait()
        stalled.close()
    base = results[0]["rate"] or 1
    print(f"{'case':<16} {'exch/s':>7} {'/4.0':>6} {'vs reachable':>12} {'RSS MB':>7} {'CPU %':>6}")
    for r in results:
        print(f"{r['case']:<16} {r['rate']:7.3f} {r['ratio']:6.3f} {r['rate'] / base:12.3f} "
              f"{r['rss_mb']:7.1f} {r['cpu']:6.2f}")
    print("targets: /4.0 >= 0.97 reachable; >= 0.95 of reachable when refused or stalled; "
          ">= 0.99 of reachable with notification channels failing; RSS <= 12 MB; CPU <= 2 %")


if __name__ == "__main__":
    main()
