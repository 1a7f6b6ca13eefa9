#!/usr/bin/env python3
"""Line rate through zelsim's terminals and wires, as a Linux user meets it.

Boots zelsim's default machine (COM1-COM2 on a null-modem cable, COM4's wire to a
pseudo-terminal) and measures, at 921 600 baud with RTS/CTS on the port:
  wire-pty   a program writes a block into COM4's wire terminal, another reads COM4's terminal
  wire-tcp   the same with COM4's wire on a TCP connection
  com1-com2  a block from COM1's terminal to COM2's, beside N busy processes
Each transfer starts once both terminals are set up, and its share is the block over the
time from the first write to the last byte read, against the line rate (92 160 bytes/s).
Prints one line per figure and writes them to BUILD/bench-zelsim.json.

  zelsim_lines.py BUILD [--wire-bytes N] [--cable-bytes N] [--busy N] [--only a,b] [--real-time]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

LINE_RATE = 92160  # bytes/s at 921 600 baud, 8N1
TCP_PORT = 7399


def set_raw(fd, crtscts):
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[4] = attrs[5] = termios.B921600
    if crtscts:
        attrs[2] |= termios.CRTSCTS
    termios.tcsetattr(fd, termios.TCSANOW, attrs)


class Zelsim:
    def __init__(self, exe, extra):
        self.dir = tempfile.mkdtemp(prefix="zelsim-bench-")
        self.link = os.path.join(self.dir, "links")
        self.proc = subprocess.Popen([exe, "--quiet", "--link", self.link] + extra,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def wait_for(self, *names):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if all(os.path.exists(os.path.join(self.link, n)) for n in names):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError("zelsim did not offer " + ", ".join(names))

    def path(self, name):
        return os.path.join(self.link, name)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        out = self.proc.communicate(timeout=60)[0].decode(errors="replace")
        shutil.rmtree(self.dir, ignore_errors=True)
        return out


def transfer(write_fd, read_fd, data, settle=2.0, limit=600):
    """Writes data to write_fd while reading read_fd; returns (bytes read, seconds)."""
    time.sleep(settle)  # the bridges apply the new settings
    got = bytearray()
    done = {}

    def reader():
        end = time.monotonic() + limit
        while len(got) < len(data) and time.monotonic() < end:
            got.extend(os.read(read_fd, 65536))
        done["at"] = time.monotonic()

    start = time.monotonic()
    th = threading.Thread(target=reader, daemon=True)
    th.start()
    off = 0
    while off < len(data):
        off += os.write(write_fd, data[off:off + 65536])
    th.join(limit)
    return bytes(got), done.get("at", time.monotonic()) - start


def figure(name, data, got, seconds):
    same = got == data
    share = len(data) / (seconds * LINE_RATE) if same else 0.0
    print(f"{name:10s} {len(data):9d} bytes  {'identical' if same else 'DIFFERENT'}  "
          f"{100 * share:6.2f} % of line rate  ({seconds:.2f} s)", flush=True)
    return {"bytes": len(data), "identical": same, "share": share, "seconds": seconds,
            "received": len(got)}


def run_wire(exe, extra, kind, nbytes):
    machine = None
    args = list(extra)
    if kind == "tcp":
        default = os.path.join(os.path.dirname(__file__), "..", "..", "machines", "default.reg")
        with open(default) as f:
            text = f.read().replace('"Endpoint"="pty"', f'"Endpoint"="tcp:{TCP_PORT}"')
        machine = tempfile.NamedTemporaryFile("w", suffix=".reg", delete=False)
        machine.write(text)
        machine.close()
        args += ["--machine", machine.name]
    z = Zelsim(exe, args)
    try:
        z.wait_for("COM4") if kind == "tcp" else z.wait_for("COM4", "Card1.Port4")
        com = os.open(z.path("COM4"), os.O_RDWR | os.O_NOCTTY)
        set_raw(com, True)
        sock = None
        if kind == "tcp":
            sock = socket.create_connection(("127.0.0.1", TCP_PORT))
            wire = sock.fileno()
        else:
            wire = os.open(z.path("Card1.Port4"), os.O_RDWR | os.O_NOCTTY)
            set_raw(wire, False)
        data = os.urandom(nbytes)
        got, seconds = transfer(wire, com, data)
        os.close(com)
        if sock:
            sock.close()
        else:
            os.close(wire)
        return figure("wire-" + kind, data, got, seconds)
    finally:
        z.stop()
        if machine:
            os.unlink(machine.name)


def run_cable(exe, extra, nbytes, busy):
    hogs = [subprocess.Popen(["yes"], stdout=subprocess.DEVNULL) for _ in range(busy)]
    z = Zelsim(exe, list(extra))
    try:
        z.wait_for("COM1", "COM2")
        a = os.open(z.path("COM1"), os.O_RDWR | os.O_NOCTTY)
        b = os.open(z.path("COM2"), os.O_RDWR | os.O_NOCTTY)
        set_raw(a, True)
        set_raw(b, True)
        data = os.urandom(nbytes)
        got, seconds = transfer(a, b, data)
        os.close(a)
        os.close(b)
        result = figure("com1-com2", data, got, seconds)
        result["busy_processes"] = busy
        return result
    finally:
        z.stop()
        for h in hogs:
            h.kill()
            h.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--wire-bytes", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--cable-bytes", type=int, default=8 * 1024 * 1024)
    ap.add_argument("--busy", type=int, default=2)
    ap.add_argument("--only", default="wire-pty,wire-tcp,com1-com2")
    ap.add_argument("--real-time", action="store_true")
    opts = ap.parse_args()
    exe = os.path.join(opts.build, "tools", "zelsim", "zelsim")
    if not os.access(exe, os.X_OK):
        print(f"zelsim_lines: {exe} not built", file=sys.stderr)
        return 2
    extra = ["--real-time"] if opts.real_time else []
    only = opts.only.split(",")
    results = {"how": __doc__.strip().splitlines()[0], "real_time": opts.real_time}
    if "wire-pty" in only:
        results["wire-pty"] = run_wire(exe, extra, "pty", opts.wire_bytes)
    if "wire-tcp" in only:
        results["wire-tcp"] = run_wire(exe, extra, "tcp", opts.wire_bytes)
    if "com1-com2" in only:
        results["com1-com2"] = run_cable(exe, extra, opts.cable_bytes, opts.busy)
    with open(os.path.join(opts.build, "bench-zelsim.json"), "w") as f:
        json.dump(results, f, indent=1)
    ok = all(r["identical"] for k, r in results.items() if isinstance(r, dict))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
