#!/usr/bin/env python3
"""Turns the benchmark outputs into one table and one JSON file.

Inputs: zelbench's JSON (--e2e), Google Benchmark's JSON (--micro, optional) and a callgrind
dump of zelbench's measured window (--callgrind, with --callgrind-run, the JSON of that run).
The table compares each figure with its target where there is one.
"""
import argparse
import json
import os
import re
import sys

ROWS = []  # (section, figure, value, target, verdict)


def row(section, figure, value, target="", ok=None):
    verdict = "" if ok is None else ("met" if ok else "MISSED")
    ROWS.append((section, figure, value, target, verdict))


def pct(x):
    return "n/a" if x is None else f"{100 * x:.2f} %"


def num(x, digits=2):
    return "n/a" if x is None else f"{x:.{digits}f}"


def line_rate(section, d, targets, cpu_target=0.20):
    ports = d["ports"]
    shares = ", ".join(f"{100 * p['tx_share']:.1f}/{100 * p['rx_share']:.1f}" for p in ports)
    row(section, "per port tx/rx % of line rate", shares)
    ok = d["min_tx_share"] >= 0.995 and d["min_rx_share"] >= 0.995
    row(section, "lowest port share, tx / rx", f"{pct(d['min_tx_share'])} / {pct(d['min_rx_share'])}",
        ">= 99.50 %" if targets else "", ok if targets else None)
    row(section, "overruns (all ports)", str(d["overruns"]), "0" if targets else "",
        d["overruns"] == 0 if targets else None)
    row(section, "bytes lost or changed", str(d["lost_or_changed"]), "0",
        d["lost_or_changed"] == 0)
    row(section, "process CPU / wall", pct(d["cpu_per_wall"]),
        f"<= {100 * cpu_target:.0f} % of a core" if cpu_target else "",
        d["cpu_per_wall"] <= cpu_target if cpu_target else None)
    row(section, "interrupts / s, passes / s",
        f"{d['interrupts_per_s']:.0f}, {d['passes_per_s']:.0f}")
    row(section, "timing rounds / s, line assertions / s",
        f"{d['timing_rounds_per_s']:.0f}, {d['line_assertions_per_s']:.0f}")
    if "min_share_machine_time" in d:
        share = d["min_share_machine_time"]
        row(section, "lowest port share in machine time", pct(share),
            ">= 99.90 %" if targets else "", (share >= 0.999) if targets else None)
    if "time_held_share" in d:
        row(section, "machine time held (share), largest lag",
            f"{pct(d['time_held_share'])}, {num(d['largest_lag_ms'])} ms")
        row(section, "lag-limit overruns", str(d["lag_limit_overruns"]), "0" if targets else "",
            d["lag_limit_overruns"] == 0 if targets else None)
    if "context_switches_per_s" in d:
        row(section, "context switches / s", f"{d['context_switches_per_s']:.0f}")
    rx, tx = d["bus_reads_per_rx_byte"], d["bus_writes_per_tx_byte"]
    row(section, "bus accesses per byte received", num(rx, 3), "<= 1.9" if targets else "",
        (rx is not None and rx <= 1.9) if targets else None)
    row(section, "bus accesses per byte sent", num(tx, 3), "<= 0.40" if targets else "",
        (tx is not None and tx <= 0.40) if targets else None)
    row(section, "card register accesses per pass", num(d["card_accesses_per_pass"]))


