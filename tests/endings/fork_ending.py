"""A Python station program that forks, again and again, as
ForkEndingProgram.cpp does: after it has used a middleware ("after"), or
before it has made anything ("before", the modules imported), then uses
them itself.

    python3 fork_ending.py <when> <ending> <out> <back> <children> <taken> [<vyn.rr>]

Its samples of keshxolif's GpMeasurements go out on <out> and come back on
<back>; given a vyn.rr URI (vyn.rr://host:port), it also serves keshif's
GpCmds there and calls it, and serves CplcCmds there for a peer. Each child ends with status 7 (0 for "end"):
- exit: sys.exit(7) at once;
- end: the end of the script, at once;
- sigterm: sys.exit(7) in its SIGTERM handler, which the program sends once
  the child is ready;
- use (before only): it uses the libraries as any program does (publishes
  and reads through the other process, serves and calls), is refused a vyn
  publisher at <taken> (a vyn.ps URI whose port another process holds),
  which the libraries log as an ERROR, and calls sys.exit(7) with its
  entities open;
- close-<kind> (after only): it closes the entity of that kind that it
  inherited (publisher, subscriber, mrv, subscription; given a vyn.rr URI
  client and server), which the program must still find working, and calls
  sys.exit(7); or (with-server) it calls sys.exit(7) inside the program's
  `with server:` block, whose end closes the server;
- multiprocessing: a child of multiprocessing's "fork" context, whose
  target uses the libraries so (before; with an OPC UA server, only the
  refused publisher: the child's os._exit would leave its session open
  there), or is refused that publisher because it is a forked child of the
  libraries' user (after), and calls sys.exit(7).
A child ends at once: it waits no longer than KESH_AT_ONCE_MS (a second by
default) in all from its fork (from its SIGTERM), its time on a CPU or
waiting for one aside (kesh_testing.child_ending); one that used the
libraries within ten times that of the end of its work. The program goes on
using its entities after each child. It prints nothing unless something
fails (but for the ERROR of each refused make of "before"), then exits 1."""
import multiprocessing
import os
import select
import signal
import sys
import time

import ModKeshif
import ModKeshxolif
import ravivozur
from kesh_testing import at_once_ms, child_ending, stacks_of

CHILD_STATUS = 7
CHILD_ENDS = at_once_ms() / 1000
USER_ENDS = 10 * CHILD_ENDS
# Within the program's time-out, so that a child that stands still in its
# work is shown.
CHILD_READY = 10 * USER_ENDS / 3
SAMPLE_ARRIVES = 10.0

when, ending = sys.argv[1], sys.argv[2]
out, back, children, taken = sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
service = sys.argv[7] if len(sys.argv) > 7 else None
K = ModKeshxolif.Keshxolif.GpMeasurements
GpCmds = ModKeshif.Keshif.GpCmds
CplcCmds = ModKeshif.Keshif.CplcCmds
factory = ravivozur.KorrFactory.getInstance()
qos = ravivozur.PsQoSList()


class GpService:
    def StartControlling(self):
        return "under control"


class CplcService:
    def PowerOn(self):
        return "camera powered"


