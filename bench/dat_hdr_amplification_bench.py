#!/usr/bin/python3
"""Time and peak memory of `torvane --start-hdr` on small workbooks whose rows
all refer to one shared string of 1 MiB.

    dat_hdr_amplification_bench.py [TORVANE]

Cases:
  all-cells  about 30 KB: 2000 rows whose B, C, F and G all refer to the string
  name-only  the same with only G referring to it (B, C, F valid)
  dense      as many such rows as the reader's tag limit lets through (about
             95,000), without cell references, so the file stays small

Each case prints the file size, the wall time, the peak resident memory of
the process and the bytes written; the script fails when a case takes 5 s or
more, or 200 MB or more. The workbooks are made by a separate process: the
kernel counts the launcher's memory at the time of the start into the peak of
the process started, so the launcher is kept small (its own peak is printed;
a case's peak is never below it).
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

TIME_LIMIT_S = 5.0
MEMORY_LIMIT_MB = 200.0
MIB = 1 << 20


def run(torvane, book, outdir):
    out_path = os.path.join(outdir, "out.txt")
    err_path = os.path.join(outdir, "err.txt")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.monotonic()
        proc = subprocess.Popen([torvane, "--start-hdr=" + book], stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.monotonic() - start
    return (os.waitstatus_to_exitcode(status), elapsed, usage.ru_maxrss / 1024.0,
            os.path.getsize(out_path), os.path.getsize(err_path))


CASES = [
    ("all-cells", dict(rows=2000, size=MIB)),
    ("name-only", dict(rows=2000, size=MIB, columns="G")),
    ("dense", dict(rows=95000, size=MIB, dense=True)),
]


def make(outdir):
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "data"))
    import make_workbooks
    for name, args in CASES:
        make_workbooks.shared(os.path.join(outdir, name + ".xlsx"), **args)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--make":
        make(sys.argv[2])
        return 0
    torvane = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "torvane")
    failed = False
    print("%-10s %8s %7s %9s %9s %10s %10s" %
          ("case", "rows", "file", "time", "peak", "stdout", "stderr"))
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.abspath(__file__), "--make", tmp], check=True)
        for name, args in CASES:
            book = os.path.join(tmp, name + ".xlsx")
            status, elapsed, peak_mb, out_bytes, err_bytes = run(torvane, book, tmp)
            over = status != 0 or elapsed >= TIME_LIMIT_S or peak_mb >= MEMORY_LIMIT_MB
            failed = failed or over
            print("%-10s %8d %6.1fK %8.2fs %7.1fMB %10d %10d%s" %
                  (name, args["rows"], os.path.getsize(book) / 1024.0, elapsed, peak_mb,
                   out_bytes, err_bytes,
                   "  OVER TARGET (status %d)" % status if over else ""))
    print("target: under %.0f s and %.0f MB per case; launcher's own peak %.1f MB" %
          (TIME_LIMIT_S, MEMORY_LIMIT_MB,
           resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
