"""ListenerReadsProgram.cpp in Python: a listener, on a thread of the
middleware, reads the subscriber whose listener it is and another one in
every way, and the most recent values of both topics; it says what each read
did and how long it took, returns, and the program ends. Arguments and lines
as the C++ program's: <heard URI> <other URI> remote|write.

With a fourth argument, "wait", and a fifth, the URI of a topic of another
middleware that nobody publishes, the first listener call says "waiting" and
reads that topic with a count and a time-out of a minute, a wait that the
listener's thread does not hold up: the test then ends the program with
Ctrl-C."""
import os
import sys
import threading
import time

import ModKeshif
import ravivozur

LISTENER_BOUND = 30.0
WAIT = 1.0

heard, other = (ravivozur.Uri(a) for a in sys.argv[1:3])
write = sys.argv[3] == "write"
waiting_at = ravivozur.Uri(sys.argv[5]) if len(sys.argv) > 5 and sys.argv[4] == "wait" else None
T = ModKeshif.Keshif.XY
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
ALL = T.staticGetDataEventFilter()


def say(line):
    print(line, flush=True)


def events_of(*kinds):
    return T.staticGetDataEventFilter().setInstanceEvents(frozenset(kinds))


def timed(what, read):
    start = time.monotonic()
    took = lambda: int((time.monotonic() - start) * 1000)  # noqa: E731
    try:
        count = read()
        say("returned %s in %d ms: %d" % (what, took(), count))
    except ravivozur.TavoException as e:
        say("refused %s in %d ms: %s" % (what, took(), e))
    except Exception as e:  # noqa: BLE001 - any other failure is told as such
        say("failed %s in %d ms: %s" % (what, took(), e))


def read_all(subscriber, which):
    timed("readDataEvents with a time-out of " + which, lambda: len(subscriber.readDataEvents(ALL, 0, WAIT)))
    timed("readDataEvents with a count and a time-out of " + which,
          lambda: len(subscriber.readDataEvents(ALL, 5, WAIT)))
    timed("readDataEvents with a count of " + which, lambda: len(subscriber.readDataEvents(ALL, 5, 0.0)))
    timed("poll with a time-out of " + which, lambda: subscriber.poll(0, WAIT))


other_subscriber = T.staticGetSubscriber(FACTORY, other, QOS, {})
served = T.staticSubscribe(other_subscriber, ALL, lambda subscriber, event: None)
heard_latest = T.staticGetMrvSubscriber(FACTORY, heard, QOS, {})
other_latest = T.staticGetMrvSubscriber(FACTORY, other, QOS, {})
waited = T.staticGetSubscriber(FACTORY, waiting_at, QOS, {}) if waiting_at else None
listening = T.staticGetSubscriber(FACTORY, heard, QOS, {})
served_too = T.staticSubscribe(listening, events_of(ravivozur.InstanceEvent.REMOVED), lambda subscriber, event: None)
first = threading.Lock()
returned = threading.Event()


def listener(same, event):
    if not first.acquire(blocking=False):
        return
    start = time.monotonic()
    if waited is not None:
        say("waiting")
        waited.readDataEvents(ALL, 5, 60.0)
        say("the wait ended")
        return
    read_all(same, "same")
    read_all(other_subscriber, "other")
    timed("readMostRecent with a time-out of same", lambda: len(heard_latest.readMostRecent(WAIT)))
    timed("readMostRecent with a time-out of other", lambda: len(other_latest.readMostRecent(WAIT)))
    say("returned from the listener in %d ms" % int((time.monotonic() - start) * 1000))
    returned.set()


subscription = T.staticSubscribeAsync(
    listening, events_of(ravivozur.InstanceEvent.CREATED, ravivozur.InstanceEvent.UPDATED), listener)
publisher = T.staticGetPublisher(FACTORY, heard, QOS, {}) if write else None
if publisher is not None:
    value = publisher.createDataEntity()
    value.setX(1.0)
    value.setY(2.0)
end = time.monotonic() + LISTENER_BOUND
while not returned.is_set() and time.monotonic() < end:
    if publisher is not None and not first.locked():
        publisher.publish(value, 0.0)
    time.sleep(0.01)
if not returned.is_set():
    say("no listener call returned within %d s" % LISTENER_BOUND)
    # The end of the program would wait for the listener that never returns.
    os._exit(1)
subscription.close()
listening.close()
say("ended")
