#!/usr/bin/env python3
"""Commands against a polling master, and the cost of a dead board.

The whole service runs on a socat pty pair; this script plays the boards on
the other end (addresses 1, 2 and 3, answering at once), so that it sees each
frame the moment it reaches the line.

1. Command latency: with three live boards polled, BENCH_COMMANDS (default
   100) set-frequency commands over HTTP (/gl/bpq) and as many over Redis
   (PUBLISH gl_ctrl_req), one at a time at random moments; the figure is the
   time from sending the request to its frame arriving on the line, p50, p99
   and max per route. Goal: p99 <= 350 ms.
2. Read rate: fixed reads answered per second to boards 1 and 2 over
   BENCH_SECONDS (default 30, after a warm-up), with board 3 answering and with
   board 3 dead. Goal: the dead case keeps >= 0.95 of the live one.

    python3 bench/bus_commands_bench.py [path/to/torvane]
"""
import os
import random
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from plant import demo_folder, free_port, start_line, stop_all, wait_for  # noqa: E402

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "30"))
COMMANDS = int(os.environ.get("BENCH_COMMANDS", "100"))
WARM_UP = 12.0  # start, port scan and the first limit-register passes


class Boards(threading.Thread):
    """Plays boards on the board end of the line: answers every frame for a
    live address at once and notes when each frame arrived."""

    def __init__(self, path, live):
        super().__init__(daemon=True)
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        self.live = set(live)
        self.frames = []  # (monotonic time, bytes)
        self.lock = threading.Lock()
        self.stop = False

    @staticmethod
    def reply(frame):
        addr, fc = frame[0], frame[1]
        if fc == 0x80:
            return bytes([addr, 0x4F, 0x4B])
        if 0x40 <= fc <= 0x47:
            return bytes([addr, fc] + [0] * 21)
        if fc & 0xF0 == 0x50:
            return bytes([addr, fc, 0x00, 0xF4])
        return bytes([addr, 0x4F, 0x4B])

    def run(self):
        buf = b""
        while not self.stop:
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.fd, 256)
            except OSError:
                time.sleep(0.01)
                continue
            now = time.monotonic()
            buf += data
            while len(buf) >= 2:
                size = 4 if buf[1] == 0x80 else 6
                if len(buf) < size:
                    break
                frame, buf = buf[:size], buf[size:]
                with self.lock:
                    self.frames.append((now, frame))
                if frame[0] in self.live:
                    os.write(self.fd, self.reply(frame))

    def find(self, since, prefix):
        with self.lock:
            for t, f in self.frames:
                if t >= since and f.startswith(prefix):
                    return t
        return None

    def fixed_reads(self, t0, t1, addrs):
        with self.lock:
            return sum(1 for t, f in self.frames
                       if t0 <= t < t1 and f[0] in addrs and 0x40 <= f[1] <= 0x47)


def publish(port, channel, message):
    parts = [b"PUBLISH", channel.encode(), message.encode()]
    cmd = b"*%d\r\n" % len(parts) + b"".join(b"$%d\r\n%s\r\n" % (len(p), p) for p in parts)
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(cmd)
        s.recv(64)


class Plant:
    def __init__(self, live, redis_port):
        self.work = tempfile.mkdtemp(prefix="torvane-bench-")
        self.procs = []
        self.boards = None
        try:
            self.start(live, redis_port)
        except BaseException:
            self.close()
            raise

    def start(self, live, redis_port):
        env = demo_folder(self.work)
        with open(os.path.join(self.work, "torvane.ini")) as f:
            ini = f.read().replace("start-485 = COM1:1,2", "start-485 = COM1:1,2,3")
        with open(os.path.join(self.work, "torvane.ini"), "w") as f:
            f.write(ini)
        with open(os.path.join(self.work, "formular.ini")) as f:
            formular = f.read()
        section = formular[formular.index("[kzb:2]"):].replace("l2_", "l3_").replace("[kzb:2]", "[kzb:3]")
        with open(os.path.join(self.work, "formular.ini"), "a") as f:
            f.write("\n" + section)
        line, board, master = start_line(self.work)
        self.procs.append(line)
        self.boards = Boards(board, live)
        self.boards.start()
        self.http = free_port()
        m_env = dict(env, TORVANE_COM3=master)
        self.procs.append(subprocess.Popen(
            [BIN, f"--redis=127.0.0.1:{redis_port}", f"--httpd=127.0.0.1:{self.http}/gl"],
            env=m_env, cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def close(self):
        if self.boards:
            self.boards.stop = True
        stop_all(self.procs)
        shutil.rmtree(self.work, ignore_errors=True)


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def latencies(redis_port):
    plant = Plant([1, 2, 3], redis_port)
    try:
        wait_for(lambda: plant.boards.fixed_reads(0, 1e18, {1, 2, 3}) > 6, 20, 0.1)
        time.sleep(WARM_UP)
        out = {"http": [], "redis": []}
        missing = 0
        value = 1000
        for i in range(2 * COMMANDS):
            route = "http" if i % 2 == 0 else "redis"
            value += 1
            time.sleep(random.uniform(0.05, 0.6))  # any moment of the polling cycle
            boiler = 1 + i % 3
            frame = bytes([boiler, 0x32, value & 0xFF, value >> 8])
            t0 = time.monotonic()
            if route == "http":
                url = f"http://127.0.0.1:{plant.http}/gl/bpq?gl=l{boiler}&sb=gfj&dz=chg&sdpln={value}"
                urllib.request.urlopen(url, timeout=10).read()
            else:
                publish(redis_port, "gl_ctrl_req", f"l{boiler}_gfj,mbpl,{value}")
            if not wait_for(lambda: plant.boards.find(t0, frame) is not None, 5, 0.01):
                missing += 1
                continue
            out[route].append(plant.boards.find(t0, frame) - t0)
        return out, missing
    finally:
        plant.close()


def read_rate(live, redis_port):
    plant = Plant(live, redis_port)
    try:
        wait_for(lambda: plant.boards.fixed_reads(0, 1e18, {1, 2}) > 6, 20, 0.1)
        time.sleep(WARM_UP)
        t0 = time.monotonic()
        time.sleep(SECONDS)
        t1 = time.monotonic()
        return plant.boards.fixed_reads(t0, t1, {1, 2}) / (t1 - t0)
    finally:
        plant.close()


def main():
    rport = free_port()
    redis = subprocess.Popen(["redis-server", "--port", str(rport), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(0.5)
        lat, missing = latencies(rport)
        live = read_rate([1, 2, 3], rport)
        dead = read_rate([1, 2], rport)
    finally:
        redis.terminate()
        redis.wait()
    print(f"{'route':<6} {'n':>4} {'p50 ms':>7} {'p99 ms':>7} {'max ms':>7}")
    for route, values in lat.items():
        if values:
            print(f"{route:<6} {len(values):4d} {1000 * percentile(values, 50):7.0f} "
                  f"{1000 * percentile(values, 99):7.0f} {1000 * max(values):7.0f}")
    if missing:
        print(f"commands whose frame never came: {missing}")
    print(f"fixed reads/s of boards 1 and 2: board 3 live {live:.3f}, board 3 dead {dead:.3f}, "
          f"ratio {dead / live if live else 0:.3f}")
    print("goals: command p99 <= 350 ms; ratio >= 0.95")


if __name__ == "__main__":
    main()
