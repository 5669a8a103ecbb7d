#!/usr/bin/env python3
"""Polling rate of master mode while its configuration is reloaded.

One master polls the simulator with the demo's configuration. The figure is
bus exchanges per second (entries of the communication log) over
BENCH_SECONDS (default 60) without reloads, then over as long again with ten
reloads spread over it (POST /gl/reload, each after an edit of a formula, so
every one changes what the polling thread uses). Target: the rate during the
reloads >= 0.99 of the rate without them.

    python3 bench/reload_rate.py [path/to/torvane]
"""
import os
import shutil
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from plant import exchange_rate, start_plant, stop_all, wait_for  # noqa: E402
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
RELOADS = 10


def window(log, seconds, during=None):
    """Exchanges per second in the communication log over `seconds`; `during`
    runs meanwhile."""
    with open(log) as f:
        skip = len(f.read())
    t0 = time.monotonic()
    if during:
        during(t0 + seconds)
    rest = t0 + seconds - time.monotonic()
    if rest > 0:
        time.sleep(rest)
    with open(log) as f:
        text = f.read()[skip:]
    return exchange_rate(text)


def main():
    work = tempfile.mkdtemp(prefix="torvane-bench-")
    procs = []
    try:
        _, port = start_plant(work, BIN, procs)
        log = os.path.join(work, "logs", "tx.log")
        if not wait_for(lambda: os.path.exists(log) and "OpenCom COM3 ok" in open(log).read(), 20):
            sys.exit("reload_rate: the master did not open its port")
        time.sleep(2)
        formular = os.path.join(work, "formular.ini")
        original = open(formular, encoding="utf-8").read()
        answers = []

        def reloads(until):
            span = (until - time.monotonic()) / RELOADS
            for i in range(RELOADS):
                time.sleep(span / 2)
                with open(formular, "w", encoding="utf-8") as f:
                    f.write(original.replace("l1_yl = *10,/16", f"l1_yl = *{10 + i % 2},/16"))
                req = urllib.request.Request(f"http://127.0.0.1:{port}/gl/reload", data=b"", method="POST")
                with urllib.request.urlopen(req, timeout=30) as r:
                    answers.append(r.status)
                time.sleep(max(0.0, span / 2))

        base, n0 = window(log, SECONDS)
        loaded, n1 = window(log, SECONDS, reloads)
        ratio = loaded / base if base else 0.0
        print(f"{'case':<14} {'exch/s':>7} {'exchanges':>9}")
        print(f"{'no reloads':<14} {base:7.3f} {n0:9d}")
        print(f"{'ten reloads':<14} {loaded:7.3f} {n1:9d}")
        print(f"reloads answered 200: {answers.count(200)} of {RELOADS}; "
              f"rate with reloads / without: {ratio:.3f} (target >= 0.99)")
        if answers.count(200) != RELOADS:
            sys.exit("reload_rate: a reload was not applied")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
