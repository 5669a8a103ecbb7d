#!/usr/bin/env python3
"""Runs the examples of the site pages against a demo plant and compares each
reply with the one the page shows, so that a page cannot promise what the
service does not do.

    tests/doc_examples.py <torvane binary> <page.md>...

An example is a fenced block opened with ```console example. In it a line
beginning with "$ " is a command; the lines after it, up to the next command,
are its reply (standard output and error together). In a reply:
    <time>   an RFC 3339 time          <n>    a number
    <hex>    hexadecimal digits        <...>  anything on the rest of that line
                                              (the three-dot character … too)
    a line "…" alone                   any number of lines, none included

The plant: the simulator on one end of a socat pseudo-terminal pair (boards 1
and 2 of demo/), the master on the other end (COM3) with demo/'s INI files and
an [mqtt] section for site "site7", a private redis-server and mosquitto
broker, and a second pair with its own simulator for -probe (the master never
scans it: COM4 is its probe end). The commands run with bash in the master's
working folder; each is rewritten before it runs, the way a reader would adapt
it to this plant:
    http://127.0.0.1/       -> http://127.0.0.1:<HTTP port>/ (in replies too)
    http://127.0.0.1:8080/  -> the same: the README's `make demo HTTP_PORT=8080`
    redis-cli               -> redis-cli -p <Redis port> --no-raw (as in a terminal)
    mosquitto_* -h 127.0.0.1 -> the same with -p <broker port>
    torvane at the start    -> the binary under test
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
import plant  # noqa: E402

BLOCK = re.compile(r"^```console example\n(.*?)^```", re.M | re.S)
ELLIPSIS = "…"


def examples(path):
    """(line number, command, expected reply lines) of every example."""
    text = open(path, encoding="utf-8").read()
    out = []
    for m in BLOCK.finditer(text):
        first = text.count("\n", 0, m.start(1)) + 1
        cmd = None
        for i, line in enumerate(m.group(1).splitlines()):
            if line.startswith("$ "):
                if cmd:
                    out.append(cmd)
                cmd = (first + i, line[2:], [])
            elif cmd:
                cmd[2].append(line)
            else:
                raise SystemExit(f"{path}:{first + i}: a reply line before any command")
        if cmd:
            out.append(cmd)
    return out


PLACEHOLDERS = {
    "<time>": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)",
    "<n>": r"-?\d+(?:\.\d+)?",
    "<hex>": r"[0-9a-fA-F]*",
    "<...>": r".*",
    ELLIPSIS: r".*",
}
TOKEN = re.compile("|".join(re.escape(k) for k in PLACEHOLDERS))


def line_pattern(line):
    parts, pos = [], 0
    for m in TOKEN.finditer(line):
        parts.append(re.escape(line[pos:m.start()]))
        parts.append(PLACEHOLDERS[m.group(0)])
        pos = m.end()
    parts.append(re.escape(line[pos:]))
    return "".join(parts)


def matches(expected, got):
    """Whether the reply lines `got` fit the written lines `expected`."""
    pattern = []
    for line in expected:
        if line.strip() == ELLIPSIS:
            pattern.append(r"(?:[^\n]*\n)*?")
        else:
            pattern.append(line_pattern(line.rstrip()) + r"[ \t]*\n")
    return re.fullmatch("".join(pattern), "".join(l.rstrip() + "\n" for l in got)) is not None


class Plant:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.procs = []
        self.env = plant.demo_folder(work)
        self.http = plant.free_port()
        self.redis = plant.free_port()
        self.mqtt = plant.free_port()

    def start(self):
        w, env = self.work, self.env
        line, board, master = plant.start_line(w)
        self.procs.append(line)
        probe_dir = os.path.join(w, "probe-line")
        os.mkdir(probe_dir)
        line2, board2, probe_end = plant.start_line(probe_dir)
        self.procs.append(line2)
        env["TORVANE_COM4"] = probe_end
        log = open(os.path.join(w, "plant.out"), "w")
        for port_board in (board, board2):
            self.procs.append(subprocess.Popen([self.binary, "--start-kzb=COM2:1"], cwd=w, stdout=log, stderr=log,
                                               env=dict(env, TORVANE_COM2=port_board)))
        self.procs.append(subprocess.Popen(
            ["redis-server", "--port", str(self.redis), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
             "--dir", w], stdout=log, stderr=log))
        conf = os.path.join(w, "mosquitto.conf")
        with open(conf, "w") as f:
            f.write(f"listener {self.mqtt} 127.0.0.1\nallow_anonymous true\n")
            if os.geteuid() == 0:
                f.write("user root\n")
        self.procs.append(subprocess.Popen(["/usr/sbin/mosquitto", "-c", conf], stdout=log, stderr=log))
        with open(os.path.join(w, "torvane.ini"), "a") as f:
            f.write(f"\n[mqtt]\nurl = mqtt://127.0.0.1:{self.mqtt}\nsite = site7\n")
        if not plant.wait_for(lambda: subprocess.run(["redis-cli", "-p", str(self.redis), "ping"],
                                                     capture_output=True).returncode == 0, 10):
            raise SystemExit("redis-server did not start")
        self.procs.append(subprocess.Popen(
            [self.binary, f"--redis=127.0.0.1:{self.redis}", f"--httpd=127.0.0.1:{self.http}/gl"], cwd=w,
            stdout=log, stderr=log, env=dict(env, TORVANE_COM3=master)))

        def ready():
            body = urllib.request.urlopen(f"http://127.0.0.1:{self.http}/gl/drives", timeout=2).read().decode()
            rtd = urllib.request.urlopen(f"http://127.0.0.1:{self.http}/gl/rtd", timeout=2).read().decode()
            # Both boilers' state blocks read, the drives' limits too.
            return '"l1_yx_ztw"' in rtd and '"l2_yx_ztw"' in rtd and '"l1_xhb1_sxpl"' in rtd and "l2" in body
        if not plant.wait_for(ready, 60, 0.5):
            raise SystemExit("the plant never served both boilers:\n" + open(os.path.join(w, "plant.out")).read())

    def stop(self):
        plant.stop_all(self.procs)

    def rewrite(self, cmd):
        cmd = cmd.replace("http://127.0.0.1/", f"http://127.0.0.1:{self.http}/")
        cmd = cmd.replace("http://127.0.0.1:8080/", f"http://127.0.0.1:{self.http}/")
        # --no-raw: the reply as a terminal shows it ("5000", (integer) 1).
        cmd = re.sub(r"\bredis-cli\b", f"redis-cli -p {self.redis} --no-raw", cmd)
        cmd = re.sub(r"\b(mosquitto_(?:pub|sub|rr)\b[^|;&]*?-h 127\.0\.0\.1)", rf"\1 -p {self.mqtt}", cmd)
        cmd = re.sub(r"(^|[;&|]\s*)torvane\b", rf"\1{self.binary}", cmd)
        return cmd

    def run(self, cmd):
        r = subprocess.run(["bash", "-c", self.rewrite(cmd)], cwd=self.work, env=self.env, capture_output=True,
                           text=True, timeout=60)
        return (r.stdout + r.stderr).splitlines()


def main():
    binary = os.path.abspath(sys.argv[1])
    pages = sys.argv[2:]
    found = [(p, *e) for p in pages for e in examples(p)]
    if not found:
        raise SystemExit("no examples found in " + " ".join(pages))
    failures = 0
    with tempfile.TemporaryDirectory(prefix="torvane-doc-") as work:
        p = Plant(binary, work)
        try:
            p.start()
            for page, line, cmd, expected in found:
                # A drive takes one start or stop a second.
                if re.search(r"dz=(qd|tz)|,(start|stop)\b", cmd):
                    time.sleep(1.1)
                got = p.run(cmd)
                expected = [l.replace("http://127.0.0.1/", f"http://127.0.0.1:{p.http}/")
                            .replace("http://127.0.0.1:8080/", f"http://127.0.0.1:{p.http}/") for l in expected]
                if matches(expected, got):
                    continue
                failures += 1
                print(f"{page}:{line}: the reply differs from the page\n  $ {cmd}\n  written:\n" +
                      "".join(f"    {l}\n" for l in expected) + "  got:\n" + "".join(f"    {l}\n" for l in got))
        finally:
            p.stop()
    print(f"{len(found)} examples, {failures} differ")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
