"""ListenerEntitiesProgram.cpp in Python: a listener, on a thread of the
middleware (DDS and vyn: for a sample of another process; OPC UA: for a
change a monitor-mode subscriber hears, on the client's I/O thread), makes
every kind of entity, lets go of every kind made beforehand and, over vyn,
calls a blocking client without a reply time; main then checks that what it
made carries samples, and returns. Arguments and lines as the C++ program's:
<heard URI> <made URI> <before URI> [<GpCmds service URI>]. Over DDS the
instance publisher it tries is made from a keyless type's publisher, and
none is made beforehand (only keyed types have instances)."""
import os
import random
import sys
import threading
import time

import ModKeshif
import ModKeshxolif
import ravivozur

# Far past what any step needs: a listener that does not return fails the
# program instead of hanging it.
LISTENER_BOUND = 30.0
SAMPLE_BOUND = 10.0

heard, made_at, before_at = (ravivozur.Uri(a) for a in sys.argv[1:4])
service = ravivozur.Uri(sys.argv[4]) if len(sys.argv) > 4 else None
scheme = sys.argv[1].split(".", 1)[0]
DDS, VYN, OPCUA = scheme == "dds", scheme == "vyn", scheme == "opc"
T = ModKeshxolif.Keshxolif.GpMeasurements if OPCUA else ModKeshif.Keshif.XY
GpCmds = ModKeshif.Keshif.GpCmds
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
# Monitor mode, quick to sample; keys of the other middlewares are left alone.
PROPERTIES = {"opc.ps.pollingPeriodMs": "50"}


def say(line):
    print(line, flush=True)


def took(start):
    return " in %d ms" % int((time.monotonic() - start) * 1000)


def timed(done, kind, step):
    start = time.monotonic()
    try:
        step()
        say(done + " " + kind + took(start))
    except ravivozur.TavoException as e:
        say("refused " + kind + took(start) + ": " + str(e))
    except Exception as e:  # noqa: BLE001 - any other failure is told as such
        say("failed " + kind + took(start) + ": " + str(e))


def set_value(sample, value):
    if OPCUA:
        sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(value)
    else:
        sample.setX(value)
        sample.setY(-value)


def value_of(sample):
    return sample.getSensorArmA_Azimuth_Feedback_Pos_Actual() if OPCUA else sample.getX()


def receives(subscriber, wanted=lambda sample: True):
    end = time.monotonic() + SAMPLE_BOUND
    while time.monotonic() < end:
        for event in subscriber.readDataEvents(T.staticGetDataEventFilter(), 100, 0.05):
            if event.hasValidData() and wanted(event.getData()):
                return True
    return False


def carried(kind, yes, otherwise):
    say("carried " + kind if yes else "lost %s: %s" % (kind, otherwise))


def connected(client):
    return client.asyncConnect().wait_for(10.0) == ravivozur.FutureStatus.ready


before = {
    "publisher": T.staticGetPublisher(FACTORY, before_at, QOS, PROPERTIES),
    "subscriber": T.staticGetSubscriber(FACTORY, heard, QOS, PROPERTIES),
    "latest": T.staticGetMrvSubscriber(FACTORY, heard, QOS, PROPERTIES),
}
before["subscription"] = T.staticSubscribeAsync(before["subscriber"], T.staticGetDataEventFilter(),
                                                lambda subscriber, event: None)
caller = None
if VYN:
    before["client"] = GpCmds.GpCmdsAsync.staticGetClient(FACTORY, service, ravivozur.RrQoSList(), {})
    # Without a reply time: the call waits for its reply as long as it takes.
    caller = GpCmds.GpCmdsSync.staticGetClient(FACTORY, service, ravivozur.RrQoSList(), {})
    if not (connected(before["client"]) and connected(caller)):
        say("the service did not answer its clients")
        sys.exit(1)
    # The service answers at once outside a listener.
    caller.StopControlling()

made = {}
published = 4242.0 + random.randrange(1000)
first = threading.Lock()
returned = threading.Event()
longest = [0.0]


def make(key, factory):
    def step():
        made[key] = factory()
    return step


