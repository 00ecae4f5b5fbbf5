#!/usr/bin/python3
"""A crowd of DDS processes of one domain on one machine, measured: N
dds_crowd_peer processes (one publisher and one queued subscriber of one
topic each, default settings) started 0.1 s apart. Per run it prints how long
after the last start every publisher-subscriber pair had delivered, then the
steady-state discovery traffic on the loopback interface, per process and
second: the datagrams to the domain's multicast port and to the
participants' discovery ports (user data, 10 samples a second from each
process, is left out).

It runs in a private network namespace of its own (as root: it re-executes
itself under `unshare --net`), whose loopback interface carries nothing
else; the packets are counted with a packet socket on that interface.

    bench/dds_discovery.py [--build build] [--processes 50] [--runs 3] [--settle 10] [--window 30]
"""
import argparse
import ctypes
import os
import socket
import struct
import subprocess
import sys
import threading
import time

INSIDE = "KESH_DDS_DISCOVERY_NAMESPACE"
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SOL_PACKET = 263
PACKET_STATISTICS = 6
SO_ATTACH_FILTER = 26
SO_RCVBUFFORCE = 33
DELIVERY_LIMIT = 30.0


def discovery_filter(base):
    """A socket filter that keeps the UDP datagrams to the domain's discovery
    ports, the multicast port `base` and the participants' discovery ports
    (even offsets up from base + 10), and drops the rest in the kernel: the
    user data of a busy crowd would outrun this script."""
    drop = 13
    program = [
        (0x28, 0, 0, 12),                        # ldh [12]: EtherType
        (0x15, 0, drop - 2, 0x0800),             # IPv4, else drop
        (0x30, 0, 0, 23),                        # ldb [23]: protocol
        (0x15, 0, drop - 4, 17),                 # UDP, else drop
        (0x28, 0, 0, 20),                        # ldh [20]: fragment offset
        (0x45, drop - 6, 0, 0x1FFF),             # a later fragment: drop
        (0xB1, 0, 0, 14),                        # x = IP header length
        (0x48, 0, 0, 16),                        # ldh [x + 16]: destination port
        (0x35, 0, drop - 9, base),               # below base: drop
        (0x35, drop - 10, 0, base + 260),        # past the domain's ports: drop
        (0x54, 0, 0, 1),                         # odd: a user data port
        (0x15, 0, 1, 0),
        (0x06, 0, 0, 0xFFFF),                    # keep
        (0x06, 0, 0, 0),                         # drop
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *op) for op in program))
    return code, struct.pack("HL", len(program), ctypes.addressof(code))


class Counter:
    """Counts the discovery datagrams sent on lo, multicast and unicast,
    while on."""

    def __init__(self, domain):
        self.on = False
        self.counts = {"multicast": 0, "unicast": 0}
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.code, program = discovery_filter(7400 + 250 * domain)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, program)
        # Room for the bursts that come while this thread waits for a CPU.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.stopped = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopped:
            try:
                frame, address = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            # Every packet on lo is seen going out and coming in: count it once.
            if self.on and address[2] == PACKET_OUTGOING:
                self.counts["multicast" if frame[30] >= 224 else "unicast"] += 1

    def drops(self):
        """Packets the kernel dropped for want of room since the last call."""
        received, dropped = struct.unpack("II", self.sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
        return dropped

    def stop(self):
        self.stopped = True
        self.thread.join()
        self.sock.close()


class Peer:
    def __init__(self, binary, domain, index):
        self.heard = 0
        self.process = subprocess.Popen([binary, str(domain), "crowd/topic", str(index)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            if line.startswith("heard "):
                self.heard = int(line.split()[1])

    def end(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def run(binary, domain, count, settle, window):
    counter = Counter(domain)
    peers = []
    try:
        for index in range(count):
            if index:
                time.sleep(0.1)
            peers.append(Peer(binary, domain, index))
        last_start = time.monotonic()
        pairs = count * (count - 1)
        while sum(p.heard for p in peers) < pairs and time.monotonic() - last_start < DELIVERY_LIMIT:
            time.sleep(0.02)
        took = time.monotonic() - last_start
        delivered = sum(p.heard for p in peers)
        print("%d processes: %d of %d pairs delivered %.1f s after the last start" % (count, delivered, pairs, took))
        time.sleep(settle)
        counter.drops()
        counter.on = True
        time.sleep(window)
        counter.on = False
        dropped = counter.drops()
        sent = {k: v / window / count for k, v in counter.counts.items()}
        # Each multicast datagram reaches every other process.
        received = sent["multicast"] * (count - 1) + sent["unicast"]
        print("  steady state, per process and second: discovery %.1f packets sent (%.1f multicast, %.1f unicast),"
              " %.1f received" % (sent["multicast"] + sent["unicast"], sent["multicast"], sent["unicast"], received))
        if dropped:
            print("  (%d packets went uncounted, dropped before this script read them: the figures are low)" % dropped)
        return delivered == pairs and took <= DELIVERY_LIMIT
    finally:
        for peer in peers:
            peer.end()
        counter.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--processes", type=int, default=50)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--settle", type=float, default=10.0, help="seconds between delivery and counting")
    ap.add_argument("--window", type=float, default=30.0, help="seconds of counting")
    args = ap.parse_args()
    if os.environ.get(INSIDE) != "1":
        env = dict(os.environ, **{INSIDE: "1"})
        return subprocess.call(["unshare", "--net", "--", sys.executable] + sys.argv, env=env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    binary = os.path.abspath(os.path.join(args.build, "bin", "dds_crowd_peer"))
    ok = True
    for index in range(args.runs):
        ok = run(binary, 7 + index, args.processes, args.settle, args.window) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