def callgrind_objects(path):
    """Self cost per object file, and the cost of calls from each object into other objects."""
    names = {"ob": {}, "fn": {}}
    positions = 1
    self_cost = {}
    calls_out = {}  # (caller object, callee object) -> inclusive cost
    ob = cob = None
    pending_call = False
    total = 0
    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line.startswith("positions:"):
                positions = len(line.split(":", 1)[1].split())
                continue
            m = re.match(r"^(ob|cob|fl|fi|fe|fn|cfn|cfl|cfi)=(?:\((\d+)\))?\s*(.*)$", line)
            if m:
                kind, ident, name = m.groups()
                table = "ob" if kind in ("ob", "cob") else "fn"
                if ident is not None:
                    if name:
                        names[table][ident] = name
                    name = names[table].get(ident, name)
                if kind == "ob":
                    ob = name
                    cob = None
                elif kind == "cob":
                    cob = name
                elif kind == "fn":
                    cob = None
                continue
            if line.startswith("calls="):
                pending_call = True
                continue
            if line[0].isdigit() or line[0] in "+-*":
                fields = line.split()
                if len(fields) <= positions:
                    continue
                cost = int(fields[positions])
                if pending_call:
                    callee = cob or ob
                    if callee != ob:
                        calls_out[(ob, callee)] = calls_out.get((ob, callee), 0) + cost
                    pending_call = False
                    cob = None
                else:
                    self_cost[ob] = self_cost.get(ob, 0) + cost
                    total += cost
    return total, self_cost, calls_out


def category(obj):
    base = os.path.basename(obj or "")
    if base.startswith("libzelser") or base.startswith("libzelkor"):
        return "driver"
    if base.startswith("libzelplat"):
        return "machine"
    if base.startswith("zelbench"):
        return "application"
    return "runtime"


