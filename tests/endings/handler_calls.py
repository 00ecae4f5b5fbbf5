"""A SIGHUP handler that raises nothing (a "reload") and calls the libraries
while the main thread waits more than a second in a make or a close, where
the handler runs inside that wait:
python3 handler_calls.py <case> <OPC UA entity URI of a server that answers>
<GpCmds service URI> <vyn topic> <DDS topic> <vyn URI of a free port>
[<OPC UA entity URI>].

The main thread says "waiting", then:
- opcua-make: makes an OPC UA subscriber of the last URI (a server that
  answers late, or never);
- vyn-make: makes a vyn publisher of the free port while the poller runs a
  listener of the vyn topic (which a peer publishes) that sleeps 4 s;
- close-vyn, close-dds: closes its subscriber of the vyn or DDS topic (which
  a peer publishes) while that subscriber's listener sleeps 4 s;
- close-vyn-publisher: closes its vyn publisher of the free port while the
  poller runs a listener of the vyn topic that sleeps 4 s;
and says "made", "refused: <why>" or "closed" once the call has returned,
then "done"; the program ends as its script does.

The handler says "reloading", then makes and uses and lets go of an entity
of every binding and kind, each step saying "<step> ok" or, where the
libraries refuse it with TavoException, "<step> refused: <why>":
an OPC UA subscriber of the answering server (made, read, closed), in
opcua-make one of the server the main thread waits for too, a vyn
subscriber of the free port (made, read, closed), a vyn client (made,
called, closed), a DDS publisher (made, published on, closed; not in
close-dds, where Fast DDS would hold its make until the sleeping listener
returns), a vyn subscriber let go of without a close, and in close-* what
the main thread is closing (published on, in close-vyn-publisher, which is
refused, then closed); then "reloaded"."""
import os
import signal
import sys
import threading
import time

import ModKeshif
import ModKeshxolif
import ravivozur

T = ModKeshif.Keshif.XY
K = ModKeshxolif.Keshxolif.GpMeasurements
GpCmds = ModKeshif.Keshif.GpCmds
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
ALL = T.staticGetDataEventFilter()
OPCUA_PROPERTIES = {"opc.ps.pollingPeriodMs": "50"}
# How long the listener that the main thread's call waits for sleeps.
ASLEEP = 4.0

case, answering, service, vyn_topic, dds_topic, own_vyn = sys.argv[1:7]
waited_for = sys.argv[7] if case == "opcua-make" else None
closing = None


def say(line):
    print(line, flush=True)


def step(name, work):
    try:
        work()
        say(name + " ok")
    except ravivozur.TavoException as e:
        say("%s refused: %s" % (name, e))


def opcua(uri):
    def work():
        subscriber = K.staticGetSubscriber(FACTORY, ravivozur.Uri(uri), QOS, OPCUA_PROPERTIES)
        subscriber.read(1)
        subscriber.close()
    return work


def vyn_subscriber():
    subscriber = T.staticGetSubscriber(FACTORY, ravivozur.Uri(own_vyn), QOS, {})
    subscriber.readDataEvents(ALL, 1, 0.0)
    subscriber.close()


def client():
    caller = GpCmds.GpCmdsSync.staticGetClient(FACTORY, ravivozur.Uri(service), ravivozur.RrQoSList(), {})
    caller.StopControlling()
    caller.close()


def dds_publisher():
    publisher = T.staticGetPublisher(FACTORY, ravivozur.Uri(dds_topic + "-own"), QOS, {})
    sample = publisher.createDataEntity()
    sample.setX(1.0)
    publisher.publish(sample, 1.0)
    publisher.close()


def dropped():
    T.staticGetSubscriber(FACTORY, ravivozur.Uri(own_vyn), QOS, {})


def reload(number, frame):
    say("reloading")
    step("opcua subscriber", opcua(answering))
    if waited_for is not None:
        step("opcua subscriber of the waited-for server", opcua(waited_for))
    step("vyn subscriber", vyn_subscriber)
    step("client", client)
    if case != "close-dds":
        step("dds publisher", dds_publisher)
    step("drop", dropped)
    if case == "close-vyn-publisher":
        step("publish on the closing publisher", lambda: closing.publish(closing.createDataEntity(), 1.0))
    if closing is not None:
        step("close of what the main thread closes", closing.close)
    say("reloaded")


signal.signal(signal.SIGHUP, reload)


def sleeping_subscriber(topic):
    """A subscriber of `topic` whose listener sleeps ASLEEP s on its first
    call, on the middleware's thread; returned once it sleeps."""
    subscriber = T.staticGetSubscriber(FACTORY, ravivozur.Uri(topic), QOS, {})
    asleep = threading.Event()

    def listener(s, event):
        if threading.current_thread() is threading.main_thread() or asleep.is_set():
            return
        asleep.set()
        time.sleep(ASLEEP)

    subscription = T.staticSubscribeAsync(subscriber, ALL, listener)
    if not asleep.wait(30):
        say("no sample came")
        os._exit(1)
    return subscriber, subscription


if case == "opcua-make":
    say("waiting")
    try:
        K.staticGetSubscriber(FACTORY, ravivozur.Uri(waited_for), QOS, OPCUA_PROPERTIES).close()
        say("made")
    except ravivozur.TavoException as e:
        say("refused: %s" % e)
elif case == "vyn-make":
    busy, busy_subscription = sleeping_subscriber(vyn_topic)
    say("waiting")
    T.staticGetPublisher(FACTORY, ravivozur.Uri(own_vyn), QOS, {})
    say("made")
elif case == "close-vyn-publisher":
    closing = T.staticGetPublisher(FACTORY, ravivozur.Uri(own_vyn), QOS, {})
    busy, busy_subscription = sleeping_subscriber(vyn_topic)
    say("waiting")
    closing.close()
    say("closed")
else:
    closing, closing_subscription = sleeping_subscriber(vyn_topic if case == "close-vyn" else dds_topic)
    say("waiting")
    closing.close()
    say("closed")
say("done")