class Station:
    """A subscriber of the samples coming back, a publisher of those going
    out and, given a vyn.rr URI, a server and a client of it; with
    `every_kind`, also a most-recent-value subscriber and a subscriber whose
    listener hears the samples coming back."""

    def __init__(self, every_kind=False):
        properties = {"opc.ps.pollingPeriodMs": "50"} if out.startswith("opc.ps:") else {}
        self.subscriber = K.staticGetSubscriber(factory, ravivozur.Uri(back), qos, properties)
        self.publisher = K.staticGetPublisher(factory, ravivozur.Uri(out), qos, properties)
        self.calls = []
        if service is not None:
            self.server = factory.getServer(ravivozur.Uri(service + "/server"))
            GpCmds.GpCmdsSyncService.registerService(self.server, "gp", GpService())
            CplcCmds.CplcCmdsSyncService.registerService(self.server, "CplcCmds", CplcService())
            self.client = GpCmds.GpCmdsSync.staticGetClient(factory, ravivozur.Uri(service + "/gp"),
                                                            ravivozur.RrQoSList(), {})
            self.calls.append(self.client.StartControlling)
        self.mrv = self.subscription = None
        if every_kind:
            self.mrv = K.staticGetMrvSubscriber(factory, ravivozur.Uri(back), qos, properties)
            self.listened = K.staticGetSubscriber(factory, ravivozur.Uri(back), qos, properties)
            self.heard = None
            self.subscription = K.staticSubscribeAsync(self.listened, K.staticGetDataEventFilter(), self.hear)

    def hear(self, subscriber, event):
        if event.hasValidData():
            self.heard = event.getData().getSensorArmA_Azimuth_Feedback_Pos_Actual()

    def close(self, kind):
        """In a child: closes what it inherited of `kind`."""
        if kind == "with-server":
            return
        entity = {"publisher": self.publisher, "subscriber": self.subscriber, "mrv": self.mrv,
                  "subscription": self.subscription, "client": getattr(self, "client", None),
                  "server": getattr(self, "server", None)}.get(kind)
        if entity is None:
            sys.exit("the child has no %s to close" % kind)
        entity.close()

    def publish_and_receive(self, value):
        # A clone has every field set, as vyn's subscribers require.
        sample = self.publisher.createDataEntity().clone()
        sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(value)
        end = time.monotonic() + SAMPLE_ARRIVES
        while time.monotonic() < end:
            self.publisher.publish(sample, 5.0)
            for event in self.subscriber.readDataEvents(K.staticGetDataEventFilter(), 100, 0.05):
                if event.hasValidData() and event.getData().getSensorArmA_Azimuth_Feedback_Pos_Actual() == value:
                    return
        sys.exit("the sample %g did not arrive within %g s" % (value, SAMPLE_ARRIVES))

    def most_recent_is(self, value):
        sample = self.publisher.createDataEntity().clone()
        sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(value)
        end = time.monotonic() + SAMPLE_ARRIVES
        while time.monotonic() < end:
            if any(latest.getSensorArmA_Azimuth_Feedback_Pos_Actual() == value
                   for latest in self.mrv.readMostRecent(0.05)):
                return
            self.publisher.publish(sample, 5.0)
        sys.exit("the most recent value was not %g within %g s" % (value, SAMPLE_ARRIVES))

    def goes_on(self, value):
        self.publish_and_receive(value)
        for call in self.calls:
            assert call() == "under control"
        if self.mrv is not None:
            self.most_recent_is(value)
        if self.subscription is not None:
            end = time.monotonic() + SAMPLE_ARRIVES
            while self.heard != value:
                if time.monotonic() > end:
                    sys.exit("the listener did not hear %g within %g s" % (value, SAMPLE_ARRIVES))
                time.sleep(0.005)


def make_at_taken_port():
    K.staticGetPublisher(factory, ravivozur.Uri(taken), qos, {})
    sys.exit("a publisher was made at %s, whose port is taken" % taken)


def refused_at_taken_port():
    """As in any program, a publisher at a taken port is refused, and the
    libraries log it."""
    try:
        make_at_taken_port()
    except ravivozur.TavoException as e:
        if "Address already in use" not in str(e):
            sys.exit("the publisher at %s was refused otherwise: %s" % (taken, e))


def use_as_any_program():
    """A child forked before the program used the libraries: they work as in
    any program, and refuse a publisher at a taken port as there."""
    station = Station()
    station.goes_on(0.25)
    refused_at_taken_port()
    station.goes_on(0.75)
    return station


def refused_as_a_forked_child():
    try:
        make_at_taken_port()
    except ravivozur.TavoException as e:
        if "forked child" not in str(e) or "end or exec" not in str(e):
            sys.exit("the publisher at %s was refused otherwise: %s" % (taken, e))


