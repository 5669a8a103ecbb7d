#!/usr/bin/python3
"""A fleet of boiler rooms on this machine, reporting to one centre over MQTT.

Each site is a simulator on a socat pty pair, a master with its own folder and
[mqtt] section, and its own HTTP port (for its metrics). Most sites publish
straight to the central mosquitto; the last --bridged ones publish to a second
mosquitto, the site broker, bridged to the central one. A consumer (paho,
persistent session) subscribes to torvane/# on the central broker. The central
broker is restarted (SIGTERM, then started again on its saved state) in the
middle of the run.

At the end the simulators stop (no more readings), every site's queue drains,
and the consumer's messages are compared with what each site made
(torvane_mqtt_messages_total): loss = made - received (different messages).
Reported: messages per second at the consumer, end-to-end latency (reading's
time to arrival; the times have whole seconds, so each figure is between the
value shown and 1 s less), loss, duplicates, resident memory per master, and
each site's polling rate (bus exchanges per second / 4.0).

    python3 bench/fleet.py [--sites 30] [--seconds 300] [--bridged 5] [--check] [--bin build/torvane]

With --no-mqtt the same sites run without [mqtt] and only their polling rate
is reported: the machine's own figure to hold the MQTT run against.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from datetime import datetime

import paho.mqtt.client as mqtt

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from plant import demo_folder, free_port, rss_kb, start_line, stop_all, wait_for  # noqa: E402

CEILING = 4.0


class Broker:
    def __init__(self, folder, port, extra=""):
        self.folder, self.port = folder, port
        os.makedirs(folder, exist_ok=True)
        conf = (f"per_listener_settings false\nlistener {port} 127.0.0.1\nallow_anonymous true\n"
                f"persistence true\npersistence_location {folder}/\nautosave_interval 1\n"
                "max_queued_messages 1000000\nmax_inflight_messages 100\n"
                f"log_dest file {folder}/broker.log\n" + extra)
        if os.geteuid() == 0:
            conf = "user root\n" + conf
        self.conf = os.path.join(folder, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        import socket
        def accepts():
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        if not wait_for(accepts, 10, 0.05):
            raise RuntimeError(f"mosquitto on {self.port} did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Consumer:
    """Everything under torvane/# with its arrival time, per site."""

    def __init__(self, port):
        self.lock = threading.Lock()
        self.by_site = {}
        self.latency = []  # (arrival monotonic, seconds)
        self.count = 0
        self.c = mqtt.Client(client_id="fleet-consumer", clean_session=False)
        self.c.on_connect = lambda c, u, f, rc: c.subscribe("torvane/#", qos=1)
        self.c.on_message = self.on_message
        self.c.reconnect_delay_set(1, 2)
        self.c.connect("127.0.0.1", port, 30)
        self.c.loop_start()

    def on_message(self, c, u, m):
        now = time.time()
        parts = m.topic.split("/")
        if len(parts) < 3 or parts[2] == "status" or m.retain:
            return
        site = parts[1]
        key = m.topic + "\0" + m.payload.decode("utf-8", "replace")
        lat = None
        try:
            t = json.loads(m.payload)["time"]
            lat = now - datetime.fromisoformat(t).timestamp()
        except Exception:
            pass
        with self.lock:
            s = self.by_site.setdefault(site, {"keys": set(), "dups": 0, "drives": 0})
            if key in s["keys"]:
                s["dups"] += 1
            else:
                s["keys"].add(key)
                s["drives"] += parts[2] == "drives"
            self.count += 1
            if lat is not None and parts[2] in ("rtd", "drives"):
                self.latency.append((time.monotonic(), lat))

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/gl/metrics", timeout=5) as r:
        text = r.read().decode()
    out = {}
    for m in re.finditer(r"^([a-z_]+)(?:\{[^}]*\})? ([0-9.e+-]+)$", text, re.M):
        out[m.group(1)] = out.get(m.group(1), 0.0) + float(m.group(2))
    return out


