"""Clients of the COM ports zelsim serves over the network serial-port protocol: the serial
module's own client (rfc2217://) for what applications do, raw sockets for what the module
cannot say (a refused speed's answer, broken input).

usage: rfc2217_check.py CHECK PORT...   (PORT: the TCP port zelsim printed)

  frames LOOP                data bits and parity on a port with a loopback plug
  lines A B                  modem lines and breaks between two ports joined by a null modem
  speed LOOP                 the answer to a speed the port refuses; suspend and resume
  transfer A B BYTES         BYTES each way at once with RTS/CTS at 115200, compared
  leave A B                  a client that leaves in the middle of a transfer, then a new one
  abuse LOOP CONNECTS        broken input and many connects; the port still works after
  farend APP FAR FRAME BITS  a served port (APP) whose wire's far end is a program (FAR)
                             framing its characters as FRAME (7E1): the line-state bits
                             BITS (hex) reach the application (00: none, and the bytes
                             arrive as sent); its break is a break, its DTR the port's DSR
  farrx APP FAR FRAME        the far end framed as FRAME receives what the application
                             sends at 9600 8N1: cut to its data bits, with parity and
                             framing notifications when FRAME differs, and the break
  xonxoff APP FAR            the far end with XON/XOFF output flow: an XOFF from the
                             application stops what it sends, an XON resumes it, no byte lost
  farin APP FAR STATUS       the far end with XON/XOFF input flow suspends its data: the
                             UART is held (COM4's characters out in the --status-json
                             file STATUS stay low), and after resuming every byte arrives
  bridged PTY FAR            a bridged port's terminal (PTY) and its wire's far end: bytes
                             both ways, a break from the far end, a speed change

Prints "ok" at the end; any difference ends it with exit code 1 and says what.
"""

import json
import os
import random
import socket
import struct
import sys
import threading
import time

import serial
from serial import rfc2217

IAC, SB, SE, WILL, DO = 255, 250, 240, 251, 253
COM_PORT = 44


def fail(what):
    print("FAILED: " + what, flush=True)
    sys.exit(1)


def url(port):
    return "rfc2217://127.0.0.1:%s" % port


