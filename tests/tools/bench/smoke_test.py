#!/usr/bin/env python3
"""zelbench runs a one-second line-rate window, a short latency series and the start-up
figure, exits 0 and writes JSON with every figure the report reads."""
import json
import subprocess
import sys

program, out = sys.argv[1], sys.argv[2]
run = subprocess.run([program, "--seconds", "1", "--only", "linerate,latency,startup",
                      "--bursts", "200", "--no-priority", "--json", out],
                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
if run.returncode != 0:
    sys.exit(f"zelbench exited with {run.returncode}:\n{run.stdout}")
with open(out) as f:
    d = json.load(f)

failures = []
def need(cond, what):
    if not cond:
        failures.append(what)

need(d.get("completed") is True, "run not completed")
lr = d.get("linerate", {})
need(len(lr.get("ports", [])) == 8, "eight ports in the line-rate figures")
for key in ("how", "min_tx_share", "min_rx_share", "overruns", "lost_or_changed", "cpu_per_wall",
            "interrupts_per_s", "passes_per_s", "bus_reads_per_rx_byte", "bus_writes_per_tx_byte"):
    need(key in lr, f"linerate.{key}")
for p in lr.get("ports", []):
    need(all(k in p for k in ("tx_share", "rx_share", "overruns", "lost", "changed")), f"port {p}")
    # Bytes did flow on every port, in both directions.
    need(p.get("tx_share", 0) > 0 and p.get("rx_share", 0) > 0, f"traffic on {p.get('port')}")
lat = d.get("latency", {})
need(lat.get("bursts") == 200 and lat.get("failures") == 0, "200 bursts read back unchanged")
need(lat.get("median_ms") is not None and lat["median_ms"] > 0, "a latency median")
need(d.get("startup", {}).get("median_ms", 0) > 0, "a start-up time")
if failures:
    sys.exit("missing or wrong: " + "; ".join(failures))
print("ok")
