#!/usr/bin/env python3
"""The console's levels for the journal of systemd: master mode run as a
service whose standard output is the journal's stream (JOURNAL_STREAM names
the stream's device and inode, here the pipe the test reads) heads every line
with "<N>": the per-poll energy lines debug (7), the start banner info (6), a
drive command and an alarm warning (4). Run again without JOURNAL_STREAM, the
same lines come without a level.

    tests/journal_levels.py <torvane binary> <source dir>
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SRC, "scripts"))
from plant import demo_folder, free_port, start_line, wait_for  # noqa: E402


def run(work, journal):
    """The demo plant with the master's output on a pipe; returns its lines
    once a command, the energy lines and the boiler's lost communication
    (the simulator stopped) have been printed."""
    env = demo_folder(work)
    procs = []
    lines = []
    try:
        line, board, master = start_line(work)
        procs.append(line)
        sim = subprocess.Popen([BIN, "--start-kzb=COM2:1"], env=dict(env, TORVANE_COM2=board),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(sim)
        r, w = os.pipe()
        menv = dict(env, TORVANE_COM3=master)
        menv.pop("JOURNAL_STREAM", None)
        if journal:
            st = os.fstat(w)
            menv["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        http = free_port()
        m = subprocess.Popen([BIN, f"--httpd=127.0.0.1:{http}/gl"], env=menv, cwd=work,
                             stdout=w, stderr=w)
        procs.append(m)
        os.close(w)

        def reader():
            with os.fdopen(r, "r", encoding="utf-8", errors="replace") as f:
                for ln in f:
                    lines.append(ln.rstrip("\n"))
        t = threading.Thread(target=reader, daemon=True)
        t.start()
        has = lambda pat: any(re.search(pat, ln) for ln in lines)
        assert wait_for(lambda: has(r"GL:l1 Ll:"), 20), "no energy line:\n" + "\n".join(lines)
        urllib.request.urlopen(f"http://127.0.0.1:{http}/gl/bpq?gl=l1&sb=xhb1&dz=qd", timeout=5).read()
        assert wait_for(lambda: has(r" 命令 "), 10), "no command line:\n" + "\n".join(lines)
        sim.send_signal(signal.SIGTERM)
        sim.wait(5)
        assert wait_for(lambda: has(r" 报警 l1_comm "), 30), "no alarm line:\n" + "\n".join(lines)
        return list(lines)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


def level_of(lines, pattern):
    found = [ln for ln in lines if re.search(pattern, ln)]
    assert found, f"no line {pattern!r}"
    return {ln[:3] for ln in found}


def main():
    with tempfile.TemporaryDirectory(prefix="torvane-journal-") as work:
        lines = run(work, journal=True)
    unlevelled = [ln for ln in lines if not re.match(r"<[3-7]>", ln)]
    assert not unlevelled, "lines without a level:\n" + "\n".join(unlevelled)
    for pattern, level in [(r"^<.>GL:l1 Ll:", "<7>"), (r"^<.>sc_nl--sum", "<7>"), (r"---start torvane", "<6>"),
                           (r"^<.>\S+ 命令 127\.0\.0\.1 l1_xhb1 start", "<4>"), (r" 报警 l1_comm 通讯中断", "<4>")]:
        got = level_of(lines, pattern)
        assert got == {level}, f"{pattern}: {got}, expected {level}"
    # What a warning filter keeps: no energy or progress line.
    warnings = [ln for ln in lines if ln[:3] in ("<3>", "<4>")]
    assert not any("GL:" in ln or "sc_nl--sum" in ln for ln in warnings), warnings
    print(f"journal: {len(lines)} lines, {len(warnings)} at warning or above")

    with tempfile.TemporaryDirectory(prefix="torvane-journal-") as work:
        plain = run(work, journal=False)
    levelled = [ln for ln in plain if re.match(r"<[0-7]>", ln)]
    assert not levelled, "levels without the journal:\n" + "\n".join(levelled)
    print("journal levels: ok")


if __name__ == "__main__":
    main()