def until(what, predicate, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if predicate():
            return
        time.sleep(0.02)
    fail("still not " + what + " after %.0f s" % limit)


def echo(port, data, expected, what):
    """Writes pieces that fit the FIFO and reads each back."""
    port.reset_input_buffer()
    for at in range(0, len(data), 32):
        port.write(data[at:at + 32])
        want = expected[at:at + 32]
        got = port.read(len(want))
        if got != want:
            fail("%s: wrote %r, read back %r, expected %r" % (what, data[at:at + 32], got, want))


def frames(loop):
    data = bytes(range(256))
    # (data bits, parity, what the loop gives back)
    cases = [
        (7, serial.PARITY_EVEN, 0x7F),
        (7, serial.PARITY_ODD, 0x7F),
        (6, serial.PARITY_NONE, 0x3F),
        (5, serial.PARITY_NONE, 0x1F),
        (8, serial.PARITY_MARK, 0xFF),
        (8, serial.PARITY_SPACE, 0xFF),
        (7, serial.PARITY_MARK, 0x7F),
        (8, serial.PARITY_NONE, 0xFF),
    ]
    for bits, parity, mask in cases:
        # The client checks every answer against what it asked for and raises on a
        # difference: opening is the proof the port took the frame.
        port = serial.serial_for_url(url(loop), baudrate=115200, bytesize=bits, parity=parity,
                                     timeout=3)
        echo(port, data, bytes(b & mask for b in data), "%d%s1" % (bits, parity))
        port.close()
    # 1.5 and 2 stop bits.
    for stop in (serial.STOPBITS_TWO, serial.STOPBITS_ONE_POINT_FIVE):
        bits = 5 if stop == serial.STOPBITS_ONE_POINT_FIVE else 8
        port = serial.serial_for_url(url(loop), baudrate=57600, bytesize=bits, stopbits=stop,
                                     timeout=3)
        echo(port, data[:64], bytes(b & ((1 << bits) - 1) for b in data[:64]), "stop %s" % stop)
        port.close()


def lines(a_port, b_port):
    a = serial.serial_for_url(url(a_port), baudrate=115200, timeout=3)
    b = serial.serial_for_url(url(b_port), baudrate=115200, timeout=3)
    # Both open: DTR and RTS on at each end (the client sets them on opening).
    until("DSR, DCD and CTS on at B", lambda: b.dsr and b.cd and b.cts)
    a.dtr = False
    until("DSR and DCD off at B after A's DTR went off", lambda: not b.dsr and not b.cd)
    if not b.cts:
        fail("CTS went off with DTR")
    a.dtr = True
    until("DSR and DCD on again", lambda: b.dsr and b.cd)
    a.rts = False
    until("CTS off at B after A's RTS went off", lambda: not b.cts)
    if not (b.dsr and b.cd):
        fail("DSR or DCD went off with RTS")
    a.rts = True
    until("CTS on again", lambda: b.cts)
    # The notification carries the change bits too.
    b._modemstate = None
    a.dtr = False
    until("a modem state notification", lambda: b._modemstate is not None)
    if not b._modemstate & 0x02:
        fail("no DSR change bit in %#x" % b._modemstate)
    a.dtr = True

    # A break from A: B is told by a line-state notification (its mask asks for breaks).
    b.rfc2217_send_subnegotiation(rfc2217.SET_LINESTATE_MASK, b"\x10")
    time.sleep(0.2)
    b._linestate = 0
    a.send_break(0.1)
    until("a break at B", lambda: b._linestate & 0x10)
    a.close()
    b.close()


def raw_client(port):
    s = socket.create_connection(("127.0.0.1", int(port)), timeout=5)
    s.sendall(bytes([IAC, WILL, COM_PORT, IAC, DO, COM_PORT]))
    return s


def read_answer(s, command, limit=5.0):
    """The value of the first COM-PORT-OPTION answer to command (unescaped)."""
    buf = b""
    end = time.monotonic() + limit
    head = bytes([IAC, SB, COM_PORT, command + 100])
    while time.monotonic() < end:
        at = buf.find(head)
        if at >= 0:
            stop = buf.find(bytes([IAC, SE]), at)
            while stop >= 0 and buf[stop - 1:stop] == b"\xff" and buf[at:stop].count(b"\xff") % 2 == 0:
                stop = buf.find(bytes([IAC, SE]), stop + 1)
            if stop >= 0:
                return buf[at + 4:stop].replace(b"\xff\xff", b"\xff")
        try:
            buf += s.recv(4096)
        except socket.timeout:
            break
    fail("no answer to command %d in %r" % (command, buf[:200]))


def set_baud(s, baud):
    value = struct.pack("!I", baud).replace(b"\xff", b"\xff\xff")
    s.sendall(bytes([IAC, SB, COM_PORT, 1]) + value + bytes([IAC, SE]))
    return struct.unpack("!I", read_answer(s, 1))[0]


def speed(loop):
    s = raw_client(loop)
    if set_baud(s, 19200) != 19200:
        fail("19200 not taken")
    got = set_baud(s, 1500000)
    if got != 19200:
        fail("a refused speed answered %d, not the speed in force 19200" % got)
    if set_baud(s, 0) != 19200:
        fail("the speed asked for is not the one in force")
    # FLOWCONTROL-SUSPEND holds what the port receives until FLOWCONTROL-RESUME.
    s.sendall(bytes([IAC, SB, COM_PORT, 8, IAC, SE]) + b"held back")
    s.settimeout(0.5)
    got = b""
    try:
        while True:
            got += s.recv(4096)
    except socket.timeout:
        pass
    if b"held back" in got:
        fail("data came while the client had suspended it")
    s.settimeout(5)
    s.sendall(bytes([IAC, SB, COM_PORT, 9, IAC, SE]))
    end = time.monotonic() + 5
    while b"held back" not in got and time.monotonic() < end:
        got += s.recv(4096)
    if b"held back" not in got:
        fail("no data after FLOWCONTROL-RESUME: %r" % got[-100:])
    s.close()
    # The serial module takes the different answer as a refusal.
    port = serial.serial_for_url(url(loop), baudrate=9600, timeout=1)
    try:
        port.baudrate = 1500000
        fail("the serial module was not told the speed was refused")
    except ValueError:
        pass
    port.close()


def transfer(a_port, b_port, size):
    a = serial.serial_for_url(url(a_port), baudrate=115200, rtscts=True, timeout=10)
    b = serial.serial_for_url(url(b_port), baudrate=115200, rtscts=True, timeout=10)
    ab = os.urandom(size)
    ba = os.urandom(size)
    got = {}

    def write(port, data):
        for at in range(0, len(data), 4096):
            port.write(data[at:at + 4096])

    def read(port, name):
        buf = bytearray()
        while len(buf) < size:
            piece = port.read(min(65536, size - len(buf)))
            if not piece:
                break
            buf += piece
        got[name] = bytes(buf)

    started = time.monotonic()
    threads = [threading.Thread(target=write, args=(a, ab)),
               threading.Thread(target=write, args=(b, ba)),
               threading.Thread(target=read, args=(b, "at b")),
               threading.Thread(target=read, args=(a, "at a"))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.monotonic() - started
    for name, sent in (("at b", ab), ("at a", ba)):
        data = got.get(name, b"")
        if data != sent:
            # A UART whose interrupt came too late loses whole characters (its overrun count
            # says how many); anything else is a fault.
            missing = len(sent) - len(data)
            at = 0
            for i, byte in enumerate(data):
                at = sent.find(bytes([byte]), at)
                if at < 0 or at - i > missing:  # more skipped than is missing: changed
                    at = -1
                    break
                at += 1
            if at < 0:
                first = next((i for i in range(min(len(data), len(sent))) if data[i] != sent[i]),
                             min(len(data), len(sent)))
                fail("%s: %d of %d bytes, changed, first difference at %d"
                     % (name, len(data), len(sent), first))
            print("lost %s %d" % (name, len(sent) - len(data)), flush=True)
    print("transfer %d bytes each way in %.1f s" % (size, seconds), flush=True)
    a.close()
    b.close()


def leave(a_port, b_port):
    b = serial.serial_for_url(url(b_port), baudrate=115200, rtscts=True, timeout=2)
    # A raw client on A: writes half of a block and reads a little of what B sends, then
    # goes without a word.
    a1 = raw_client(a_port)
    a1.settimeout(5)
    if set_baud(a1, 115200) != 115200:
        fail("115200 not taken")
    a1.sendall(bytes([IAC, SB, COM_PORT, 5, 3, IAC, SE]))  # RTS/CTS
    read_answer(a1, 5)
    stop = threading.Event()

    def b_writes():
        # No more than the server takes in while the port is held.
        for _ in range(8):
            if stop.is_set():
                break
            b.write(bytes(4096))
            time.sleep(0.05)

    writer = threading.Thread(target=b_writes)
    writer.start()
    a1.sendall(os.urandom(32768).replace(b"\xff", b"\x00"))
    taken = 0
    while taken < 8192:
        taken += len(a1.recv(4096))
    # While A1 has the port, another client is told why and closed.
    other = socket.create_connection(("127.0.0.1", int(a_port)), timeout=5)
    said = b""
    while True:
        piece = other.recv(1024)
        if not piece:
            break
        said += piece
    if b"in use" not in said:
        fail("a second client was told %r" % said)
    a1.close()
    stop.set()
    writer.join()
    b.reset_output_buffer()
    time.sleep(0.5)
    # What A1 left on its way: B drains it.
    while b.read(4096):
        pass
    # A new client on A at once: the port is free, nothing of the old session reaches it.
    a2 = serial.serial_for_url(url(a_port), baudrate=115200, rtscts=True, timeout=2)
    mark = bytes(random.Random(7).randrange(256) for _ in range(4096))
    b.write(mark)
    got = a2.read(len(mark))
    if got != mark:
        fail("the new client read %d bytes that differ from what was sent (%r...)"
             % (len(got), got[:16]))
    a2.write(mark)
    got = b.read(len(mark))
    if got != mark:
        fail("from the new client %d bytes that differ (%r...)" % (len(got), got[:16]))
    if a2.read(1) or b.read(1):
        fail("junk after the exchange")
    a2.close()
    b.close()


def abuse(loop, connects):
    inputs = [
        bytes([IAC, SB, COM_PORT, 1, 0, 0]),           # truncated subnegotiation
        bytes([IAC, SB, COM_PORT]) + b"\x01" * 5000,    # one without an end
        bytes([IAC, SB, COM_PORT, IAC, SE]),           # an empty one
        bytes([IAC, WILL, 99, IAC, DO, 200, IAC, 0x77]),  # unknown options and commands
        bytes([IAC]) * 100001,                          # an IAC flood
        bytes([IAC, SB, COM_PORT, 5, 200, IAC, SE]),   # an unknown control value
        bytes([IAC, SB, COM_PORT, 2, 9, IAC, SE, IAC, SB, COM_PORT, 3, 9, IAC, SE]),
        bytes([IAC, SB, COM_PORT, 12, 7, IAC, SE, IAC, SB, 1, 2, IAC, SE]),
    ]
    for data in inputs:
        s = raw_client(loop)
        s.sendall(data)
        time.sleep(0.05)
        s.close()
    rng = random.Random(1)
    for _ in range(200):
        s = raw_client(loop)
        s.sendall(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 600))))
        s.close()
    for n in range(connects):
        s = socket.create_connection(("127.0.0.1", int(loop)), timeout=5)
        if n % 2:
            s.sendall(bytes([IAC, WILL, COM_PORT]))
        s.close()
    # The port still works, at the settings it is given.
    port = serial.serial_for_url(url(loop), baudrate=38400, timeout=3)
    echo(port, bytes(range(256)), bytes(range(256)), "after the abuse")
    port.close()


