#!/usr/bin/python3
"""A crowd of DDS processes of one domain on one machine, measured: N
dds_crowd_peer processes (one publisher and one queued subscriber of one
topic each, default settings) started 0.1 s apart. Per run it prints how long
after the last start every publisher-subscriber pair had delivered, then the
steady-state traffic on the loopback interface, per process and second:
discovery (the domain's multicast port and the participants' discovery
ports) apart from user data (each process publishes 10 samples a second).

It runs in a private network namespace of its own (as root: it re-executes
itself under `unshare --net`), whose loopback interface carries nothing
else; the packets are counted with a packet socket on that interface.

    bench/dds_discovery.py [--build build] [--processes 50] [--runs 3] [--settle 10] [--window 30]
"""
import argparse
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
DELIVERY_LIMIT = 30.0


class Counter:
    """Counts the datagrams sent on lo by UDP destination port, while on."""

    def __init__(self, domain):
        base = 7400 + 250 * domain
        self.multicast_port = base
        self.unicast_first = base + 10
        self.on = False
        self.counts = {"discovery multicast": 0, "discovery unicast": 0, "user data": 0, "other": 0}
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        self.sock.bind(("lo", 0))
        self.sock.settimeout(0.2)
        self.stopped = False
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def kind(self, frame):
        if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00":
            return "other"
        ip = frame[14:]
        header = (ip[0] & 0x0F) * 4
        if ip[9] != 17 or len(ip) < header + 4:
            return "other"
        port = struct.unpack("!H", ip[header + 2:header + 4])[0]
        if port == self.multicast_port:
            return "discovery multicast"
        if self.unicast_first <= port < self.unicast_first + 250:
            return "discovery unicast" if (port - self.unicast_first) % 2 == 0 else "user data"
        return "other"

    def loop(self):
        while not self.stopped:
            try:
                frame, address = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            # Every packet on lo is seen going out and coming in: count it once.
            if self.on and address[2] == PACKET_OUTGOING:
                self.counts[self.kind(frame)] += 1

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
        counter.on = True
        time.sleep(window)
        counter.on = False
        per = {k: v / window / count for k, v in counter.counts.items()}
        discovery = per["discovery multicast"] + per["discovery unicast"]
        # Each multicast datagram reaches every other process.
        received = per["discovery multicast"] * (count - 1) + per["discovery unicast"]
        print("  steady state, per process and second: discovery %.1f packets sent (%.1f multicast, %.1f unicast),"
              " %.1f received; user data %.1f sent" % (discovery, per["discovery multicast"],
                                                       per["discovery unicast"], received, per["user data"]))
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
