#!/usr/bin/env python3
"""HTTPS and logins under load, on loopback, against the simulator plant.

1. GET /gl/rtd over HTTPS (the service's own certificate) with wrk against
   nginx serving the same bytes over HTTPS with the same certificate and
   key, keep-alive, in one run (target: torvane >= 1.0 of nginx);
2. GET /gl/rtd over plain HTTP without accounts, and with an account and
   its session cookie on every request (the session looked up each time),
   twice each, alternately: the best with a session >= 0.95 of the best
   without accounts.

    python3 bench/https_bench.py [path/to/torvane]

BENCH_SECONDS (default 20), BENCH_CONNS (64) and BENCH_THREADS (2) as in
http_bench.py.
"""
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
import http_bench  # noqa: E402
from plant import free_port, stop_all  # noqa: E402

SECONDS = http_bench.SECONDS


def make_certificate(work):
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", os.path.join(work, "site.key"), "-out", os.path.join(work, "site.crt"),
                    "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                   check=True, capture_output=True)
    os.chmod(os.path.join(work, "site.key"), 0o644)  # nginx's workers read it as another user


def start_nginx_tls(work, body):
    """http_bench's nginx, its server block over TLS with the site's pair."""
    ngx, port = http_bench.start_nginx(work, body)
    ngx.terminate()
    ngx.wait()
    conf = os.path.join(work, "nginx.conf")
    with open(conf) as f:
        text = f.read()
    tls_port = free_port()
    text = text.replace(f"listen 127.0.0.1:{port};",
                        f"listen 127.0.0.1:{tls_port} ssl;\n    ssl_certificate {work}/site.crt;\n"
                        f"    ssl_certificate_key {work}/site.key;\n    ssl_protocols TLSv1.2 TLSv1.3;")
    with open(conf, "w") as f:
        f.write(text)
    p = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    time.sleep(1)
    return p, tls_port


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else http_bench.BIN)
    work = tempfile.mkdtemp(prefix="torvane-https-bench-")
    procs = []
    try:
        make_certificate(work)
        tls_port = free_port()
        ini = http_bench.plant_ini(6) + (f"\n[http]\ntls_cert = site.crt\ntls_key = site.key\n"
                                         f"tls_listen = 127.0.0.1:{tls_port}\n")
        hport = http_bench.start_plant(work, ini, procs, binary)
        plain = f"http://127.0.0.1:{hport}/gl/rtd"
        secure = f"https://127.0.0.1:{tls_port}/gl/rtd"
        time.sleep(12)
        ctx = ssl.create_default_context(cafile=os.path.join(work, "site.crt"))
        body = urllib.request.urlopen(secure, timeout=5, context=ctx).read()
        print(f"table: {len(json.loads(body))} keys, {len(body)} bytes of JSON")

        https_rps = http_bench.wrk(secure, SECONDS)
        ngx, nport = start_nginx_tls(work, body)
        procs.append(ngx)
        ngx_rps = http_bench.wrk(f"https://127.0.0.1:{nport}/rtd", SECONDS)

        # Without accounts and with a session, twice each, alternately (the
        # best of each kind), so that a busy moment of the machine does not
        # decide the ratio. The service reads users.ini within a second.
        def user(*args, password=""):
            subprocess.run([binary, "-user", *args], cwd=work, check=True,
                           input=f"{password}\n{password}\n", text=True, capture_output=True)
            time.sleep(2)

        open_runs, session_runs = [], []
        for _ in range(2):
            open_runs.append(http_bench.wrk(plain, SECONDS))
            user("add", "bench", "-role", "viewer", password="bench-pass-1")
            # Logins over plain HTTP are refused while HTTPS is on: log in there.
            req = urllib.request.Request(f"https://127.0.0.1:{tls_port}/gl/login",
                                         data=b"name=bench&password=bench-pass-1")
            cookie = urllib.request.urlopen(req, timeout=5, context=ctx).headers["Set-Cookie"].split(";")[0]
            session_runs.append(http_bench.wrk_with(plain, SECONDS, ["-H", f"Cookie: {cookie}"]))
            user("del", "bench")
        open_rps, session_rps = max(open_runs), max(session_runs)
        print("runs without accounts: " + ", ".join(f"{r:.0f}" for r in open_runs) +
              "; with a session: " + ", ".join(f"{r:.0f}" for r in session_runs))

        print(f"GET /gl/rtd over HTTPS      {https_rps:10.0f} req/s")
        print(f"nginx, same bytes, HTTPS    {ngx_rps:10.0f} req/s")
        print(f"  ratio {https_rps / ngx_rps:.3f}   target >= 1.0")
        print(f"GET /gl/rtd, no accounts    {open_rps:10.0f} req/s")
        print(f"GET /gl/rtd, session cookie {session_rps:10.0f} req/s")
        print(f"  ratio {session_rps / open_rps:.3f}   target >= 0.95")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
