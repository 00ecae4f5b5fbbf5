"""A Python station program that forks while it uses a middleware, again and
again, as ForkEndingProgram.cpp's "fork" does: each child calls sys.exit(0)
at once, with the entities it inherited open, and the program goes on using
them. Arguments: the entity URIs of keshxolif's GpMeasurements its samples go
out on and come back on, how many children to fork and, for vyn, where a
server of keshif's GpCmds listens (vyn.rr://host:port) that the program
serves and calls as well. It prints nothing unless something fails, then
exits 1. A child ends at once: it waits no longer than KESH_AT_ONCE_MS (a
second by default) in all, its time on a CPU or waiting for one aside
(kesh_testing.child_ending)."""
import os
import sys
import time

import ModKeshif
import ModKeshxolif
import ravivozur
from kesh_testing import at_once_ms, child_ending

CHILD_ENDS = at_once_ms() / 1000
SAMPLE_ARRIVES = 10.0

out, back, children = ravivozur.Uri(sys.argv[1]), ravivozur.Uri(sys.argv[2]), int(sys.argv[3])
K = ModKeshxolif.Keshxolif.GpMeasurements
factory = ravivozur.KorrFactory.getInstance()
qos = ravivozur.PsQoSList()
properties = {"opc.ps.pollingPeriodMs": "50"} if sys.argv[1].startswith("opc.ps:") else {}
subscriber = K.staticGetSubscriber(factory, back, qos, properties)
publisher = K.staticGetPublisher(factory, out, qos, properties)


class GpService:
    def StartControlling(self):
        return "under control"


# The calls that must still be answered after each child.
calls = []
if len(sys.argv) > 4:
    GpCmds = ModKeshif.Keshif.GpCmds
    server = factory.getServer(ravivozur.Uri(sys.argv[4] + "/server"))
    GpCmds.GpCmdsSyncService.registerService(server, "gp", GpService())
    client = GpCmds.GpCmdsSync.staticGetClient(factory, ravivozur.Uri(sys.argv[4] + "/gp"), ravivozur.RrQoSList(), {})
    calls.append(client.StartControlling)


def publish_and_receive(value):
    # A clone has every field set, as vyn's subscribers require.
    sample = publisher.createDataEntity().clone()
    sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(value)
    end = time.monotonic() + SAMPLE_ARRIVES
    while time.monotonic() < end:
        publisher.publish(sample, 5.0)
        for event in subscriber.readDataEvents(K.staticGetDataEventFilter(), 100, 0.05):
            if event.hasValidData() and event.getData().getSensorArmA_Azimuth_Feedback_Pos_Actual() == value:
                return
    sys.exit("the sample %g did not arrive within %g s" % (value, SAMPLE_ARRIVES))


def wait_for(child, run, forked):
    why = child_ending(child, forked, CHILD_ENDS)
    if why is not None:
        sys.exit("child %d %s" % (run, why))


def goes_on(value):
    publish_and_receive(value)
    for call in calls:
        assert call() == "under control"


goes_on(0.5)
for run in range(1, children + 1):
    sys.stdout.flush()
    sys.stderr.flush()
    forked = time.monotonic()
    child = os.fork()
    if child == 0:
        sys.exit(0)
    wait_for(child, run, forked)
    goes_on(float(run))
