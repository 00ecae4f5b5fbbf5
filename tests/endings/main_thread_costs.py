"""What makes, closes and drops cost on a Python program's main thread beside
another of its threads: python3 main_thread_costs.py <OPC UA entity URI>.

For each kind of entity, make-and-close, then make-then-drop, run in turns
on the main thread and on a thread of its own, one at a time and both on one
core, so that both meet the machine alike; each side times its own. One JSON
line per kind: {"kind", "main", "other"} with makes and closes per second (from the median time),
and "drop_main", "drop_other" with the median seconds a drop takes. A keeper
entity of each middleware holds what the loop would otherwise make anew each
time (the publishing endpoint, the DDS participant, the OPC UA session)."""
import json
import os
import queue
import statistics
import sys
import threading
import time

import ModKeshif
import ModKeshxolif
import ravivozur
from kesh_testing import free_port, process_domain

SECONDS_PER_KIND = 1.5
LEAST = 20

XY = ModKeshif.Keshif.XY
GP = ModKeshxolif.Keshxolif.GpMeasurements
GpCmds = ModKeshif.Keshif.GpCmds
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
RR_QOS = ravivozur.RrQoSList()

vyn = ravivozur.Uri("vyn.ps://127.0.0.1:%d/costs/xy" % free_port())
dds = ravivozur.Uri("dds.ps://%d/costs/xy" % process_domain(0))
opcua = ravivozur.Uri(sys.argv[1])
OPCUA_PROPERTIES = {"opc.ps.pollingPeriodMs": "50"}
# A few servers' ports in turn, so that a port is bound again only once the
# others have been.
servers = ["vyn.rr://127.0.0.1:%d/server" % free_port() for _ in range(4)]
client_uri = ravivozur.Uri("vyn.rr://127.0.0.1:%d/gp" % free_port())
keepers = [XY.staticGetPublisher(FACTORY, vyn, QOS, {}), XY.staticGetSubscriber(FACTORY, dds, QOS, {}),
           GP.staticGetPublisher(FACTORY, opcua, QOS, OPCUA_PROPERTIES)]
turn = [0]


def next_server():
    turn[0] += 1
    return FACTORY.getServer(ravivozur.Uri(servers[turn[0] % len(servers)]))


KINDS = {
    "vyn publisher": lambda: XY.staticGetPublisher(FACTORY, vyn, QOS, {}),
    "vyn subscriber": lambda: XY.staticGetSubscriber(FACTORY, vyn, QOS, {}),
    "vyn client": lambda: GpCmds.GpCmdsSync.staticGetClient(FACTORY, client_uri, RR_QOS, {}),
    "vyn server": next_server,
    "DDS publisher": lambda: XY.staticGetPublisher(FACTORY, dds, QOS, {}),
    "DDS subscriber": lambda: XY.staticGetSubscriber(FACTORY, dds, QOS, {}),
    "OPC UA publisher": lambda: GP.staticGetPublisher(FACTORY, opcua, QOS, OPCUA_PROPERTIES),
}


def make_and_close(make):
    start = time.perf_counter()
    make().close()
    return time.perf_counter() - start


def make_and_drop(make):
    entity = make()
    start = time.perf_counter()
    del entity
    return time.perf_counter() - start


class Elsewhere:
    """A thread of the program that runs one measurement at a time."""

    def __init__(self):
        self.asked = queue.Queue()
        self.answered = queue.Queue()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        os.sched_setaffinity(0, {CORE})
        while (work := self.asked.get()) is not None:
            try:
                self.answered.put((work(), None))
            except BaseException as failure:  # raised again on the main thread
                self.answered.put((None, failure))

    def run(self, work):
        self.asked.put(work)
        value, failure = self.answered.get()
        if failure is not None:
            raise failure
        return value

    def close(self):
        self.asked.put(None)
        self.thread.join()


# The threads of the middlewares, made with the keepers, run where they may.
CORE = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {CORE})
elsewhere = Elsewhere()
for kind, make in KINDS.items():
    make_and_close(make)  # what is made once (types, plug-ins) is made here
    times = {"main": [], "other": [], "drop_main": [], "drop_other": []}
    # Closes and drops in rounds of their own: what a drop leaves to a
    # middleware's thread (a vyn unregistration) would otherwise fall into
    # the make that follows it, always the same side's.
    for measure, main_side, other_side in ((make_and_close, "main", "other"),
                                           (make_and_drop, "drop_main", "drop_other")):
        end = time.monotonic() + SECONDS_PER_KIND
        while time.monotonic() < end or len(times[main_side]) < LEAST:
            times[main_side].append(measure(make))
            times[other_side].append(elsewhere.run(lambda: measure(make)))
    median = {key: statistics.median(values) for key, values in times.items()}
    print(json.dumps({"kind": kind, "main": 1 / median["main"], "other": 1 / median["other"],
                      "drop_main": median["drop_main"], "drop_other": median["drop_other"]}), flush=True)
elsewhere.close()
for keeper in keepers:
    keeper.close()
