"""The receiver's resident memory when a relay sends inserts far beyond what dictation produces.

A signed-in receiver under a private Xvfb (accounts from heron-server) connected to a relay of
this script's own, which can send what heron-server would not carry: a few ordinary inserts, then
eight inserts of 12 MiB and one of 20 MiB. Prints what the receiver answered to each and its
resident memory (and peak) before and after. Not a test: the figures are for reading."""
import argparse, base64, hashlib, json, os, socket, struct, subprocess, tempfile, threading, time

from bench_processes import (receiver_env, rss_kb, signed_in_home, start_dev_server,
                             start_xvfb, stop_all)


def peak_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0


class Relay:
    """A WebSocket relay on 127.0.0.1, one connection at a time, driven by the caller."""

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.conn = None

    def accept(self):
        self.conn, _ = self.listener.accept()
        request = b""
        while b"\r\n\r\n" not in request:
            request += self.conn.recv(4096)
        key = next(l.split(b":", 1)[1].strip() for l in request.split(b"\r\n") if l.lower().startswith(b"sec-websocket-key"))
        accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
        self.conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.read_frame()  # the subscribe message

    def send_text(self, payload):
        n = len(payload)
        head = bytes([0x81]) + (bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n) if n < 65536
                                else bytes([127]) + struct.pack(">Q", n))
        try:
            self.conn.sendall(head + payload)
        except OSError:
            pass  # the receiver refused it and hung up

    def read_frame(self, timeout=30):
        """(opcode, payload) of the next frame; (None, b"") when the connection ended."""
        self.conn.settimeout(timeout)

        def exact(k):
            out = b""
            while len(out) < k:
                chunk = self.conn.recv(k - len(out))
                if not chunk:
                    raise OSError("closed")
                out += chunk
            return out
        try:
            b0, b1 = exact(2)
            n = b1 & 0x7F
            n = struct.unpack(">H", exact(2))[0] if n == 126 else struct.unpack(">Q", exact(8))[0] if n == 127 else n
            mask = exact(4) if b1 & 0x80 else b"\0\0\0\0"
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(exact(n)))
            return b0 & 0x0F, data
        except OSError:
            return None, b""

    def hang_up(self):
        if self.conn:
            self.conn.close()
            self.conn = None


def insert(op_id, text):
    return json.dumps({"type": "op", "opId": op_id, "op": {"kind": "insert", "text": text}}).encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("receiver")
    ap.add_argument("server")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="heron-bench-")
    procs = []
    try:
        xvfb, display = start_xvfb()
        procs.append(xvfb)
        dev, api, _ = start_dev_server(args.server, "--port", "0")
        procs.append(dev)
        home = signed_in_home(work, api)
        relay = Relay()
        log = os.path.join(work, "receiver.log")
        env = receiver_env(display, home, api)
        env["HERON_RELAY_WS"] = f"ws://127.0.0.1:{relay.port}/ws"
        receiver = subprocess.Popen([args.receiver], env=env, stdout=open(log, "w"), stderr=subprocess.STDOUT)
        procs.append(receiver)
        relay.accept()
        pid = receiver.pid
        for i in range(3):
            relay.send_text(insert(f"small-{i}", "hello"))
            relay.read_frame()
        time.sleep(1)
        before, peak_before = rss_kb(pid), peak_kb(pid)
        print("oversized_insert_bench (Xvfb, a relay of its own)")
        print(f"  before: RSS {before / 1024:.1f} MB, peak {peak_before / 1024:.1f} MB")

        for i, size in enumerate([12 * 1024 * 1024] * 8 + [20 * 1024 * 1024]):
            sender = threading.Thread(target=relay.send_text, args=(insert(f"big-{i}", "a" * size),))
            sender.start()
            opcode, payload = relay.read_frame()
            sender.join()
            code = struct.unpack(">H", payload[:2])[0] if opcode == 8 and len(payload) >= 2 else None
            print(f"  insert of {size // (1024 * 1024)} MiB: the receiver answered "
                  + (f"a close frame, code {code}" if opcode == 8 else f"opcode {opcode}: {payload[:100]!r}"))
            relay.hang_up()
            relay.accept()  # it connects again after its back-off
        time.sleep(2)
        after, peak_after = rss_kb(pid), peak_kb(pid)
        print(f"  after:  RSS {after / 1024:.1f} MB, peak {peak_after / 1024:.1f} MB")
        relay.send_text(insert("after", "x" * (64 * 1024 + 1)))
        print(f"  an insert of 64 KiB + 1 byte afterwards: {relay.read_frame()[1][:120]!r}")
    finally:
        stop_all(procs)


if __name__ == "__main__":
    main()
