"""Pieces shared by the scripts that run the whole service against the
simulator (soak, benchmarks, checks): free ports, the demo configuration,
port names that never reach the machine's own serial ports, and the socat
pty pair that stands in for the RS-485 line."""
import os
import re
import shutil
import signal
import socket
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(cond, timeout, step=0.2):
    """Polls `cond` until it holds (True) or `timeout` seconds pass (False);
    an exception in `cond` counts as not yet."""
    end = time.monotonic() + timeout
    while True:
        try:
            if cond():
                return True
        except Exception:
            pass
        if time.monotonic() > end:
            return False
        time.sleep(step)


def demo_folder(work):
    """Copies the demo's INI files into `work`; returns an environment whose
    COM1..COM9 name devices that do not exist."""
    for f in ("torvane.ini", "formular.ini"):
        shutil.copy(os.path.join(ROOT, "demo", f), work)
    env = dict(os.environ)
    for n in range(1, 10):
        env[f"TORVANE_COM{n}"] = os.path.join(work, f"no-port-{n}")
    return env


def start_line(work, **popen):
    """A socat pty pair linked as <work>/board and <work>/master; returns
    (process, board path, master path) once the links exist."""
    board, master = os.path.join(work, "board"), os.path.join(work, "master")
    for f in (board, master):
        if os.path.lexists(f):
            os.remove(f)
    p = subprocess.Popen(["socat", f"pty,raw,echo=0,link={board}", f"pty,raw,echo=0,link={master}"], **popen)
    wait_for(lambda: os.path.exists(master), 5, 0.05)
    return p, board, master


def start_plant(work, bin, procs, redis=None, http=None, prepare=None):
    """The demo's plant in `work`: its INI files, a pty line, the simulator on
    the board's end and a master polling the other end, with Redis at `redis`
    (default: a free port nobody listens on) and HTTP on 127.0.0.1:`http`
    (default: a free port). Each process is appended to `procs` as it starts
    (for stop_all); returns the master's process and its HTTP port.
    `prepare(work)`, when given, may change the INI files before the start."""
    env = demo_folder(work)
    if prepare:
        prepare(work)
    line, board, master = start_line(work)
    procs.append(line)
    procs.append(subprocess.Popen([bin, "--start-kzb=COM2:1"], env=dict(env, TORVANE_COM2=board),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    http = free_port() if http is None else http
    redis = redis or f"127.0.0.1:{free_port()}"
    m = subprocess.Popen([bin, f"--redis={redis}", f"--httpd=127.0.0.1:{http}/gl"],
                         env=dict(env, TORVANE_COM3=master), cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(m)
    return m, http


def stop_all(procs):
    """SIGTERM to each process (last started first), SIGKILL after 5 s."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    for p in reversed(procs):
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


# One exchange entry of the communication log on COM3: its time stamp, then
# (after a set-frequency prefix) port:request=reply.
EXCHANGE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3}) (?:.*\.\.\.)?COM3:[0-9a-f]+=[0-9a-f]*$", re.M)


def exchange_rate(txlog_text):
    """Exchanges per second between the first and the last exchange entry of
    a piece of tx.log, and the number of entries."""
    def seconds(stamp):
        h, m, s, ms = (int(x) for x in stamp)
        return h * 3600 + m * 60 + s + ms / 1000
    stamps = EXCHANGE.findall(txlog_text)
    span = seconds(stamps[-1]) - seconds(stamps[0]) if len(stamps) > 1 else 0
    return ((len(stamps) - 1) / span if span > 0 else 0.0), len(stamps)


def cpu_seconds(pid):
    """CPU seconds (user + system) the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    """Resident memory of the process in KiB (0 when /proc does not say)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
