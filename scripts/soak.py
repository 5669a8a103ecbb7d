#!/usr/bin/env python3
"""Soak test: the whole service of the demo (master, simulator on a socat pty
pair, redis-server, HTTP) under a schedule of faults, with a check after each
and a summary table at the end.

    scripts/soak.py [--minutes N] [--bin build/torvane]

Faults, in rounds until the time is up (each round needs about 100 s):
  kill      master killed with SIGKILL while commands are written; restarted:
            pl.csv replays to the same drive settings, the energy total
            continues, no history file holds a broken line but a torn last one
  line      the line pulled for 20 s: polling resumes within 10 s of its return
  redis     redis-server killed with SIGKILL and started again: mirroring and
            the command subscription resume within 35 s
  http      wrk load plus a hostile client (malformed request lines, oversize
            headers, bad escapes, half-sent requests, dropped connections)
  commands  Redis command messages of random bytes and malformed shapes
  disk      the data folder full (a small tmpfs): polling and HTTP go on, the
            error log names what was lost, writing resumes with space
  logs      the log folder full (a small tmpfs): polling goes on, the console
            says so once per outage
At the end the master's resident memory must be within 1 MB of its level one
minute after its (last) start. Exit status 0 when every check passed.
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

from plant import ROOT, demo_folder, free_port, rss_kb, start_line, wait_for
ANSWERED = re.compile(r"^\d\d:\d\d:\d\d\.\d{3} (?:.*\.\.\.)?COM3:014[0-7][0-9a-f]{8}=01[0-9a-f]{44}$", re.M)


class Soak:
    def __init__(self, binary, minutes, can_mount, sanitized=False):
        self.sanitized = sanitized
        self.bin = binary
        self.minutes = minutes
        self.can_mount = can_mount
        self.work = tempfile.mkdtemp(prefix="torvane-soak-")
        self.results = []  # (fault, ok, recovery seconds or None, lost)
        self.procs = {}
        self.mounts = []
        self.env = demo_folder(self.work)
        self.board = os.path.join(self.work, "board")
        self.line = os.path.join(self.work, "master")
        self.redis_port = free_port()
        self.http_port = free_port()
        self.base = f"http://127.0.0.1:{self.http_port}/gl"
        self.master_start = 0.0
        self.rss_base = None
        self.commands_sent = 0
        self.restarts = 0

    # --- processes ---
    def start(self, name, args, env=None, cwd=None, out=None):
        log = open(os.path.join(self.work, out or (name + ".out")), "ab")
        p = subprocess.Popen(args, env=env or self.env, cwd=cwd or self.work, stdout=log, stderr=subprocess.STDOUT)
        self.procs[name] = p
        return p

    def stop(self, name, sig=signal.SIGTERM):
        p = self.procs.pop(name, None)
        if p is None:
            return
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def plug(self):
        log = open(os.path.join(self.work, "socat.out"), "ab")
        self.procs["socat"] = start_line(self.work, stdout=log, stderr=subprocess.STDOUT)[0]

    def start_redis(self):
        self.start("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
                             "--appendonly", "no", "--dir", self.work])
        wait_for(lambda: self.redis("PING") == "PONG", 5, 0.05)

    def start_master(self):
        env = dict(self.env, TORVANE_COM3=self.line)
        self.start("master", [self.bin, f"--redis=127.0.0.1:{self.redis_port}", f"--httpd=127.0.0.1:{self.http_port}/gl"],
                   env=env, out="master.out")
        self.master_start = time.monotonic()
        self.rss_base = None
        ok = wait_for(lambda: self.http("/health/") == "ok", 10)
        if not ok:
            raise RuntimeError("master did not start:\n" + self.tail("master.out"))

    # --- probes ---
    def redis(self, *args, timeout=2):
        r = subprocess.run(["redis-cli", "-p", str(self.redis_port), "-n", "1", *args], capture_output=True,
                           text=True, timeout=timeout)
        return r.stdout.strip()

    def http(self, path, timeout=3):
        with urllib.request.urlopen(self.base + path, timeout=timeout) as r:
            return r.read().decode()

    def answered(self):
        try:
            with open(os.path.join(self.work, "logs", "tx.log"), errors="replace") as f:
                return len(ANSWERED.findall(f.read()))
        except OSError:
            return 0

    def polling(self, timeout):
        before = self.answered()
        return wait_for(lambda: self.answered() > before, timeout)

    def tail(self, name, n=3000):
        try:
            with open(os.path.join(self.work, name), errors="replace") as f:
                return f.read()[-n:]
        except OSError:
            return ""

    def rss_kb(self):
        return rss_kb(self.procs['master'].pid)

    def drives(self):
        return json.loads(self.http("/drives"))

    def record(self, fault, ok, recovery=None, lost="nothing"):
        self.results.append((fault, ok, recovery, lost))
        mark = "ok  " if ok else "FAIL"
        rec = f"{recovery:.1f} s" if recovery is not None else "-"
        print(f"[{time.strftime('%H:%M:%S')}] {mark} {fault:<9} recovery {rec:<8} lost: {lost}", flush=True)

    def note_rss(self):
        if self.rss_base is None and time.monotonic() - self.master_start >= 60:
            self.rss_base = self.rss_kb()

    def mount_tmpfs(self, path, size):
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], check=True)
        self.mounts.append(path)

    def umount(self, path):
        subprocess.run(["umount", "-l", path], check=False)
        if path in self.mounts:
            self.mounts.remove(path)

    # --- faults ---
    def fault_kill(self):
        """SIGKILL while commands are written; the restart replays them."""
        values = [random.randrange(100, 500) * 10 for _ in range(6)]
        for v in values:
            self.http(f"/bpq?gl=l1&sb=xhb2&dz=chg&sdpln={v}&xxpln={v // 2}")
            self.commands_sent += 1
        want = self.drives()["l1"]["xhb2"]
        # One more burst, killed in its midst.
        pid = self.procs["master"].pid
        burst = subprocess.Popen([sys.executable, "-c", (
            "import urllib.request,sys\n"
            "for v in range(3000,3400,10):\n"
            "  try: urllib.request.urlopen(sys.argv[1]+'/bpq?gl=l1&sb=xhb2&dz=chg&sdpln=%d'%v, timeout=2).read()\n"
            "  except Exception: break\n"), self.base])
        time.sleep(0.3)
        os.kill(pid, signal.SIGKILL)
        burst.wait()
        self.procs.pop("master").wait()
        # What the log says was the last set frequency of xhb2 (a torn last line does not count).
        with open(os.path.join(self.work, "data", "pl.csv")) as f:
            text = f.read()
        whole = text if text.endswith("\n") else text[: text.rfind("\n") + 1]
        last = {"sdpl": want["sdpl"], "xxpl": want["xxpl"]}
        for line in whole.splitlines():
            p = line.split(",")
            if len(p) >= 5 and p[1] == "l1" and p[2] == "xhb2" and p[3] in last:
                last[p[3]] = int(p[4])
        zscnl = self.last_total("l1-zscnl.csv")
        t0 = time.monotonic()
        self.restarts += 1
        self.start_master()
        got = self.drives()["l1"]["xhb2"]
        why = []
        # Read at once: the first limit-register pass replaces xxpl a few seconds later.
        if got["sdpl"] != last["sdpl"] or got["xxpl"] != last["xxpl"]:
            why.append(f"drive {got} after restart, pl.csv says {last}")
        problems = self.broken_lines()
        if problems:
            why.append(f"broken lines: {problems}")
        # The loader's notes for l1 follow its "Init.Zscnl= <path>" line.
        notes = re.findall(r"Init\.Zscnl= \S*l1-zscnl\.csv\n([^\n]*)", self.tail("master.out", 10**7))
        loaded = re.findall(r"-> (\d+)", notes[-1]) if notes else []
        if zscnl is not None and zscnl > 0 and (not loaded or int(loaded[-1]) != zscnl):
            why.append(f"energy total {zscnl} in the file, loaded {loaded[-1:] or 'none'}")
        if not self.polling(10):
            why.append("no polling after the restart")
        self.record("kill", not why, time.monotonic() - t0,
                    f"commands after the last whole pl.csv line (sdpl {got['sdpl']} restored)"
                    + ("; " + "; ".join(why) if why else ""))

    def last_total(self, name):
        try:
            with open(os.path.join(self.work, "data", name)) as f:
                lines = [l for l in f.read().split("\n")[:-1] if "," in l]
        except OSError:
            return None
        totals = [int(l.split(",")[1]) for l in lines if l.split(",")[1].lstrip("-").isdigit()]
        return max(totals) if totals else None

    def broken_lines(self):
        """History lines that do not parse, the last line of each file excepted."""
        bad = []
        data = os.path.join(self.work, "data")
        for name in os.listdir(data):
            path = os.path.join(data, name)
            if not os.path.isfile(path):
                continue
            with open(path, errors="replace") as f:
                lines = f.read().split("\n")
            body = lines[:-2] if lines and lines[-1] != "" else lines[:-1]
            for i, line in enumerate(body):
                if name == "pl.csv":
                    good = re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,l\d+,[^,]+,(start|stop|sdpl,-?\d+|sxpl,-?\d+|xxpl,-?\d+)", line)
                elif name.endswith("-zscnl.csv"):
                    good = re.fullmatch(r"\S+T\S+,-?\d+", line)
                elif name.endswith("-ls.dat"):
                    good = re.fullmatch(r"\S+ \{.*\}", line)
                else:
                    good = True
                if not good:
                    bad.append(f"{name}:{i + 1}")
        return bad

    def fault_line(self):
        self.stop("socat")
        time.sleep(20)
        self.plug()
        t0 = time.monotonic()
        ok = self.polling(10)
        self.record("line", ok, time.monotonic() - t0, "readings of 20 s (the line was down)")

    def fault_redis(self):
        self.stop("redis", signal.SIGKILL)
        time.sleep(2)
        t0 = time.monotonic()
        self.start_redis()
        mirrored = wait_for(lambda: self.redis("EXISTS", "l1_yl") == "1", 35)
        t_mirror = time.monotonic() - t0
        v = random.randrange(200, 400) * 10
        def command_works():
            self.redis("PUBLISH", "gl_ctrl_req", f"l1_gfj,mbpl,{v}")
            return wait_for(lambda: self.drives()["l1"]["gfj"]["sdpl"] == v, 2)
        subscribed = wait_for(command_works, 35, 0.5)
        self.record("redis", mirrored and subscribed, max(t_mirror, time.monotonic() - t0),
                    "mirror writes while the server was away (they expire anyway)")

    def hostile_client(self):
        payloads = [
            b"GARBAGE\r\n\r\n",
            b"GET /gl/health/ HTTP/9.9\r\n\r\n",
            b"GET /gl/rtd HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n",
            b"GET /gl/%zz%%/x HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET /gl/html/..%2f..%2fetc/passwd HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST /gl/bpq HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 1000,
            b"GET /gl/rtd HTTP/1.1\r\nHost: x\r\n",  # half-sent
            b"\x00\xff\xfe" * 100,
        ]
        for p in payloads:
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=2)
            try:
                s.sendall(p)
                s.recv(100)
            except OSError:
                pass
            s.close()
        # Dropped in the middle of a reply.
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.http_port), timeout=2)
            s.sendall(b"GET /gl/rtd HTTP/1.1\r\nHost: x\r\n\r\n")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()

    def fault_http(self):
        wrk = shutil.which("wrk")
        load = None
        if wrk:
            load = subprocess.Popen([wrk, "-t2", "-c32", "-d6s", self.base + "/rtd"], stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
        self.hostile_client()
        polled = self.polling(5)
        out = load.communicate()[0] if load else ""
        t0 = time.monotonic()
        ok = polled and wait_for(lambda: self.http("/health/") == "ok", 5)
        rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
        self.record("http", ok, time.monotonic() - t0,
                    "nothing" + (f" ({rate.group(1)} req/s under wrk)" if rate else ""))

    def fault_commands(self):
        shapes = ["", ",", "l1_xhb1", "l1_xhb1,", ",start", "l1_,start", "_xhb1,stop", "l1_xhb1,mbpl",
                  "l1_xhb1,mbpl,", "l1_xhb1,mbpl,4a", "l1_xhb1,mbpl,99999999999", "l1_xhb1,Start",
                  "l9_xhb1,stop", "l1_sb9,stop", "l1_xhb1,sxpl,-5", "\n\n,\x00", "l1_xhb1\nl1,mbpl,1"]
        for s in shapes:
            subprocess.run(["redis-cli", "-p", str(self.redis_port), "-x", "PUBLISH", "gl_ctrl_req"],
                           input=s.encode(), capture_output=True, timeout=2)
        for _ in range(200):
            junk = bytes(random.randrange(256) for _ in range(random.randrange(1, 64)))
            subprocess.run(["redis-cli", "-p", str(self.redis_port), "-x", "PUBLISH", "gl_ctrl_req"],
                           input=junk, capture_output=True, timeout=2)
        v = random.randrange(200, 400) * 10
        self.redis("PUBLISH", "gl_ctrl_req", f"l1_gfj,mbpl,{v}")
        t0 = time.monotonic()
        ok = wait_for(lambda: self.drives()["l1"]["gfj"]["sdpl"] == v, 5) and self.polling(5)
        self.record("commands", ok, time.monotonic() - t0, "nothing (malformed messages ignored)")

    def fill(self, folder):
        """Fills the tmpfs under `folder`; returns the filler's path."""
        filler = os.path.join(folder, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        block = b"\0" * 4096
        try:
            while os.write(fd, block) > 0:
                pass
        except OSError:
            pass
        os.close(fd)
        return filler

    def errlog(self):
        logs = os.path.join(self.work, "logs")
        return "".join(self.tail(os.path.join("logs", n), 10**6) for n in os.listdir(logs) if n.startswith("torvane.log"))

    def fault_disk(self):
        if not self.can_mount:
            self.record("disk", True, None, "skipped: cannot mount a tmpfs here")
            return
        data = os.path.join(self.work, "data")
        filler = self.fill(data)
        seen = len(self.errlog())
        fresh = lambda: self.errlog()[seen:]
        # Appends still fit into the last page of pl.csv for a while: command
        # until one fails, as the error log tells.
        sent = 0
        # (A minute record of another file may fail first; pl.csv's own line counts.)
        refused = lambda: re.search(r"写文件失败[^\n]*pl\.csv", fresh()) is not None
        while sent < 300 and not refused():
            self.http(f"/bpq?gl=l1&sb=xhb1&dz=chg&sxpln={4000 + sent}")
            sent += 1
        logged = refused()
        going = self.polling(5) and self.http("/health/") == "ok"
        os.remove(filler)
        t0 = time.monotonic()
        self.http("/bpq?gl=l1&sb=xhb1&dz=chg&sxpln=4990")
        resumed = wait_for(lambda: "sxpl,4990" in open(os.path.join(data, "pl.csv")).read(), 5)
        why = [w for w, ok in (("no error-log line", logged), ("polling or HTTP stopped", going),
                               ("no pl.csv line after space returned", resumed)) if not ok]
        self.record("disk", not why, time.monotonic() - t0,
                    f"pl.csv lines of the {sent} commands sent while full, named in the error log"
                    + ("; " + "; ".join(why) if why else ""))

    def fault_logs(self):
        if not self.can_mount:
            self.record("logs", True, None, "skipped: cannot mount a tmpfs here")
            return
        before = len(self.tail("master.out", 10**8))
        filler = self.fill(os.path.join(self.work, "logs"))
        going = self.polling_http(6)
        # tx.log's last page takes entries for a while; then they fail.
        failing = wait_for(lambda: "write log: " in self.tail("master.out", 10**8)[before:], 40)
        time.sleep(2)  # more entries fail; the console must not repeat itself
        os.remove(filler)
        t0 = time.monotonic()
        recovered = wait_for(lambda: "write log: " in self.tail("master.out", 10**8)[before:] and
                             re.search(r"(write|open) log: \S*tx\.log ok", self.tail("master.out", 10**8)[before:]), 10)
        console = self.tail("master.out", 10**8)[before:]
        failures = len(re.findall(r"(?:write|open) log: \S*tx\.log (?!ok)", console))
        self.record("logs", bool(going and failing and recovered and failures == 1), time.monotonic() - t0,
                    f"tx.log entries while the folder was full (console: {failures} failure line(s))")

    def polling_http(self, seconds):
        # With tx.log unwritable, polling shows in the metrics' fixed-read counter.
        def reads():
            m = re.search(r'torvane_fixed_reads_total\{boiler="l1",result="answered"\} (\d+)', self.http("/metrics"))
            return int(m.group(1)) if m else 0
        before = reads()
        return wait_for(lambda: reads() > before, seconds)

    # --- run ---
    def run(self):
        if self.can_mount:
            # Data and logs on small file systems of their own, to be filled up.
            self.mount_tmpfs(os.path.join(self.work, "data"), "16m")
            self.mount_tmpfs(os.path.join(self.work, "logs"), "16m")
        self.plug()
        self.start("sim", [self.bin, "--start-kzb=COM2:1"], env=dict(self.env, TORVANE_COM2=self.board))
        self.start_redis()
        self.start_master()
        if not self.polling(15):
            raise RuntimeError("no polling at start:\n" + self.tail("master.out"))
        deadline = time.monotonic() + self.minutes * 60
        faults = [self.fault_kill, self.fault_line, self.fault_redis, self.fault_http, self.fault_commands,
                  self.fault_disk, self.fault_logs]
        rounds = 0
        while True:
            for fault in faults:
                fault()
                self.note_rss()
            rounds += 1
            if time.monotonic() + 100 > deadline:
                break
        while time.monotonic() < deadline or self.rss_base is None:
            time.sleep(1)
            self.note_rss()
        rss_end = self.rss_kb()
        # A sanitizer build holds freed memory in quarantine: its figure says nothing.
        rss_ok = self.sanitized or abs(rss_end - self.rss_base) <= 1024
        self.record("memory", rss_ok, None,
                    f"RSS {self.rss_base} kB one minute after start, {rss_end} kB at the end"
                    + (" (sanitizer build: not judged)" if self.sanitized else ""))
        return rounds

    def cleanup(self):
        for m in list(self.mounts):
            self.umount(m)
        for name in list(self.procs):
            self.stop(name)
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=float(os.environ.get("SOAK_MINUTES", "10")))
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "torvane"))
    ap.add_argument("--sanitized", action="store_true", help="a sanitizer build: memory is not judged")
    args = ap.parse_args()
    can_mount = os.geteuid() == 0 and subprocess.run(
        ["sh", "-c", "d=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs $d && umount $d && rmdir $d"],
        capture_output=True).returncode == 0
    soak = Soak(os.path.abspath(args.bin), args.minutes, can_mount, args.sanitized)
    print(f"soak: {args.minutes:g} min, {args.bin}, work folder {soak.work}", flush=True)
    t0 = time.monotonic()
    try:
        rounds = soak.run()
    except Exception as e:  # a setup failure fails the run
        soak.record("setup", False, None, str(e))
        rounds = 0
    finally:
        failed_logs = soak.tail("master.out", 4000) if not all(r[1] for r in soak.results) else ""
        soak.cleanup()
    print(f"\nsummary after {(time.monotonic() - t0) / 60:.1f} min, {rounds} round(s):")
    print(f"{'fault':<10} {'result':<7} {'recovery':<10} lost")
    for fault, ok, rec, lost in soak.results:
        print(f"{fault:<10} {'ok' if ok else 'FAIL':<7} {(f'{rec:.1f} s' if rec is not None else '-'):<10} {lost}")
    if failed_logs:
        print("\nmaster console (tail):\n" + failed_logs)
    sys.exit(0 if soak.results and all(r[1] for r in soak.results) else 1)


if __name__ == "__main__":
    main()