class Site:
    def __init__(self, root, n, url, binary):
        self.name = f"s{n}"
        self.work = os.path.join(root, self.name)
        os.makedirs(self.work)
        env = demo_folder(self.work)
        if url:
            with open(os.path.join(self.work, "torvane.ini"), "a") as f:
                f.write(f"\n[mqtt]\nurl = {url}\nsite = {self.name}\nkeepalive = 10\n")
        self.line, board, master = start_line(self.work, stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL)
        self.sim = subprocess.Popen([binary, "--start-kzb=COM2:1"], env=dict(env, TORVANE_COM2=board),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.http = free_port()
        self.out = open(os.path.join(self.work, "master.out"), "w")
        self.master = subprocess.Popen(
            [binary, f"--redis=127.0.0.1:{free_port()}", f"--httpd=127.0.0.1:{self.http}/gl"],
            env=dict(env, TORVANE_COM3=master), cwd=self.work, stdout=self.out,
            stderr=subprocess.STDOUT)

    def metrics(self):
        return metrics(self.http)

    def procs(self):
        return [self.line, self.sim, self.master]


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


def baseline(args):
    root = tempfile.mkdtemp(prefix="torvane-fleet-")
    sites = []
    try:
        for n in range(args.sites):
            sites.append(Site(root, n + 1, "", args.bin))
            time.sleep(0.1)
        wait_for(lambda: all(s.metrics().get("torvane_bus_exchanges_total", 0) > 0 for s in sites), 60, 1)
        time.sleep(5)
        ex0 = {s.name: (time.monotonic(), s.metrics().get("torvane_bus_exchanges_total", 0)) for s in sites}
        time.sleep(args.seconds)
        ex1 = {s.name: (time.monotonic(), s.metrics().get("torvane_bus_exchanges_total", 0)) for s in sites}
        mems = [rss_kb(s.master.pid) / 1024 for s in sites]
    finally:
        for s in sites:
            stop_all(s.procs())
        shutil.rmtree(root, ignore_errors=True)
    rates = [(ex1[k][1] - ex0[k][1]) / (ex1[k][0] - ex0[k][0]) / CEILING for k in ex0]
    print(f"sites {len(sites)} without [mqtt], run {args.seconds:.0f} s")
    print(f"polling rate /4.0: min {min(rates):.3f}, median {statistics.median(rates):.3f}; "
          f"master RSS: median {statistics.median(mems):.1f} MB, max {max(mems):.1f} MB")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sites", type=int, default=int(os.environ.get("FLEET_SITES", "30")))
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("FLEET_SECONDS", "300")))
    ap.add_argument("--bridged", type=int, default=None, help="sites behind the site broker (default a sixth)")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "torvane"))
    ap.add_argument("--check", action="store_true", help="exit 1 when a goal is missed")
    ap.add_argument("--no-mqtt", action="store_true", help="sites without [mqtt]: polling rate only")
    ap.add_argument("--min-poll", type=float, default=0.99,
                    help="the polling goal, exchanges per second / 4.0 (default 0.99)")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)  # each master runs in its own folder
    bridged = args.bridged if args.bridged is not None else max(1, args.sites // 6)

    if args.no_mqtt:
        return baseline(args)
    root = tempfile.mkdtemp(prefix="torvane-fleet-")
    central = Broker(os.path.join(root, "central"), free_port())
    site_broker = None
    sites, procs = [], []
    consumer = None
    try:
        central.start()
        if bridged > 0:
            sb_port = free_port()
            site_broker = Broker(os.path.join(root, "site-broker"), sb_port,
                                 f"connection central\naddress 127.0.0.1:{central.port}\n"
                                 "cleansession false\nrestart_timeout 1 5\n"
                                 "topic torvane/+/rtd/# out 1\ntopic torvane/+/drives/# out 1\n"
                                 "topic torvane/+/events out 1\ntopic torvane/+/status out 1\n"
                                 "topic torvane/+/cmd/result out 1\ntopic torvane/+/cmd in 1\n")
            site_broker.start()
        consumer = Consumer(central.port)
        for n in range(args.sites):
            behind = n >= args.sites - bridged
            url = f"mqtt://127.0.0.1:{site_broker.port if behind else central.port}"
            sites.append(Site(root, n + 1, url, args.bin))
            procs += sites[-1].procs()
            time.sleep(0.1)
        if not wait_for(lambda: all(s.metrics().get("torvane_mqtt_connected") == 1 for s in sites), 90, 1):
            print("not every site connected:", [s.name for s in sites
                                                 if s.metrics().get("torvane_mqtt_connected") != 1])
        time.sleep(5)  # the first scan and reads
        t0 = time.monotonic()
        ex0 = {s.name: (time.monotonic(), s.metrics().get("torvane_bus_exchanges_total", 0)) for s in sites}
        half = t0 + args.seconds / 2
        time.sleep(max(0, half - time.monotonic()))
        restart_at = time.monotonic()
        central.stop()
        time.sleep(2)
        central.start()
        restart_took = time.monotonic() - restart_at
        time.sleep(max(0, t0 + args.seconds - time.monotonic()))
        t1 = time.monotonic()
        ex1 = {s.name: (time.monotonic(), s.metrics().get("torvane_bus_exchanges_total", 0)) for s in sites}
        rss = {s.name: rss_kb(s.master.pid) for s in sites}
        received_in_run = consumer.count

        # No more readings: every queue drains, then what each site made is compared
        # with what arrived.
        for s in sites:
            s.sim.send_signal(signal.SIGTERM)
        drained = wait_for(lambda: all(s.metrics().get("torvane_mqtt_queue_messages") == 0 for s in sites),
                           120, 1)
        time.sleep(5)
        final = {s.name: s.metrics() for s in sites}
    finally:
        for s in sites:
            stop_all(s.procs())
        if consumer:
            consumer.close()
        if site_broker:
            site_broker.stop()
        central.stop()

    rows, losses, dup_total, made_total = [], 0, 0, 0
    for s in sites:
        m = final[s.name]
        got = consumer.by_site.get(s.name, {"keys": set(), "dups": 0, "drives": 0})
        made = int(m.get("torvane_mqtt_messages_total", 0))
        lost = made - len(got["keys"])
        losses += max(0, lost)
        dup_total += got["dups"]
        made_total += made
        rate = (ex1[s.name][1] - ex0[s.name][1]) / (ex1[s.name][0] - ex0[s.name][0]) / CEILING
        rows.append((s.name, "bridge" if sites.index(s) >= len(sites) - bridged else "direct", made,
                     len(got["keys"]), lost, got["dups"], int(m.get("torvane_mqtt_dropped_total", 0)),
                     rate, rss[s.name] / 1024))
    acks = [final[s.name].get("torvane_mqtt_publish_latency_seconds_sum", 0) /
            max(1, final[s.name].get("torvane_mqtt_publish_latency_seconds_count", 0)) for s in sites]
    lat_all = [l for _, l in consumer.latency]
    lat_steady = [l for t, l in consumer.latency if not (restart_at - 1 <= t <= restart_at + 30)]
    print(f"{'site':<5} {'via':<6} {'made':>6} {'got':>6} {'lost':>5} {'dups':>5} {'drop':>5} "
          f"{'poll/4':>7} {'RSS MB':>7}")
    for r in rows:
        print(f"{r[0]:<5} {r[1]:<6} {r[2]:6d} {r[3]:6d} {r[4]:5d} {r[5]:5d} {r[6]:5d} {r[7]:7.3f} {r[8]:7.1f}")
    rates = [r[7] for r in rows]
    mems = [r[8] for r in rows]
    span = t1 - t0
    print(f"\nsites {len(sites)} ({bridged} behind a bridged site broker), run {span:.0f} s, "
          f"central broker restarted at {restart_at - t0:.0f} s (down {restart_took:.1f} s)")
    print(f"messages/s at the consumer: {received_in_run / span:.1f} "
          f"({received_in_run} in the run; {made_total} made in all)")
    print(f"end-to-end latency, steady: p50 {pct(lat_steady, 50):.3f} s, p99 {pct(lat_steady, 99):.3f} s; "
          f"with the restart: p99 {pct(lat_all, 99):.3f} s, max {max(lat_all) if lat_all else 0:.3f} s "
          "(times have whole seconds: the true figure is up to 1 s less)")
    print(f"publish to broker acknowledgement (PUBACK), mean per site: median {statistics.median(acks) * 1000:.1f} ms, "
          f"max {max(acks) * 1000:.1f} ms")
    print(f"loss: {losses} messages (drive states included), duplicates: {dup_total}, "
          f"queues drained: {drained}")
    print(f"polling rate /4.0: min {min(rates):.3f}, median {statistics.median(rates):.3f}; "
          f"master RSS: median {statistics.median(mems):.1f} MB, max {max(mems):.1f} MB")
    shutil.rmtree(root, ignore_errors=True)
    ok = losses == 0 and drained and min(rates) >= args.min_poll and all(r[6] == 0 for r in rows)
    print(f"goals (0 lost, queues drained, no drops, polling >= {args.min_poll}):", "met" if ok else "MISSED")
    if args.check and not ok:
        sys.exit(1)


if __name__ == "__main__":
    main()