def let_go(key, close):
    def step():
        if close:
            before[key].close()
        # The last reference: the entity is destroyed here.
        del before[key]
    return step


def call():
    start = time.monotonic()
    try:
        say("answered call%s: %s" % (took(start), caller.StopControlling()))
    except ravivozur.TavoException as e:
        say("refused call%s: %s" % (took(start), e))
    except Exception as e:  # noqa: BLE001
        say("failed call%s: %s" % (took(start), e))


def publish_in_listener():
    sample = made["publisher"].createDataEntity()
    set_value(sample, published)
    made["publisher"].publish(sample, 5.0)


def listener(subscriber, event):
    start = time.monotonic()
    if first.acquire(blocking=False):
        timed("made", "publisher", make("publisher", lambda: T.staticGetPublisher(FACTORY, made_at, QOS, PROPERTIES)))
        if DDS:
            timed("made", "instance publisher", make("instance", lambda: before["publisher"].createInstancePublisher(
                before["publisher"].createDataEntity())))
        timed("made", "subscriber", make("subscriber", lambda: T.staticGetSubscriber(FACTORY, heard, QOS, PROPERTIES)))
        timed("made", "most-recent-value subscriber",
              make("latest", lambda: T.staticGetMrvSubscriber(FACTORY, heard, QOS, PROPERTIES)))
        if VYN:
            timed("made", "client", make("client", lambda: GpCmds.GpCmdsAsync.staticGetClient(
                FACTORY, service, ravivozur.RrQoSList(), {})))
        if OPCUA and "publisher" in made:
            timed("published", "sample", publish_in_listener)
        timed("closed", "publisher", let_go("publisher", True))
        timed("destroyed", "subscription", let_go("subscription", False))
        timed("closed", "subscriber", let_go("subscriber", True))
        timed("destroyed", "most-recent-value subscriber", let_go("latest", False))
        if VYN:
            timed("closed", "client", let_go("client", True))
            call()
        say("returned from the listener" + took(start))
        returned.set()
    longest[0] = max(longest[0], time.monotonic() - start)


listening = T.staticGetSubscriber(FACTORY, heard, QOS, PROPERTIES)
subscription = T.staticSubscribeAsync(listening, T.staticGetDataEventFilter(), listener)
if not returned.wait(LISTENER_BOUND):
    say("no listener call returned within %d s" % LISTENER_BOUND)
    # The end of the program would wait for the listener that never returns.
    os._exit(1)

if "subscriber" in made:
    carried("subscriber", receives(made["subscriber"]), "no sample came")
if "latest" in made:
    end = time.monotonic() + SAMPLE_BOUND
    value = []
    while not value and time.monotonic() < end:
        value = made["latest"].readMostRecent(0.1)
    carried("most-recent-value subscriber", bool(value), "no value came")
if "publisher" in made:
    # A subscriber of its topic, made here, receives what it publishes now.
    checker = T.staticGetSubscriber(FACTORY, made_at, QOS, PROPERTIES)
    sample = made["publisher"].createDataEntity()
    set_value(sample, published + 1)
    arrived = False
    end = time.monotonic() + SAMPLE_BOUND
    while not arrived and time.monotonic() < end:
        made["publisher"].publish(sample, 1.0)
        arrived = any(e.hasValidData() and value_of(e.getData()) == published + 1
                      for e in checker.readDataEvents(T.staticGetDataEventFilter(), 100, 0.1))
    carried("publisher", arrived, "its sample did not arrive")
    checker.close()
if "instance" in made:
    made["instance"].publish(made["instance"].createDataEntity(), 1.0)
    carried("instance publisher", True, "")
if "client" in made:
    answer = made["client"].StopControlling()
    answered = answer.wait_for(10.0) == ravivozur.FutureStatus.ready
    try:
        answered = answered and answer.get() is not None
    except Exception:  # noqa: BLE001
        answered = False
    carried("client", answered, "its call was not answered")
afterwards = T.staticGetSubscriber(FACTORY, heard, QOS, PROPERTIES)
carried("subscriber made afterwards", receives(afterwards), "no sample came")
afterwards.close()

subscription.close()
listening.close()
say("longest listener call returned in %d ms" % int(longest[0] * 1000))
say("ended")
