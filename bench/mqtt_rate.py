#!/usr/bin/python3
"""Polling rate of master mode with [mqtt] set, the broker up (a real
mosquitto), down (nothing listens on its port) and stalled (a listener that
accepts and never answers), beside the same run without [mqtt].

For each case the demo's configuration runs for BENCH_SECONDS (default 45)
on a socat pty pair; the figure is bus exchanges per second (entries of the
communication log) divided by 4.0, the ceiling the 250 ms write gap sets.
Also printed: the master's resident memory at the end, its CPU share of one
core, and how many messages waited in its MQTT queue at the end.

    python3 bench/mqtt_rate.py [path/to/torvane]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from plant import demo_folder, free_port, start_line, stop_all, wait_for  # noqa: E402
from master_rate import StalledListener, measure  # noqa: E402

# Absolute: each master runs in a folder of its own.
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "45"))
CEILING = 4.0


def queued(http):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{http}/gl/metrics", timeout=5) as r:
            m = re.search(r"^torvane_mqtt_queue_messages ([0-9.]+)$", r.read().decode(), re.M)
            return int(float(m.group(1))) if m else "-"
    except OSError:
        return "?"


def run_case(name, url):
    work = tempfile.mkdtemp(prefix="torvane-bench-")
    procs = []
    try:
        env = demo_folder(work)
        if url:
            with open(os.path.join(work, "torvane.ini"), "a") as f:
                f.write(f"\n[mqtt]\nurl = {url}\nsite = bench\n")
        line, board, master = start_line(work)
        procs.append(line)
        procs.append(subprocess.Popen([BIN, "--start-kzb=COM2:1"], env=dict(env, TORVANE_COM2=board),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        http = free_port()
        m = subprocess.Popen([BIN, f"--redis=127.0.0.1:{free_port()}", f"--httpd=127.0.0.1:{http}/gl"],
                             env=dict(env, TORVANE_COM3=master), cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(m)
        return dict(measure(m, work, SECONDS), case=name, queued=queued(http) if url else "-")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


def main():
    port = free_port()
    folder = tempfile.mkdtemp(prefix="torvane-broker-")
    conf = os.path.join(folder, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(("user root\n" if os.geteuid() == 0 else "") +
                f"listener {port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
    broker = subprocess.Popen(["mosquitto", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stalled = StalledListener()
    try:
        time.sleep(0.5)
        results = [
            run_case("no [mqtt]", ""),
            run_case("broker up", f"mqtt://127.0.0.1:{port}"),
            run_case("broker down", f"mqtt://127.0.0.1:{free_port()}"),
            run_case("broker stalled", f"mqtt://127.0.0.1:{stalled.port}"),
        ]
    finally:
        broker.terminate()
        broker.wait()
        stalled.close()
        shutil.rmtree(folder, ignore_errors=True)
    base = results[0]["rate"] or 1
    print(f"{'case':<15} {'exch/s':>7} {'/4.0':>6} {'vs none':>8} {'RSS MB':>7} {'CPU %':>6} {'queued':>7}")
    for r in results:
        print(f"{r['case']:<15} {r['rate']:7.3f} {r['ratio']:6.3f} {r['rate'] / base:8.3f} "
              f"{r['rss_mb']:7.1f} {r['cpu']:6.2f} {r['queued']:>7}")
    print("target: every case >= 0.99 of the run without [mqtt]")


if __name__ == "__main__":
    main()
