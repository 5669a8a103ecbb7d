#!/usr/bin/env python3
"""A month of clock in half an hour: the whole plant of the demo (simulator on
a socat pty pair, redis-server, mosquitto, master) with the master's time of
day running `rate` times as fast under libfaketime, from the 30th of December
22:00 across midnight, the month's end and the year's end, with commands,
reloads, restarts and a clock set back 10 minutes on a schedule.

    scripts/soak_month.py [--minutes 30] [--rate 1440] [--bin build/torvane]

Only the time of day is faked (FAKETIME_DONT_FAKE_MONOTONIC=1): the bus's
reply windows, the tickers (the minute snapshot, the energy saver) and the
energy integration run on the monotonic clock, so they keep real time and a
faked day holds only rate/1440 real minutes of them. libfaketime also
shortens sleeps (nanosleep, poll) by the rate, so tasks that count time in
sleeps of the wall clock (retention's daily pass) follow the faked day.

The schedule, in parts of the run: a drive command every 1/40, a reload
(SIGHUP) every 1/12, an orderly restart (SIGTERM, start) at 1/2, and at 4/5 a
restart whose clock is 10 minutes behind where it stopped. Each restart's
clock continues the faked time line (FAKETIME="@<time> x<rate>").

Checked at the end, with the master still running, then after its stop:
  shift sheets  /gl/report of every day of the run answers, one sheet a day
  trend/events  /gl/history and /gl/events answer over midnight, the month's
                end and the year's end; the events route holds every command
                of both months
  events        one file per month (events-2026-12.csv, events-2027-01.csv),
                each line in its own month; every accepted command once
  pl.csv        every accepted command once, in order
  snapshots     no time stamp twice; times rise but at the set-back restart;
                about one line per (real) minute of each run
  energy        the totals of each boiler's file never fall; each start loads
                the total the last stop wrote; the sum of the steps the
                console logged (KJ) equals the last total within rounding
  retention     no rolled communication log older than keepTxLogDays (+1)
Prints a figures line and exits 0 when every check passed.
"""
import argparse
import datetime as dt
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from plant import ROOT, demo_folder, free_port, start_line, wait_for

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
START = dt.datetime(2026, 12, 30, 22, 0, 0, tzinfo=dt.timezone.utc)
KEEP_TX_DAYS = 2
STEP_BACK = dt.timedelta(minutes=10)


