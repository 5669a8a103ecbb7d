#!/usr/bin/python3
"""Modbus TCP face under load: 10 clients (libmodbus, threads of one
process) each reading 100 input registers in a loop, against the master's
face (the demo plant: socat line, simulator, master with [modbus]) and,
side by side in the same run, against a minimal libmodbus server serving
65536 input registers with nothing behind them (bench/modbus_rate_tools.c).

Printed per server: requests/s, p50, p99 and max latency (ms), errors; for
the master also its polling rate meanwhile (bus exchanges per second / 4.0,
the ceiling of the 250 ms write gap). Goals: requests/s at least 0.9 of the
minimal server's, p99 at most 5 ms, polling at least 0.99 of 4/s.

    python3 bench/modbus_rate.py [path/to/torvane]
    BENCH_SECONDS (default 20), BENCH_CLIENTS (10), BENCH_COUNT (100)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from plant import demo_folder, free_port, start_line, stop_all, wait_for  # noqa: E402
from master_rate import measure  # noqa: E402

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "torvane"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "20"))
CLIENTS = int(os.environ.get("BENCH_CLIENTS", "10"))
COUNT = int(os.environ.get("BENCH_COUNT", "100"))
ADDRESS = 1100  # boiler l1's int16 readings (1100..1357)


def build_tools(work):
    exe = os.path.join(work, "modbus_rate_tools")
    cflags = subprocess.run(["pkg-config", "--cflags", "--libs", "libmodbus"], capture_output=True,
                            text=True, check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", exe, os.path.join(ROOT, "bench", "modbus_rate_tools.c"), *cflags,
                    "-lpthread"], check=True)
    return exe


def load(tools, port, seconds):
    out = subprocess.run([tools, "load", str(port), str(ADDRESS), str(COUNT), str(CLIENTS), str(seconds)],
                         capture_output=True, text=True, check=True).stdout
    return dict(kv.split("=") for kv in out.split())


def main():
    work = tempfile.mkdtemp(prefix="torvane-bench-modbus-")
    procs = []
    try:
        tools = build_tools(work)
        # The minimal server first, alone on the machine.
        mport = free_port()
        procs.append(subprocess.Popen([tools, "serve", str(mport)]))
        time.sleep(0.3)
        minimal = load(tools, mport, SECONDS)
        stop_all(procs)
        procs.clear()

        env = demo_folder(work)
        port = free_port()
        with open(os.path.join(work, "torvane.ini"), "a") as f:
            f.write(f"\n[modbus]\nlisten = 127.0.0.1:{port}\nunit = 1\n")
        line, board, master = start_line(work)
        procs.append(line)
        procs.append(subprocess.Popen([BIN, "--start-kzb=COM2:1"], env=dict(env, TORVANE_COM2=board),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        m = subprocess.Popen([BIN, f"--redis=127.0.0.1:{free_port()}", f"--httpd=127.0.0.1:{free_port()}/gl"],
                             env=dict(env, TORVANE_COM3=master), cwd=work,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(m)
        import socket
        if not wait_for(lambda: socket.create_connection(("127.0.0.1", port), 1).close() is None, 20):
            raise SystemExit("the face does not listen")
        # The load runs while measure() watches the polling (it waits 3 s,
        # then counts exchanges for SECONDS).
        loader = subprocess.Popen([tools, "load", str(port), str(ADDRESS), str(COUNT), str(CLIENTS),
                                   str(SECONDS + 3)], stdout=subprocess.PIPE, text=True)
        polling = measure(m, work, SECONDS)
        face = dict(kv.split("=") for kv in loader.communicate()[0].split())

        print(f"{CLIENTS} clients x {COUNT} input registers, {SECONDS:.0f} s each")
        print(f"{'server':<22}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}{'max ms':>9}{'errors':>8}")
        for name, r in (("minimal libmodbus", minimal), ("torvane face", face)):
            print(f"{name:<22}{float(r['rate']):>10.0f}{float(r['p50']):>9.3f}{float(r['p99']):>9.3f}"
                  f"{float(r['max']):>9.2f}{r['errors']:>8}")
        ratio = float(face["rate"]) / float(minimal["rate"])
        print(f"face / minimal: {ratio:.2f} (goal >= 0.90); face p99 {float(face['p99']):.2f} ms (goal <= 5)")
        print(f"polling meanwhile: {polling['rate']:.3f} exchanges/s = {polling['ratio']:.3f} of 4/s (goal >= 0.99); "
              f"master CPU {polling['cpu']:.0f}% of a core, RSS {polling['rss_mb']:.1f} MB")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
