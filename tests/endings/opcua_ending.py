"""A Python station program that ends with its OPC UA entities open: a
GpMeasurements subscriber with a listener, a most-recent-value subscriber and
a publisher over the entity URI it is given, in the mode it is given (poll or
monitor). It prints nothing unless something fails, then exits 1."""
import sys
import threading
import time

import ModKeshxolif
import ravivozur

uri, mode = ravivozur.Uri(sys.argv[1]), sys.argv[2]
K = ModKeshxolif.Keshxolif.GpMeasurements
factory = ravivozur.KorrFactory.getInstance()
qos = ravivozur.PsQoSList()
properties = {"opc.ps.pollingPeriodMs": "50"}
if mode == "poll":
    properties["opc.ps.usePollSubscriber"] = "1"

heard = threading.Event()
subscriber = K.staticGetSubscriber(factory, uri, qos, properties)
subscription = K.staticSubscribeAsync(subscriber, K.staticGetDataEventFilter(), lambda s, event: heard.set())
mrv = K.staticGetMrvSubscriber(factory, uri, qos, properties)
publisher = K.staticGetPublisher(factory, uri, qos, properties)
publisher.publish(publisher.createDataEntity(), 5.0)

# Until the first value and for at least 0.1 s, so that reads and
# notifications are under way at the end.
start = time.monotonic()
latest = []
while time.monotonic() - start < (0.1 if latest else 10.0):
    latest.extend(mrv.readMostRecent(0.02))
if not heard.wait(10.0) or not latest:
    sys.exit("the listener heard %s, the most recent value is %s" % (heard.is_set(), latest[:1] or "missing"))
