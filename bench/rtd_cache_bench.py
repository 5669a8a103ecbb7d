#!/usr/bin/env python3
"""GET /gl/rtd against nginx serving the same bytes, for a small and a large
table, in turns A B A B A B (A torvane, B nginx) with `wrk -t1 -c50`; and
the polling rate (bus exchanges per second in tx.log) while wrk runs against
torvane, compared with the rate without HTTP load.

Targets: requests per second of torvane / nginx >= 1.0 for both tables;
polling under load >= 0.99 of idle.

    python3 bench/rtd_cache_bench.py [path/to/torvane]

BENCH_SECONDS (default 10): the length of each wrk run.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from plant import exchange_rate, free_port, stop_all  # noqa: E402
import http_bench  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane"))
SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
http_bench.THREADS, http_bench.CONNS = 1, 50


# Keys besides the named values: per boiler its two status words, the raw
# reply and time of each of its 8 blocks and its drive's 6 keys; and the
# line's two settings ("com", "comReadTimeout").
KEYS_PER_BOILER, KEYS_OF_LINE = 24, 2


def ini(boilers, keys):
    """`boilers` boards whose blocks but 43/47 name one-byte values, as many
    as make the table `keys` keys in all."""
    values = keys - boilers * KEYS_PER_BOILER - KEYS_OF_LINE
    blocks = [(addr, blk) for addr in range(1, boilers + 1) for blk in range(8) if blk not in (3, 7)]
    counts = {b: values // len(blocks) + (1 if i < values % len(blocks) else 0)
              for i, b in enumerate(blocks)}
    # The simulator's replies hold 23 bytes: 22 values after the first.
    assert max(counts.values()) <= 22, "more boilers needed for that many keys"
    addrs = ",".join(str(a) for a in range(1, boilers + 1))
    lines = [f"start-485 = COM1:{addrs}", "", "[common]", "dirData = data/", "dirLogs = logs/", ""]
    for addr in range(1, boilers + 1):
        lines.append(f"[kzb:{addr}]")
        for blk in range(8):
            if blk in (3, 7):
                lines.append(f"res4{blk} = 15-, l{addr}_yx_ztw:1u, l{addr}_bj_ztw:1u")
                continue
            names = ", ".join(f"l{addr}_v{blk}{i:02d}:1u" for i in range(counts[(addr, blk)]))
            lines.append(f"res4{blk} = 1-, {names}")
        lines.append("bpqFc = xhb1:40-30-0148-0150")
        lines.append("")
    return "\n".join(lines)


def run(boilers, keys, fill_seconds):
    work = tempfile.mkdtemp(prefix="torvane-rtd-bench-")
    procs = []
    try:
        hport = http_bench.start_plant(work, ini(boilers, keys), procs, BIN)
        url = f"http://127.0.0.1:{hport}/gl/rtd"
        time.sleep(fill_seconds)
        body = urllib.request.urlopen(url, timeout=5).read()
        got = len(json.loads(body))
        print(f"table: {got} keys, {len(body)} bytes of JSON")
        if got != keys:
            raise SystemExit(f"the table has {got} keys, not {keys}: not every block was read yet")
        ngx, nport = http_bench.start_nginx(work, body)
        procs.append(ngx)

        log = os.path.join(work, "logs", "tx.log")
        start = http_bench.log_len(log)
        time.sleep(SECONDS * 2)
        idle_rate, n_idle = http_bench.log_rate(log, start)

        ratios, loaded = [], []
        for turn in range(3):
            start = http_bench.log_len(log)
            a = http_bench.wrk(url, SECONDS)
            loaded.append(http_bench.log_rate(log, start)[0])
            b = http_bench.wrk(f"http://127.0.0.1:{nport}/rtd", SECONDS)
            ratios.append(a / b if b else 0)
            print(f"  turn {turn + 1}: torvane {a:9.0f} req/s   nginx {b:9.0f} req/s   ratio {a / b:.3f}")
        mean_loaded = sum(loaded) / len(loaded)
        print(f"  ratio min {min(ratios):.3f} mean {sum(ratios) / len(ratios):.3f}   target >= 1.0")
        print(f"  polling idle {idle_rate:.3f} exch/s ({n_idle}), under wrk {mean_loaded:.3f} exch/s"
              f"   ratio {mean_loaded / idle_rate:.3f}   target >= 0.99")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


def main():
    print(f"load average before: {os.getloadavg()[0]:.2f}")
    run(boilers=1, keys=85, fill_seconds=12)
    run(boilers=13, keys=2000, fill_seconds=60)
    print(f"load average after: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