class Month:
    def __init__(self, binary, minutes, rate, keep):
        self.bin = binary
        self.real = minutes * 60.0
        self.rate = rate
        self.keep = keep
        self.work = tempfile.mkdtemp(prefix="torvane-month-")
        self.env = demo_folder(self.work)
        ini = os.path.join(self.work, "torvane.ini")
        with open(ini, encoding="utf-8") as f:
            text = f.read()
        with open(ini, "w", encoding="utf-8") as f:
            f.write(text.replace("[common]\n", f"[common]\nkeepTxLogDays = {KEEP_TX_DAYS}\n"
                                               f"keepErrLogDays = {KEEP_TX_DAYS}\n", 1))
        self.redis_port = free_port()
        self.mqtt_port = free_port()
        self.http_port = free_port()
        with open(os.path.join(self.work, "torvane.ini"), "a") as f:
            f.write(f"\n[mqtt]\nurl = mqtt://127.0.0.1:{self.mqtt_port}\nsite = month\n")
        self.base = f"http://127.0.0.1:{self.http_port}/gl"
        self.procs = {}
        self.failures = []
        self.t0 = None          # real (monotonic) start of the time line
        self.behind = dt.timedelta(0)  # set back so far
        self.runs = []          # (real start, real end, faked start) of each master run
        self.commands = []      # (value, faked time) accepted
        self.reloads = 0
        self.bus_notes = 0      # accepted commands whose write met a bus error
        self.last_day = None

    # --- time line ---
    def faked(self, real=None):
        real = time.monotonic() if real is None else real
        return START + dt.timedelta(seconds=(real - self.t0) * self.rate) - self.behind

    # --- processes ---
    def start(self, name, args, env=None, out=None):
        log = open(os.path.join(self.work, out or (name + ".out")), "ab")
        self.procs[name] = subprocess.Popen(args, env=env or self.env, cwd=self.work, stdout=log,
                                            stderr=subprocess.STDOUT)
        return self.procs[name]

    def stop(self, name, sig=signal.SIGTERM, wait=15):
        p = self.procs.pop(name, None)
        if p is None or p.poll() is not None:
            return 0.0
        t = time.monotonic()
        p.send_signal(sig)
        try:
            p.wait(wait)
        except subprocess.TimeoutExpired:
            self.fail(f"{name} did not stop within {wait} s of SIGTERM")
            p.kill()
            p.wait()
        return time.monotonic() - t

    def start_plant(self):
        self.procs["socat"] = start_line(self.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)[0]
        self.start("sim", [self.bin, "--start-kzb=COM2:1"], env=dict(self.env, TORVANE_COM2=os.path.join(self.work, "board")))
        self.start("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", self.work])
        conf = os.path.join(self.work, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.mqtt_port} 127.0.0.1\nallow_anonymous true\npersistence false\n")
        self.start("mosquitto", [shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", conf])

    def start_master(self):
        env = dict(self.env, TORVANE_COM3=os.path.join(self.work, "master"), TZ="UTC", LD_PRELOAD=FAKETIME_LIB,
                   FAKETIME_DONT_FAKE_MONOTONIC="1",
                   FAKETIME="@" + self.faked().strftime("%Y-%m-%d %H:%M:%S") + f" x{self.rate}")
        real = time.monotonic()
        self.start("master", [self.bin, f"--redis=127.0.0.1:{self.redis_port}",
                              f"--httpd=127.0.0.1:{self.http_port}/gl"], env=env, out="master.out")
        self.runs.append([real, None, self.faked(real)])
        if not wait_for(lambda: self.http("/health/") == "ok", 20):
            raise RuntimeError("master did not start:\n" + self.tail("master.out"))

    def stop_master(self):
        took = self.stop("master")
        self.runs[-1][1] = time.monotonic()
        return took

    # --- probes ---
    def http(self, path, timeout=5):
        with urllib.request.urlopen(self.base + path, timeout=timeout) as r:
            return r.read().decode()

    def tail(self, name, n=3000):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()[-n:]
        except OSError:
            return ""

    def fail(self, why):
        self.failures.append(why)
        print(f"FAIL {why}", flush=True)

    # --- the schedule ---
    def command(self, n):
        v = 2000 + 10 * (n % 200)
        try:
            reply = self.http(f"/bpq?gl=l1&sb=xhb2&dz=chg&sdpln={v}")
        except Exception as e:  # noqa: BLE001
            self.fail(f"command {v}: {e}")
            return
        # The reply's first line is the command's; the lines after it name
        # exchanges of its write that the bus did not answer in time.
        first, _, rest = reply.strip().partition("\n")
        if first == f"sdpl {v}":
            self.commands.append((v, self.faked()))
            self.bus_notes += bool(rest)
        else:
            self.fail(f"command {v}: {reply.strip()}")

    def run(self):
        self.start_plant()
        self.t0 = time.monotonic()
        self.start_master()
        end = self.t0 + self.real
        every = {"command": self.real / 40, "reload": self.real / 12}
        due = {k: self.t0 + v for k, v in every.items()}
        restarts = [self.t0 + self.real / 2, self.t0 + 0.8 * self.real]
        n = 0
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= due["command"]:
                self.command(n)
                n += 1
                due["command"] += every["command"]
            if now >= due["reload"]:
                self.procs["master"].send_signal(signal.SIGHUP)
                self.reloads += 1
                due["reload"] += every["reload"]
            if restarts and now >= restarts[0]:
                restarts.pop(0)
                took = self.stop_master()
                print(f"[{self.faked():%Y-%m-%d %H:%M}] stopped in {took:.2f} s", flush=True)
                if not restarts:
                    self.behind += STEP_BACK  # the clock set back while it was down
                self.start_master()
                print(f"[{self.faked():%Y-%m-%d %H:%M}] started", flush=True)
            if self.procs["master"].poll() is not None:
                self.fail("the master ended by itself:\n" + self.tail("master.out"))
                return
            time.sleep(0.2)
        self.last_day = self.faked().date()
        self.check_routes()
        took = self.stop_master()
        print(f"[{self.faked():%Y-%m-%d %H:%M}] stopped in {took:.2f} s", flush=True)
        for name in list(self.procs):
            self.stop(name)
        self.check_files()

    # --- checks ---
    def check_routes(self):
        day = START.date()
        sheets = 0
        while day <= self.last_day:
            try:
                r = json.loads(self.http(f"/report?date={day.isoformat()}", timeout=20))
                if not isinstance(r, dict):
                    raise ValueError("not an object")
                sheets += 1
            except Exception as e:  # noqa: BLE001
                self.fail(f"shift sheet of {day}: {e}")
            day += dt.timedelta(days=1)
        self.sheets = sheets
        for name, at in (("midnight", dt.datetime(2026, 12, 31, 0, 0)), ("year end", dt.datetime(2027, 1, 1, 0, 0))):
            at = at.replace(tzinfo=dt.timezone.utc)
            if at > self.faked():
                continue
            q = f"from={int((at - dt.timedelta(hours=12)).timestamp())}&to={int((at + dt.timedelta(hours=12)).timestamp())}"
            try:
                h = json.loads(self.http(f"/history?key=l1_lt_wd&{q}", timeout=20))
                if "series" not in h:
                    raise ValueError(str(h)[:200])
                json.loads(self.http(f"/events?{q}", timeout=20))
            except Exception as e:  # noqa: BLE001
                self.fail(f"trend/events over {name}: {e}")
        # Every command of the run, both months, through the events route.
        q = f"from={int(START.timestamp())}&to={int(self.faked().timestamp()) + 3600}"
        try:
            got = [e for e in json.loads(self.http(f"/events?{q}", timeout=30))
                   if e.get("event") == "cmd" and e.get("action") == "sdpl"]
            if [int(e["value"]) for e in got] != [v for v, _ in self.commands]:
                self.fail(f"/events holds {len(got)} commands, {len(self.commands)} were accepted")
        except Exception as e:  # noqa: BLE001
            self.fail(f"events route: {e}")

    def check_files(self):
        data = os.path.join(self.work, "data")
        out = self.tail("master.out", 10**9)
        # Events: one file a month, each line in its month, each command once.
        months = sorted(f for f in os.listdir(data) if re.fullmatch(r"events-\d{4}-\d\d\.csv", f))
        want = sorted({f"events-{t:%Y-%m}.csv" for _, t in self.commands} | {f"events-{START:%Y-%m}.csv"})
        if not set(want) <= set(months):
            self.fail(f"event files {months}, expected {want}")
        cmds = []
        for m in months:
            with open(os.path.join(data, m), encoding="utf-8") as f:
                for line in f:
                    if not line.endswith("\n") or not line[:4].isdigit():
                        continue
                    if line[:7] != m[7:14]:
                        self.fail(f"{m}: a line of another month: {line.strip()}")
                    p = line.rstrip("\n").split(",")
                    if len(p) >= 7 and p[1] == "cmd" and p[4] == "sdpl":
                        cmds.append(int(p[5]))
        if cmds != [v for v, _ in self.commands]:
            self.fail(f"event files hold {len(cmds)} commands, {len(self.commands)} were accepted")
        # pl.csv: each accepted command once, in order.
        with open(os.path.join(data, "pl.csv"), encoding="utf-8") as f:
            pl = [int(p[4]) for p in (l.split(",") for l in f if l.endswith("\n"))
                  if len(p) >= 5 and p[2] == "xhb2" and p[3] == "sdpl"]
        if pl != [v for v, _ in self.commands]:
            self.fail(f"pl.csv holds {len(pl)} commands, {len(self.commands)} were accepted")
        # Snapshots.
        stamps = []
        path = os.path.join(data, "gl12-ls.dat")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                for line in f:
                    if line.endswith("\n"):
                        stamps.append(dt.datetime.fromisoformat(line.split(" ", 1)[0]))
        if len(set(stamps)) != len(stamps):
            self.fail("a snapshot time stamp twice")
        backs = [(a, b) for a, b in zip(stamps, stamps[1:]) if b <= a]
        if len(backs) > 1 or any(a - b > STEP_BACK for a, b in backs):
            self.fail(f"snapshot times go back: {backs}")
        expected = sum(int((e - s) // 60) for s, e, _ in self.runs)
        if abs(len(stamps) - expected) > len(self.runs):
            self.fail(f"{len(stamps)} snapshot lines, about {expected} expected (one a real minute)")
        self.snapshots = len(stamps)
        # Energy.
        self.energy = {}
        for code in ("l1", "l2"):
            totals = []
            with open(os.path.join(data, f"{code}-zscnl.csv")) as f:
                for line in f:
                    if line.endswith("\n") and "," in line:
                        totals.append(int(line.rstrip().split(",")[1]))
            if any(b < a for a, b in zip(totals, totals[1:])):
                self.fail(f"{code}: the total fell in the file")
            steps = [(float(kj), float(new)) for kj, new in
                     re.findall(rf"GL:{code} Ll:-?\d+ Wd:\S+ KW:-?\d+ KJ:(-?\d+) -?\d+->(-?\d+)", out)]
            # Each start loads the total the last stop left: the console's
            # last total before it, as the file kept it (whole kJ). The
            # loader's notes ("Init.Zscnl: <time> <total> -> <total>", no line
            # end between them) name no boiler, and the boilers start side by
            # side: a chain of notes is this boiler's when it begins with the
            # first record of its file.
            first = totals[0] if totals else None
            with open(os.path.join(data, f"{code}-zscnl.csv")) as f:
                head = f.readline().strip()
            marks = []
            for m in re.finditer(r"(?:Init\.Zscnl: \S+ -?\d+ -> -?\d+)+", out):
                notes = re.findall(r"Init\.Zscnl: (\S+) -?\d+ -> (-?\d+)", m.group(0))
                if first is not None and ",".join(notes[0]) == head:
                    marks.append((m.start(), "load", int(notes[-1][1])))
            marks += [(m.start(), "step", float(m.group(1))) for m in re.finditer(
                rf"GL:{code} Ll:-?\d+ Wd:\S+ KW:-?\d+ KJ:-?\d+ -?\d+->(-?\d+)", out)]
            running, loads = None, 0
            for _, kind, v in sorted(marks):
                if kind == "step":
                    running = v
                    continue
                loads += 1
                if running is not None and v < running - 1:  # whole kJ
                    self.fail(f"{code}: a start loaded {v}, the last stop left {running:.0f}")
            summed = sum(kj for kj, _ in steps)
            last = steps[-1][1] if steps else 0
            # Each step's figures are rounded to the kJ.
            if steps and abs(summed - last) > len(steps):
                self.fail(f"{code}: the logged steps add up to {summed:.0f} kJ, the total is {last:.0f}")
            if totals and steps and abs(totals[-1] - last) > 1:
                self.fail(f"{code}: the file's last total {totals[-1]}, the console's {last:.0f}")
            if loads < len(self.runs) - 1:  # the first start of a fresh folder has no file
                self.fail(f"{code}: {loads} loads of the total for {len(self.runs)} starts")
            self.energy[code] = (totals[-1] if totals else 0, len(steps))
        # Retention: rolled communication logs of the last days only.
        logs = os.path.join(self.work, "logs")
        oldest = self.last_day - dt.timedelta(days=KEEP_TX_DAYS + 1)
        for f in os.listdir(logs):
            m = re.fullmatch(r"tx\.log-(\d{8})(?:\.\d+)?", f)
            if m and dt.datetime.strptime(m.group(1), "%Y%m%d").date() < oldest:
                self.fail(f"retention left {f} (last day {self.last_day})")
        self.txlogs = sorted(f for f in os.listdir(logs) if f.startswith("tx.log-"))

    def report(self, wall):
        faked = self.faked() - START + self.behind
        print(f"ran {wall / 60:.1f} min wall at x{self.rate}: {faked.total_seconds() / 86400:.2f} faked days "
              f"({START:%Y-%m-%d %H:%M} to {self.faked():%Y-%m-%d %H:%M}), {len(self.runs)} starts, "
              f"{len(self.commands)} commands ({self.bus_notes} with a bus error on the write), {self.reloads} reloads, {getattr(self, 'sheets', 0)} shift sheets, "
              f"{getattr(self, 'snapshots', 0)} snapshot lines, energy {getattr(self, 'energy', {})}, "
              f"rolled tx logs kept {getattr(self, 'txlogs', [])}", flush=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--rate", type=int, default=1440)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "torvane"))
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    a = ap.parse_args()
    if not os.path.exists(FAKETIME_LIB):
        sys.exit("libfaketime is missing (scripts/install-deps)")
    m = Month(os.path.abspath(a.bin), a.minutes, a.rate, a.keep)
    t = time.monotonic()
    try:
        m.run()
    finally:
        for name in list(m.procs):
            m.stop(name)
    m.report(time.monotonic() - t)
    if m.failures:
        print(f"{len(m.failures)} check(s) failed; files in {m.work}")
        sys.exit(1)
    if not a.keep:
        shutil.rmtree(m.work, ignore_errors=True)
    print("every check passed")


if __name__ == "__main__":
    main()
