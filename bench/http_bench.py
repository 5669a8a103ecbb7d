#!/usr/bin/env python3
"""HTTP service of master mode under load, on loopback.

Master mode polls the simulator over a socat pty pair, with a real
redis-server, and a configuration whose decoding headers fill the real-time
table with about 150 keys (printed). Then:

1. GET /gl/rtd with wrk against nginx serving the same bytes as a static
   file (target: torvane >= 0.8 of nginx's requests per second);
2. the polling rate (bus exchanges per second in tx.log) while wrk hammers
   /gl/rtd, against the rate without HTTP load (target >= 0.95);
3. 500 idle keep-alive connections plus one client sending a header byte a
   second: p99 of 200 health probes, each on a fresh connection
   (target < 100 ms).

    python3 bench/http_bench.py [path/to/torvane]

BENCH_SECONDS (default 20) is the length of each wrk run and rate window;
BENCH_CONNS (default 64) wrk's connections, BENCH_THREADS (default 2) its
threads.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import json
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from plant import exchange_rate, free_port, stop_all  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane")
SECONDS = int(os.environ.get("BENCH_SECONDS", "20"))
CONNS = int(os.environ.get("BENCH_CONNS", "64"))
THREADS = int(os.environ.get("BENCH_THREADS", "2"))


def plant_ini(items_per_block, addrs=(1, 2)):
    """Boilers of `addrs` (1 and 2), each block header naming `items_per_block` values."""
    lines = ["start-485 = COM1:" + ",".join(str(a) for a in addrs), "", "[common]", "dirData = data/",
             "dirLogs = logs/", ""]
    for addr in addrs:
        lines.append(f"[kzb:{addr}]")
        for blk in range(8):
            if blk in (3, 7):
                lines.append(f"res4{blk} = 15-, l{addr}_yx_ztw:1u, l{addr}_bj_ztw:1u, "
                             f"l{addr}_xhb1_pl:2u, l{addr}_xhb2_pl:2u, l{addr}_gfj_pl:2u")
                continue
            names = ", ".join(f"l{addr}_v{blk}{i:02d}:2U" for i in range(items_per_block))
            lines.append(f"res4{blk} = 1-, {names}")
        lines.append("bpqFc = xhb1:40-30-0148-0150, xhb2:41-31-0149-0151, gfj:42-32-014a-0152")
        lines.append("")
    return "\n".join(lines)


def log_rate(log, start_len):
    with open(log) as f:
        return exchange_rate(f.read()[start_len:])


def log_len(log):
    with open(log) as f:
        return len(f.read())


def wrk(url, seconds):
    return wrk_with(url, seconds, [])


def wrk_with(url, seconds, extra):
    """wrk's requests per second on `url`, with `extra` arguments (headers)."""
    out = subprocess.run(["wrk", f"-t{THREADS}", f"-c{CONNS}", f"-d{seconds}s", "--latency", *extra, url],
                         capture_output=True, text=True, check=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        # Error replies are no measure of serving the table.
        print(f"  wrk: {errors.group(1)} non-2xx replies from {url}")
        return 0.0
    return float(m.group(1)) if m else 0.0


def start_nginx(work, body):
    """nginx as Debian ships it (nginx.conf: a worker per core, sendfile,
    tcp_nopush, keep-alive) serving `body` as the file /rtd with the headers
    torvane sends for /gl/rtd; keep-alive connections are never ended by a
    request count, so wrk never reconnects to it."""
    # nginx's workers run as an unprivileged user: the file must be readable.
    root = os.path.join(work, "nginx-root")
    os.makedirs(root)
    os.chmod(work, 0o755)
    with open(os.path.join(root, "rtd"), "wb") as f:
        f.write(body)
    os.chmod(os.path.join(root, "rtd"), 0o644)
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes auto;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 768; }}
http {{
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  access_log off;
  client_body_temp_path {work}/ngx-body;
  proxy_temp_path {work}/ngx-proxy;
  fastcgi_temp_path {work}/ngx-fcgi;
  uwsgi_temp_path {work}/ngx-uwsgi;
  scgi_temp_path {work}/ngx-scgi;
  default_type application/json;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port};
    root {root};
    add_header Access-Control-Allow-Origin *;
  }}
}}
""")
    p = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    for _ in range(50):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.1)
    return p, port


def probe(port):
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), 2)
    s.sendall(b"GET /gl/health/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    s.close()
    took = time.perf_counter() - t0
    return took, data.endswith(b"ok")


def idle_probe(port):
    idle = []
    for _ in range(500):
        s = socket.create_connection(("127.0.0.1", port), 2)
        s.sendall(b"GET /gl/health/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        idle.append(s)
    for s in idle:  # each answered once, then left idle on keep-alive
        s.settimeout(5)
        got = b""
        while not got.endswith(b"ok"):
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
    stop = threading.Event()

    def slow_client():
        header = b"GET /gl/health/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 200
        while not stop.is_set():
            s = socket.create_connection(("127.0.0.1", port), 2)
            try:
                for byte in header:
                    if stop.is_set():
                        break
                    s.sendall(bytes([byte]))
                    time.sleep(1)
            except OSError:
                pass  # cut off by the request time limit: start again
            s.close()

    t = threading.Thread(target=slow_client, daemon=True)
    t.start()
    time.sleep(1)
    times, failed = [], 0
    for _ in range(200):
        took, ok = probe(port)
        times.append(took * 1000)
        failed += 0 if ok else 1
        time.sleep(0.05)
    stop.set()
    for s in idle:
        s.close()
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99) - 1], times[-1], failed


def start_plant(work, ini_text, procs, binary=None):
    """Starts redis-server, a socat line, the simulator and the master with
    `ini_text` as its torvane.ini in `work`; appends each process to `procs`
    and returns the master's HTTP port."""
    binary = os.path.abspath(binary or BIN)  # the master runs in `work`
    with open(os.path.join(work, "torvane.ini"), "w") as f:
        f.write(ini_text)
    with open(os.path.join(work, "formular.ini"), "w") as f:
        f.write("[formular]\n")
    rport = free_port()
    procs.append(subprocess.Popen(
        ["redis-server", "--port", str(rport), "--bind", "127.0.0.1", "--save", "",
         "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    env = dict(os.environ)
    for n in range(1, 10):
        env[f"TORVANE_COM{n}"] = os.path.join(work, f"no-port-{n}")
    board, master = os.path.join(work, "board"), os.path.join(work, "master")
    procs.append(subprocess.Popen(
        ["socat", f"pty,raw,echo=0,link={board}", f"pty,raw,echo=0,link={master}"]))
    for _ in range(50):
        if os.path.exists(master):
            break
        time.sleep(0.1)
    procs.append(subprocess.Popen([binary, "--start-kzb=COM2:1"], env=dict(env, TORVANE_COM2=board),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    hport = free_port()
    procs.append(subprocess.Popen(
        [binary, f"--redis=127.0.0.1:{rport}", f"--httpd=127.0.0.1:{hport}/gl"],
        env=dict(env, TORVANE_COM3=master), cwd=work,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return hport


def main():
    work = tempfile.mkdtemp(prefix="torvane-http-bench-")
    procs = []
    try:
        hport = start_plant(work, plant_ini(6), procs)  # about 150 keys in all
        url = f"http://127.0.0.1:{hport}/gl/rtd"
        # Every block read at least twice: the table is complete.
        time.sleep(12)
        body = urllib.request.urlopen(url, timeout=5).read()
        keys = len(json.loads(body))
        print(f"table: {keys} keys, {len(body)} bytes of JSON")

        log = os.path.join(work, "logs", "tx.log")
        start = log_len(log)
        time.sleep(SECONDS)
        idle_rate, n_idle = log_rate(log, start)

        start = log_len(log)
        rtd_rps = wrk(url, SECONDS)
        loaded_rate, n_loaded = log_rate(log, start)

        ngx, nport = start_nginx(work, body)
        procs.append(ngx)
        ngx_rps = wrk(f"http://127.0.0.1:{nport}/rtd", SECONDS)

        p50, p99, worst, failed = idle_probe(hport)

        print(f"GET /gl/rtd        {rtd_rps:10.0f} req/s   (wrk -t{THREADS} -c{CONNS} "
              f"-d{SECONDS}s)")
        print(f"nginx static file  {ngx_rps:10.0f} req/s")
        print(f"  ratio {rtd_rps / ngx_rps:.3f}   target >= 0.8")
        print(f"polling idle       {idle_rate:6.3f} exch/s ({n_idle} exchanges)")
        print(f"polling under wrk  {loaded_rate:6.3f} exch/s ({n_loaded} exchanges)")
        print(f"  ratio {loaded_rate / idle_rate:.3f}   target >= 0.95")
        print(f"health probes with 500 idle + 1 slow-header client: p50 {p50:.2f} ms, "
              f"p99 {p99:.2f} ms, max {worst:.2f} ms, failed {failed}/200   target p99 < 100 ms")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
