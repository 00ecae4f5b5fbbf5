"""SignalsProgram.cpp in Python: a program that meets the process's signals
while it uses the libraries. Arguments and lines as the C++ program's:

  threads <vyn.ps URI> <vyn.rr URI of a GpCmds service> <vyn.rr URI of its own server> <dds.ps URI> <opc.ps URI>
makes entities of every binding, publishes on each until its listener has
heard a sample and calls the service once, then says "flowed" (or "lost
<what>") and waits for "end" on its input.

  storm <vyn|dds|opcua> <seconds> <URI>...
counts SIGALRM in a handler of its own (signal.signal, which Python installs
without SA_RESTART) while a timer sends it every 0.5 ms and the main thread
makes and closes (DDS: drops) entities of the binding; says "refused <kind>:
<what>" for each make or close that fails, then "made <count> refused
<count> signals <count>"."""
import signal
import sys
import time

import ModKeshif
import ModKeshxolif
import ravivozur

XY = ModKeshif.Keshif.XY
GP = ModKeshxolif.Keshxolif.GpMeasurements
GpCmds = ModKeshif.Keshif.GpCmds
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
RR_QOS = ravivozur.RrQoSList()
# Quick to sample; the keys of the other middlewares are left alone.
PROPERTIES = {"opc.ps.pollingPeriodMs": "50"}
SAMPLE_BOUND = 20.0


def say(line):
    print(line, flush=True)


def fill(sample, i):
    if hasattr(sample, "setX"):
        sample.setX(i)
        sample.setY(-i)
    else:
        sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(i)


class Heard:
    """A subscriber whose listener counts what it hears."""

    def __init__(self, T, uri):
        self.count = 0
        self.subscriber = T.staticGetSubscriber(FACTORY, uri, QOS, PROPERTIES)
        self.subscription = T.staticSubscribeAsync(self.subscriber, T.staticGetDataEventFilter(), self._heard)

    def _heard(self, subscriber, event):
        if event.hasValidData():
            self.count += 1


def flows(publisher, heard):
    end = time.monotonic() + SAMPLE_BOUND
    i = 0
    while time.monotonic() < end:
        i += 1
        sample = publisher.createDataEntity()
        fill(sample, i)
        publisher.publish(sample, 5.0)
        if heard.count > 0:
            return True
        time.sleep(0.02)
    return False


def threads(vyn, service, server, dds, opcua):
    vyn, service, server, dds, opcua = (ravivozur.Uri(u) for u in (vyn, service, server, dds, opcua))
    made = {
        "vyn": (XY.staticGetPublisher(FACTORY, vyn, QOS, {}), Heard(XY, vyn)),
        "dds": (XY.staticGetPublisher(FACTORY, dds, QOS, {}), Heard(XY, dds)),
        "opcua": (GP.staticGetPublisher(FACTORY, opcua, QOS, PROPERTIES), Heard(GP, opcua)),
    }
    latest = XY.staticGetMrvSubscriber(FACTORY, dds, QOS, {})
    client = GpCmds.GpCmdsSync.staticGetClient(FACTORY, service, RR_QOS, {})
    own = FACTORY.getServer(server)
    lost = [name + " samples" for name, (publisher, heard) in made.items() if not flows(publisher, heard)]
    try:
        client.StopControlling()
    except ravivozur.TavoException as e:
        lost.append("the call: %s" % e)
    for what in lost:
        say("lost " + what)
    if not lost:
        say("flowed")
    for line in sys.stdin:
        if line.strip() == "end":
            break
    own.close()
    client.close()
    latest.close()


def storm(binding, seconds, uris):
    received = [0]

    def counted(signum, frame):
        received[0] += 1

    signal.signal(signal.SIGALRM, counted)
    signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
    if binding == "vyn":
        topic, service, server = (ravivozur.Uri(u) for u in uris[:3])
        kinds = {
            "publisher": lambda: XY.staticGetPublisher(FACTORY, topic, QOS, {}).close(),
            "subscriber": lambda: XY.staticGetSubscriber(FACTORY, topic, QOS, {}).close(),
            "client": lambda: GpCmds.GpCmdsAsync.staticGetClient(FACTORY, service, RR_QOS, {}).close(),
            "server": lambda: FACTORY.getServer(server).close(),
        }
    elif binding == "dds":
        topic = ravivozur.Uri(uris[0])

        def listened():
            subscriber = XY.staticGetSubscriber(FACTORY, topic, QOS, {})
            subscription = XY.staticSubscribeAsync(subscriber, XY.staticGetDataEventFilter(), lambda s, e: None)
            del subscription, subscriber

        kinds = {
            "publisher": lambda: XY.staticGetPublisher(FACTORY, topic, QOS, {}),
            "subscriber": listened,
            "most-recent-value subscriber": lambda: XY.staticGetMrvSubscriber(FACTORY, topic, QOS, {}),
        }
    else:
        topic = ravivozur.Uri(uris[0])
        kinds = {
            "publisher": lambda: GP.staticGetPublisher(FACTORY, topic, QOS, PROPERTIES).close(),
            "subscriber": lambda: GP.staticGetSubscriber(FACTORY, topic, QOS, PROPERTIES).close(),
        }
    made = refused = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for kind, make_and_close in kinds.items():
            try:
                make_and_close()
                made += 1
            except ravivozur.TavoException as e:
                refused += 1
                say("refused %s: %s" % (kind, e))
    signal.setitimer(signal.ITIMER_REAL, 0)
    say("made %d refused %d signals %d" % (made, refused, received[0]))


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "threads":
        threads(*sys.argv[2:])
    elif len(sys.argv) >= 5 and sys.argv[1] == "storm":
        storm(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    else:
        sys.exit(__doc__)
