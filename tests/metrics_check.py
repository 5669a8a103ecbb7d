#!/usr/bin/env python3
"""Scrapes /gl/metrics of master mode polling the simulator, parses it with
the strict exposition-format parser of prometheus_client and with Prometheus's
own `promtool check metrics`, and checks that the bus counters move as the bus
works and that the labelled readings have their series.

    tests/metrics_check.py <torvane binary> <source dir>
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from prometheus_client.parser import text_string_to_metric_families

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
sys.path.insert(0, os.path.join(SRC, "scripts"))
from plant import start_plant, stop_all  # noqa: E402


def promtool(text):
    """Prometheus's own checker (Debian's prometheus package): format and naming."""
    tool = shutil.which("promtool") or "/usr/bin/promtool"
    r = subprocess.run([tool, "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    assert r.returncode == 0, "promtool check metrics:\n" + r.stdout.decode() + r.stderr.decode()


def scrape(base, raw=None):
    with urllib.request.urlopen(base + "/gl/metrics", timeout=5) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers["Content-Type"]
        text = r.read().decode()
    if raw is not None:
        raw.append(text)
    samples = {}
    families = {}
    for fam in text_string_to_metric_families(text):
        families[fam.name] = fam.type
        for s in fam.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    # Every family has its HELP and TYPE lines.
    for name in families:
        assert f"# HELP {name}" in text and f"# TYPE {name}" in text, name
    return families, samples


def main():
    work = tempfile.mkdtemp(prefix="torvane-metrics-")
    procs = []
    try:
        _, http = start_plant(work, BIN, procs)
        base = f"http://127.0.0.1:{http}"
        deadline = time.time() + 15
        while True:
            try:
                fams, first = scrape(base)
                if first.get(("torvane_bus_exchanges_total", (("result", "answered"),)), 0) > 0:
                    break
            except OSError:
                pass
            if time.time() > deadline:
                raise SystemExit("metrics: no answered exchange within 15 s")
            time.sleep(0.3)
        time.sleep(2.5)
        texts = []
        fams, second = scrape(base, texts)
        promtool(texts[0])

        expected = {
            "torvane_bus_exchanges": "counter", "torvane_bus_port_scans": "counter", "torvane_bus_port_open": "gauge",
            "torvane_fixed_reads": "counter", "torvane_boiler_consecutive_failures": "gauge",
            "torvane_boiler_seconds_since_answer": "gauge", "torvane_boiler_pending_set_frequencies": "gauge",
            "torvane_redis_connected": "gauge", "torvane_redis_failed_commands": "counter",
            "torvane_redis_reconnects": "counter", "torvane_http_requests": "counter",
            "process_resident_memory_bytes": "gauge", "process_open_fds": "gauge", "process_start_time_seconds": "gauge",
            "torvane_boiler_comm_ok": "gauge", "torvane_reading": "gauge", "torvane_reading_good": "gauge",
            "torvane_reading_age_seconds": "gauge", "torvane_alarm_active": "gauge",
        }
        for name, kind in expected.items():
            assert fams.get(name) == kind, f"{name}: {fams.get(name)} (want {kind})"

        key = ("torvane_bus_exchanges_total", (("result", "answered"),))
        assert second[key] > first[key], (first[key], second[key])
        reads = ("torvane_fixed_reads_total", (("boiler", "l1"), ("result", "answered")))
        assert second[reads] > first[reads], (first[reads], second[reads])
        assert second[("torvane_bus_port_open", (("port", "COM3"),))] == 1
        assert second[("torvane_redis_connected", ())] == 0  # nothing listens on that port
        assert second[("torvane_redis_failed_commands_total", ())] > 0
        assert second[("torvane_boiler_seconds_since_answer", (("boiler", "l1"),))] < 10
        assert second[("torvane_boiler_comm_ok", (("boiler", "l1"),))] == 1
        # Only labelled readings have series: one value, quality and age each.
        values = {dict(k[1])["key"] for k in second if k[0] == "torvane_reading"}
        goods = {dict(k[1])["key"] for k in second if k[0] == "torvane_reading_good"}
        assert "l1_lt_wd" in values and values <= goods, (values, goods)
        assert not any(":" in k or k.startswith("d0") for k in goods), goods
        http_key = ("torvane_http_requests_total", (("code", "2xx"), ("route", "/gl/metrics")))
        assert second[http_key] >= 1, second.get(http_key)
        assert second[("process_resident_memory_bytes", ())] > 1e6
        print("metrics: ok;", int(second[key]), "answered exchanges")
    finally:
        stop_all(procs)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
