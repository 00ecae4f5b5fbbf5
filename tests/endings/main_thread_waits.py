"""Waits of a Python program's main thread that Ctrl-C ends, and daemon
threads busy with the libraries as the program ends:
python3 main_thread_waits.py <case> <URI> [<URI of a topic nobody publishes>].

- drop: main() subscribes to the topic with a listener that, on a thread of
  the middleware, sleeps for 30 s once called; main() says "waiting" and
  returns while it sleeps, and the drop of its locals waits for it.
- backlog-read, backlog-sleep, backlog-make: samples are already queued
  when the listener subscribes, so it runs on the main thread, inside
  subscribeAsync (it says "on the main thread"); it says "waiting" and reads
  the topic nobody publishes for a minute, sleeps for a minute, or makes an
  OPC UA subscriber of the third URI (a server that never answers).
- poll, poll-make: a poll on the main thread calls the subscription's
  listener, which says "waiting" and sleeps for a minute, or makes an OPC UA
  subscriber of the third URI.
- daemons: daemon threads publish over DDS and vyn, read, create samples and
  make and close entities (DDS publishers and subscribers, vyn subscribers)
  while the script ends; the URIs are the vyn topic and the DDS topic.
- opcua-makes <handler>: makes and closes OPC UA subscribers of the entity
  URI in a loop, inside a `try` whose `finally` says "finally", an atexit
  handler saying "atexit"; it says "waiting" as it starts. The handler:
  "exit" (SIGTERM calls sys.exit(3)), "timeout" (SIGALRM raises
  TimeoutError) or "interrupt" (Python's own for SIGINT).

In the first four a peer publishes the topic, and the test sends SIGINT
once the program said "waiting"; in the last it sends the handler's signal
to a program whose server answers, or accepts and never answers."""
import atexit
import os
import signal
import sys
import threading
import time

import ModKeshif
import ModKeshxolif
import ravivozur

T = ModKeshif.Keshif.XY
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
ALL = T.staticGetDataEventFilter()
FOREVER = 60.0


def say(line):
    print(line, flush=True)


def drop(uri):
    started = threading.Event()

    def listener(subscriber, event):
        # The first call from the middleware's thread; calls offered as the
        # listener subscribes run on the main thread, which must go on.
        if threading.current_thread() is threading.main_thread() or started.is_set():
            return
        started.set()
        time.sleep(30)

    def main():
        subscriber = T.staticGetSubscriber(FACTORY, uri, QOS, {})
        subscription = T.staticSubscribeAsync(subscriber, ALL, listener)  # noqa: F841 - dropped as main() returns
        if not started.wait(30):
            say("no listener call came")
            os._exit(1)
        say("waiting")

    main()
    say("the drop returned")


def backlog(uri, nobody, wait):
    subscriber = T.staticGetSubscriber(FACTORY, uri, QOS, {})
    queued = threading.Event()
    told = T.staticSubscribeAsyncNotifier(subscriber, ALL, lambda s: queued.set())
    if not queued.wait(30):
        say("no sample came")
        os._exit(1)
    # The notifier leaves the samples queued for the listener.
    told.close()
    waited = T.staticGetSubscriber(FACTORY, nobody, QOS, {}) if wait == "read" else None

    def listener(s, event):
        if threading.current_thread() is not threading.main_thread():
            return
        say("on the main thread")
        say("waiting")
        if waited is not None:
            waited.readDataEvents(ALL, 5, FOREVER)
        elif wait == "make":
            make_of_a_silent_server(nobody)
        else:
            time.sleep(FOREVER)
        say("the wait ended")

    subscription = T.staticSubscribeAsync(subscriber, ALL, listener)  # noqa: F841
    say("subscribeAsync returned")


def make_of_a_silent_server(uri):
    try:
        ModKeshxolif.Keshxolif.GpMeasurements.staticGetSubscriber(FACTORY, uri, QOS, {})
    except ravivozur.TavoException as e:
        say("refused: %s" % e)


def poll(uri, silent):
    subscriber = T.staticGetSubscriber(FACTORY, uri, QOS, {})

    def listener(s, event):
        say("waiting")
        if silent is not None:
            make_of_a_silent_server(silent)
        else:
            time.sleep(FOREVER)
        say("the wait ended")

    subscription = T.staticSubscribe(subscriber, ALL, listener)  # noqa: F841
    while True:
        subscriber.poll(0, FOREVER)


def daemons(uri, dds):
    publishers = [T.staticGetPublisher(FACTORY, u, QOS, {}) for u in (uri, dds)]
    subscribers = [T.staticGetSubscriber(FACTORY, u, QOS, {}) for u in (uri, dds)]
    ready = threading.Barrier(7)

    def publishing(publisher):
        ready.wait()
        while True:
            sample = publisher.createDataEntity()
            sample.setX(1.0)
            sample.setY(2.0)
            publisher.publish(sample, 0.0)

    def reading(subscriber):
        ready.wait()
        while True:
            subscriber.read(0)
            subscriber.readDataEvents(ALL, 1, 0.01)

    def making(u, publisher_too):
        ready.wait()
        while True:
            # A vyn publisher binds its endpoint, which the one above holds.
            if publisher_too:
                made = T.staticGetPublisher(FACTORY, u, QOS, {})
                made.createDataEntity()
                made.close()
            T.staticGetSubscriber(FACTORY, u, QOS, {}).close()

    for target, arguments in [(publishing, (p,)) for p in publishers] + [(reading, (s,)) for s in subscribers] + [
            (making, (uri, False)), (making, (dds, True))]:
        threading.Thread(target=target, args=arguments, daemon=True).start()
    ready.wait()
    time.sleep(0.3)
    globals().update(publishers=publishers, subscribers=subscribers)


def opcua_makes(uri, handler):
    if handler == "exit":
        signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(3))
    elif handler == "timeout":
        def timed_out(number, frame):
            raise TimeoutError("the make took too long")
        signal.signal(signal.SIGALRM, timed_out)
    atexit.register(say, "atexit")
    K = ModKeshxolif.Keshxolif.GpMeasurements
    properties = {"opc.ps.pollingPeriodMs": "50"}
    try:
        say("waiting")
        while True:
            K.staticGetSubscriber(FACTORY, uri, QOS, properties).close()
    finally:
        say("finally")


case, uri = sys.argv[1], ravivozur.Uri(sys.argv[2])
if case == "drop":
    drop(uri)
elif case == "poll":
    poll(uri, None)
elif case == "poll-make":
    poll(uri, ravivozur.Uri(sys.argv[3]))
elif case.startswith("backlog-"):
    backlog(uri, ravivozur.Uri(sys.argv[3]), case[len("backlog-"):])
elif case == "opcua-makes":
    opcua_makes(uri, sys.argv[3])
else:
    daemons(uri, ravivozur.Uri(sys.argv[3]))
say("done")