def farend(app_port, far_port, frame, bits):
    app = serial.serial_for_url(url(app_port), baudrate=9600, timeout=1)
    app.rfc2217_send_subnegotiation(rfc2217.SET_LINESTATE_MASK, b"\x1e")
    far = serial.serial_for_url(url(far_port), baudrate=9600, bytesize=int(frame[0]),
                                parity=frame[1], stopbits=float(frame[2:]), timeout=1)
    # The far end's modem inputs are the port's DTR and RTS.
    until("the far end seeing the port's DTR and RTS", lambda: far.dsr and far.cd and far.cts)
    until("the port seeing the far end's DTR", lambda: app.dsr and app.cd and app.cts)
    app._linestate = 0
    seen = 0
    data = bytes(range(256))
    far.write(data)
    want = int(bits, 16)
    got = b""
    end = time.monotonic() + 10
    while time.monotonic() < end and len(got) < len(data):
        got += app.read(len(data) - len(got))
        seen |= app._linestate
    time.sleep(0.2)
    seen |= app._linestate
    print("line state seen %#x" % seen, flush=True)
    if want == 0 and (seen != 0 or got != data):
        fail("in the port's own frame: line state %#x, %d bytes as sent: %s"
             % (seen, len(got), got == data))
    if (seen & want) != want:
        fail("line state %#x, expected the bits %s" % (seen, bits))
    # Its break is a break on the line.
    app._linestate = 0
    far.send_break(0.05)
    until("a break at the port", lambda: app._linestate & 0x10)
    app._modemstate = None
    far.dtr = False
    until("DSR off at the port", lambda: app._modemstate is not None and not app.dsr)
    if not app._modemstate & 0x02:
        fail("no DSR change bit in %#x" % app._modemstate)
    far.close()
    app.close()