def multiprocessing_target(ready):
    if when == "after":
        refused_as_a_forked_child()
    elif out.startswith("opc.ps:"):
        # Its end (os._exit) would leave its session open on the server for a
        # minute, against the server's limit of ten.
        refused_at_taken_port()
    else:
        kept = use_as_any_program()
    os.write(ready, b"r")
    sys.exit(CHILD_STATUS)


def await_ready(ready, run, child, kill):
    """Waits until the child says it is ready for its end; one that does not
    within CHILD_READY, or ends first, is killed (its stacks shown) and fails
    the program."""
    readable, _, _ = select.select([ready], [], [], CHILD_READY)
    if not readable or os.read(ready, 1) != b"r":
        stacks = stacks_of(child) if not readable else "(it had ended)"
        kill()
        sys.exit("child %d was not ready for its end within %g s; its stacks:\n%s" % (run, CHILD_READY, stacks))


def killer(child):
    def kill():
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return kill


def fork_child(run):
    """Forks a child that ends as `ending` says, and waits for it. In a child
    that is to end at the end of the script: False."""
    sys.stdout.flush()
    sys.stderr.flush()
    ready, tell = os.pipe()
    if ending == "multiprocessing":
        process = multiprocessing.get_context("fork").Process(target=multiprocessing_target, args=(tell,))
        process.start()
        os.close(tell)
        await_ready(ready, run, process.pid, lambda: (process.kill(), process.join()))
        os.close(ready)
        told = time.monotonic()
        process.join(2 * USER_ENDS)
        took = time.monotonic() - told
        if process.exitcode != CHILD_STATUS or took > USER_ENDS:
            sys.exit("child %d ended with exit code %s after %.2f s" % (run, process.exitcode, took))
        return True
    forked = time.monotonic()
    child = os.fork()
    if child == 0:
        os.close(ready)
        end_child(tell)
        return False
    os.close(tell)
    within, status, stands_still = CHILD_ENDS, CHILD_STATUS, None
    if ending == "end":
        status = 0
    elif ending in ("sigterm", "use"):
        await_ready(ready, run, child, killer(child))
        forked = time.monotonic()
        if ending == "sigterm":
            os.kill(child, signal.SIGTERM)
        else:
            within, stands_still = USER_ENDS, 2 * USER_ENDS
    os.close(ready)
    why = child_ending(child, forked, within, status=status, stands_still=stands_still)
    if why is not None:
        sys.exit("child %d %s" % (run, why))
    return True


def end_child(tell):
    """The child's side: ends at once, or returns to end at the end of the
    script."""
    if ending == "exit":
        sys.exit(CHILD_STATUS)
    if ending.startswith("close-") or ending == "with-server":
        station.close(ending[len("close-"):] if ending.startswith("close-") else ending)
        sys.exit(CHILD_STATUS)
    if ending == "sigterm":
        signal.signal(signal.SIGTERM, lambda *_: sys.exit(CHILD_STATUS))
        os.write(tell, b"r")
        # Short sleeps: CPython looks for a signal that came between its last
        # look and the start of a sleep only once that sleep is over.
        while True:
            time.sleep(0.05)
    if ending == "use":
        kept = use_as_any_program()
        os.write(tell, b"r")
        sys.exit(CHILD_STATUS)


def fork_children():
    """False in a child that is to end at the end of the script."""
    for run in range(1, children + 1):
        if not fork_child(run):
            return False
        if station is not None:
            station.goes_on(float(run))
    return True


def main():
    if station is not None:
        station.goes_on(0.5)
    if ending == "with-server":
        # The children leave it by their sys.exit().
        with station.server:
            fork_children()
        return
    if fork_children() and station is None:
        Station().goes_on(0.5)


station = Station(every_kind=ending.startswith("close-")) if when == "after" else None
main()