def callgrind_split(path, bytes_moved):
    total, self_cost, calls_out = callgrind_objects(path)
    split = {"driver": 0, "machine": 0, "application": 0, "runtime": 0}
    for obj, cost in self_cost.items():
        split[category(obj)] += cost
    # Runtime (C library, C++ library, loader) work done on behalf of each of ours.
    on_behalf = {"driver": 0, "machine": 0, "application": 0}
    for (caller, callee), cost in calls_out.items():
        c, k = category(caller), category(callee)
        if c != "runtime" and k == "runtime":
            on_behalf[c] += cost
    result = {
        "how": "valgrind --tool=callgrind on zelbench --only unthrottled1 (one port on a "
               "loopback plug, character time shrunk, 2 s window); counters zeroed when the "
               "window opens and dumped when it closes. Instructions (Ir) per byte moved "
               "(each byte is sent and received once). 'self' is code in the object itself; "
               "'with runtime' adds the C and C++ library code it called (inclusive cost of "
               "its calls into those libraries).",
        "total_ir": total,
        "bytes": bytes_moved,
    }
    if bytes_moved:
        for k in ("driver", "machine", "application"):
            result[f"{k}_self_ir_per_byte"] = split[k] / bytes_moved
            result[f"{k}_with_runtime_ir_per_byte"] = (split[k] + on_behalf[k]) / bytes_moved
        result["runtime_ir_per_byte"] = split["runtime"] / bytes_moved
        result["total_ir_per_byte"] = total / bytes_moved
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--e2e", required=True)
    ap.add_argument("--micro")
    ap.add_argument("--callgrind")
    ap.add_argument("--callgrind-run")
    ap.add_argument("--callgrind-note")
    ap.add_argument("--out", required=True)
    a = ap.parse_args()

    results = {}
    try:
        with open(a.e2e) as f:
            e2e = json.load(f)
    except (OSError, ValueError) as e:
        print(f"report: no end-to-end figures ({e})", file=sys.stderr)
        e2e = {}
    results["e2e"] = e2e

    for name, title, targets, cpu in (("linerate", "line rate 921600, RTS/CTS", True, 0.20),
                                      ("linerate-busy", "line rate 921600, RTS/CTS, busy host",
                                       False, None),
                                      ("linerate115200", "line rate 115200, RTS/CTS", False, 0.08),
                                      ("linerate-nohs", "line rate 921600, no hand-shake", False,
                                       None)):
        if name in e2e:
            line_rate(title, e2e[name], targets, cpu)

    for name in ("unthrottled1", "unthrottled8"):
        if name in e2e:
            d = e2e[name]
            title = f"unthrottled, {d['ports']} port(s)"
            row(title, "MB/s (bytes returned by Read)", num(d["mb_per_s"], 3))
            row(title, "process CPU ns per byte", num(d["cpu_ns_per_byte"], 0))
            row(title, "process CPU / wall", pct(d["cpu_per_wall"]))
            row(title, "bytes lost or changed", str(d["lost_or_changed"]), "0",
                d["lost_or_changed"] == 0)

    if a.callgrind and a.callgrind_run and os.path.exists(a.callgrind):
        with open(a.callgrind_run) as f:
            run = json.load(f)
        moved = run.get("unthrottled1", {}).get("bytes", 0)
        cg = callgrind_split(a.callgrind, moved)
        results["callgrind"] = cg
        t = "instructions per byte (callgrind)"
        if moved:
            row(t, "driver libraries: self / with runtime",
                f"{cg['driver_self_ir_per_byte']:.0f} / {cg['driver_with_runtime_ir_per_byte']:.0f}")
            row(t, "simulated machine: self / with runtime",
                f"{cg['machine_self_ir_per_byte']:.0f} / {cg['machine_with_runtime_ir_per_byte']:.0f}")
            row(t, "application (zelbench): self / with runtime",
                f"{cg['application_self_ir_per_byte']:.0f} / {cg['application_with_runtime_ir_per_byte']:.0f}")
            row(t, "all code", f"{cg['total_ir_per_byte']:.0f} ({moved} bytes)")
        else:
            row(t, "not measured", "no bytes moved under callgrind")
    elif a.callgrind_note:
        results["callgrind"] = {"note": a.callgrind_note}
        row("instructions per byte (callgrind)", "skipped", a.callgrind_note)

    for name, title in (("latency", "Read latency, default time-outs"),
                        ("latency-interval", "Read latency, interval MAXDWORD")):
        if name in e2e:
            d = e2e[name]
            row(title, "median / p99 raw (ms)", f"{num(d['median_ms'], 3)} / {num(d['p99_ms'], 3)}")
            row(title, "median after char time-out (ms)", num(d["median_after_timeout_ms"], 3),
                "<= 0.5", d["median_after_timeout_ms"] is not None and d["median_after_timeout_ms"] <= 0.5)
            row(title, "p99 after char time-out (ms)", num(d["p99_after_timeout_ms"], 3), "<= 2",
                d["p99_after_timeout_ms"] is not None and d["p99_after_timeout_ms"] <= 2)
            row(title, "bursts / failures", f"{d['bursts']} / {d['failures']}")

    if "startup" in e2e:
        d = e2e["startup"]
        row("start-up", "KAP_Init to COM8: openable, median / max (ms)",
            f"{num(d['median_ms'])} / {num(d['max_ms'])}")
    if "memory" in e2e:
        for cards in ("1_cards", "4_cards"):
            d = e2e["memory"].get(cards)
            if d:
                row("memory", f"{cards[0]} x 8-port card: VmRSS / machine's share / VmHWM (KiB)",
                    f"{d['rss_open_kib']} / {d['machine_kib']} / {d['hwm_kib']}"
                    f" ({d.get('ports_open', '?')} ports open)")

    if a.micro and os.path.exists(a.micro):
        with open(a.micro) as f:
            micro = json.load(f)
        results["micro"] = micro
        for b in micro.get("benchmarks", []):
            value = f"{b['real_time']:.0f} {b['time_unit']}"
            if "bytes_per_second" in b:
                value += f", {b['bytes_per_second'] / 1e6:.1f} MB/s"
            row("micro (Google Benchmark)", f"{b['name']} ({b.get('label', '')})", value)

    results["table"] = [dict(zip(("section", "figure", "value", "target", "verdict"), r))
                        for r in ROWS]
    with open(a.out, "w") as f:
        json.dump(results, f, indent=1)

    w = [max(len(r[i]) for r in ROWS + [("section", "figure", "value", "target", "")])
         for i in range(5)]
    w[2] = min(w[2], 60)
    header = ("section", "figure", "value", "target", "")
    print("  ".join(h.ljust(w[i]) for i, h in enumerate(header)).rstrip())
    print("  ".join("-" * w[i] for i in range(5)).rstrip())
    for r in ROWS:
        print("  ".join(str(c).ljust(w[i]) for i, c in enumerate(r)).rstrip())
    print(f"\nEvery figure and how it was measured: {a.out}")


if __name__ == "__main__":
    main()