def farrx(app_port, far_port, frame):
    app = serial.serial_for_url(url(app_port), baudrate=9600, timeout=1)
    far = serial.serial_for_url(url(far_port), baudrate=9600, bytesize=int(frame[0]),
                                parity=frame[1], stopbits=float(frame[2:]), timeout=1)
    far.rfc2217_send_subnegotiation(rfc2217.SET_LINESTATE_MASK, b"\x1c")
    until("the far end seeing the port's DTR", lambda: far.dsr)
    time.sleep(0.1)
    far._linestate = 0
    data = b"\xff\xc1\x80A\x7fz" + bytes(range(0x80, 0x100, 7))
    app.write(data)
    got = far.read(len(data))
    seen = far._linestate
    print("line state seen %#x" % seen, flush=True)
    if frame == "8N1":
        if got != data or seen != 0:
            fail("in the port's own frame: got %r, line state %#x" % (got, seen))
    else:
        want = bytes(b & ((1 << int(frame[0])) - 1) for b in data)
        if got != want:
            fail("%s: got %r, expected %r" % (frame, got, want))
        if seen & 0x0c != 0x0c:
            fail("%s: line state %#x, expected parity and framing" % (frame, seen))
    far._linestate = 0
    app.send_break(0.05)
    until("a break at the far end", lambda: far._linestate & 0x10)
    far.close()
    app.close()


