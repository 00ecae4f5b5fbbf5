"""A Python program whose listener never returns, on a thread of the
middleware (DDS and vyn: for a sample of another process; OPC UA: for a
change a monitor-mode subscriber hears), while its script ends:
python3 listener_outstays.py <heard URI> spins|blocks <ending>.

The listener says "inside" and then runs Python for good (spins) or waits
for good where Python lets go of the interpreter lock (blocks). The script
then says "ending" and ends as <ending> says: "returns" (status 0), "exits"
(sys.exit(3)), "raises" (an uncaught RuntimeError, status 1) or "waits",
which returns too, for the test to press Ctrl-C while the end waits for the
listener. Over OPC UA the script publishes the changes itself."""
import sys
import threading
import time

import ModKeshif
import ModKeshxolif
import ravivozur

heard = ravivozur.Uri(sys.argv[1])
kind, ending = sys.argv[2:4]
OPCUA = sys.argv[1].startswith("opc.")
T = ModKeshxolif.Keshxolif.GpMeasurements if OPCUA else ModKeshif.Keshif.XY
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
PROPERTIES = {"opc.ps.pollingPeriodMs": "50"}
# Far past what discovery needs.
INSIDE_BOUND = 30.0

first = threading.Lock()
inside = threading.Event()


def say(line):
    print(line, flush=True)


def listener(subscriber, event):
    # What was queued before the subscription comes inside subscribeAsync,
    # on this thread; the listener stays for good on the middleware's own.
    if threading.current_thread() is threading.main_thread() or not first.acquire(blocking=False):
        return
    say("inside")
    inside.set()
    if kind == "spins":
        while True:
            pass
    threading.Event().wait()


listening = T.staticGetSubscriber(FACTORY, heard, QOS, PROPERTIES)
subscription = T.staticSubscribeAsync(listening, T.staticGetDataEventFilter(), listener)
publisher = T.staticGetPublisher(FACTORY, heard, QOS, PROPERTIES) if OPCUA else None
end = time.monotonic() + INSIDE_BOUND
value = 1.0
while not inside.wait(0.1) and time.monotonic() < end:
    if publisher is not None:
        # A change the monitor-mode subscriber reports.
        sample = publisher.createDataEntity()
        sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(value)
        publisher.publish(sample, 1.0)
        value += 1.0
if not inside.is_set():
    say("no listener call within %d s" % INSIDE_BOUND)
    sys.exit(1)
say("ending")
if ending == "exits":
    sys.exit(3)
if ending == "raises":
    raise RuntimeError("the script failed")