def xonxoff(app_port, far_port):
    app = serial.serial_for_url(url(app_port), baudrate=9600, timeout=0.05)
    far = serial.serial_for_url(url(far_port), baudrate=9600, xonxoff=True, timeout=1)
    until("the far end seeing the port's DTR", lambda: far.dsr)
    data = bytes(b"abcdefghijklmnopqrstuvwxyz"[i % 26] for i in range(1500))
    far.write(data)
    got = b""
    end = time.monotonic() + 5
    while len(got) < 200 and time.monotonic() < end:
        got += app.read(200)
    app.write(b"\x13")
    time.sleep(0.3)  # what was on its way arrives
    got += app.read(4096)
    held = len(got)
    time.sleep(0.6)  # some 570 characters' time at 9600
    got += app.read(4096)
    print("%d bytes before XOFF took effect, %d while held" % (held, len(got) - held), flush=True)
    if len(got) != held:
        fail("%d bytes came after the XOFF" % (len(got) - held))
    if held >= len(data):
        fail("everything came before the XOFF")
    app.write(b"\x11")
    end = time.monotonic() + 10
    while len(got) < len(data) and time.monotonic() < end:
        got += app.read(4096)
    if got != data:
        fail("after XON: %d bytes of %d, %s" % (len(got), len(data),
             "the same" if data.startswith(got) else "different"))
    far.close()
    app.close()


def farin(app_port, far_port, status):
    app = serial.serial_for_url(url(app_port), baudrate=9600, xonxoff=True, timeout=1)
    far = serial.serial_for_url(url(far_port), baudrate=9600, timeout=1)
    until("the far end seeing the port's DTR", lambda: far.dsr)
    far.rfc2217_send_subnegotiation(rfc2217.SET_CONTROL, b"\x0f")  # XON/XOFF on its input
    far.rfc2217_send_subnegotiation(rfc2217.FLOWCONTROL_SUSPEND)
    time.sleep(0.2)
    data = bytes(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"[i % 26] for i in range(3000))
    app.write(data)
    time.sleep(3.5)  # 3000 characters take 3.1 s at 9600
    with open(status) as f:
        last = json.loads(f.readlines()[-1])
    out = [p for p in last["ports"] if p["name"] == "COM4:"][0]["out"]
    print("%d characters out while the far end was suspended" % out, flush=True)
    if out > 2000:
        fail("the UART was not held: %d characters out" % out)
    far.rfc2217_send_subnegotiation(rfc2217.FLOWCONTROL_RESUME)
    got = b""
    end = time.monotonic() + 10
    while len(got) < len(data) and time.monotonic() < end:
        got += far.read(len(data) - len(got))
    if got != data:
        fail("after resuming: %d bytes of %d, %s" % (len(got), len(data),
             "the same" if data.startswith(got) else "different"))
    far.close()
    app.close()


def bridged(pty, far_port):
    program = serial.Serial(pty, 9600, timeout=3)
    far = serial.serial_for_url(url(far_port), baudrate=9600, timeout=3)
    until("the far end seeing the port's DTR", lambda: far.dsr)
    program.write(b"to far\n")
    if far.read(7) != b"to far\n":
        fail("the far end did not get the program's bytes")
    far.write(b"to pty\n")
    if program.read(7) != b"to pty\n":
        fail("the program did not get the far end's bytes")
    far.send_break(0.05)
    time.sleep(0.3)
    program.baudrate = 19200
    time.sleep(0.3)
    far.close()
    program.close()


def main():
    check, args = sys.argv[1], sys.argv[2:]
    if check == "frames":
        frames(*args)
    elif check == "lines":
        lines(*args)
    elif check == "speed":
        speed(*args)
    elif check == "transfer":
        transfer(args[0], args[1], int(args[2]))
    elif check == "leave":
        leave(*args)
    elif check == "farend":
        farend(*args)
    elif check == "farrx":
        farrx(*args)
    elif check == "xonxoff":
        xonxoff(*args)
    elif check == "farin":
        farin(*args)
    elif check == "bridged":
        bridged(*args)
    elif check == "abuse":
        abuse(args[0], int(args[1]))
    else:
        fail("unknown check " + check)
    print("ok", flush=True)


main()
