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
<count> signals <count>".

  timeouts <vyn|dds|opcua> <milliseconds> <URI>...
as SignalsProgram.cpp's: subscribers of a busy topic (one with a listener,
whose samples wake every read), a SIGALRM every 0.1 ms counted by a handler
of signal.signal, and each read, poll and call waiting out its time-out of
<milliseconds>; vyn also waits for the future of an asynchronous call. Says
"<case> took <microseconds> handled <count> longest <microseconds>" for
each: how often the handler ran inside the call, and the longest stretch of
the call without a run. Then "done" (or "lost samples", "<case> did not
time out: <what>").

  busy-read <dds.ps URI> <seconds>
a subscriber of a busy topic whose listener takes its samples: once it has
heard one, says "waiting" and reads data events until a count that never
comes, with a time-out of <seconds> (0: none)."""
import datetime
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

    def await_first(self):
        """Returns once a sample has come; ends the program, "lost samples",
        if none has in SAMPLE_BOUND s."""
        end = time.monotonic() + SAMPLE_BOUND
        while self.count == 0 and time.monotonic() < end:
            time.sleep(0.01)
        if self.count == 0:
            say("lost samples")
            sys.exit(1)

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


def timed(name, wait, handled):
    """Runs `wait`, which runs out its time-out, and says how it went; True
    when it timed out."""
    del handled[:]
    start = time.monotonic()
    try:
        wait()
    except ravivozur.TimeoutException:
        pass  # the call's own way of running out its time-out
    except Exception as e:  # noqa: BLE001 - said, and the case fails
        say("%s did not time out: %r" % (name, e))
        return False
    end = time.monotonic()
    # Runs of the handler inside the call only: those that the interpreter
    # makes once the call has returned are not the call's.
    runs = [t for t in handled if t < end]
    marks = [start] + runs + [end]
    longest = max(b - a for a, b in zip(marks, marks[1:]))
    say("%s took %d handled %d longest %d" % (name, (end - start) * 1e6, len(runs), longest * 1e6))
    return True


def timeouts(binding, milliseconds, uris):
    T = GP if binding == "opcua" else XY
    # Whole milliseconds, as a float of seconds may not be.
    timeout = datetime.timedelta(milliseconds=milliseconds)
    busy = ravivozur.Uri(uris[0])
    heard = Heard(T, busy)
    polled = T.staticGetSubscriber(FACTORY, busy, QOS, PROPERTIES)
    subscription = T.staticSubscribe(polled, T.staticGetDataEventFilter(), lambda s, e: None)  # noqa: F841
    latest = T.staticGetMrvSubscriber(FACTORY, ravivozur.Uri(uris[1]) if binding == "dds" else busy, QOS,
                                      PROPERTIES)
    blocking = waiting = None
    if binding == "vyn":
        service = ravivozur.Uri(uris[1])
        qos = ravivozur.RrQoSList()
        qos.append(ravivozur.ReplyTime(timeout))
        blocking = GpCmds.GpCmdsSync.staticGetClient(FACTORY, service, qos, {})
        # Its own time-out long: the wait for the future is what runs out.
        patient = ravivozur.RrQoSList()
        patient.append(ravivozur.ReplyTime(datetime.timedelta(seconds=60)))
        waiting = GpCmds.GpCmdsAsync.staticGetClient(FACTORY, service, patient, {})
    heard.await_first()
    handled = []
    signal.signal(signal.SIGALRM, lambda signum, frame: handled.append(time.monotonic()))
    signal.setitimer(signal.ITIMER_REAL, 0.0001, 0.0001)
    # A count that never comes: every read ends at its time-out.
    never = 1 << 40
    cases = [("readDataEvents", lambda: heard.subscriber.readDataEvents(T.staticGetDataEventFilter(), never, timeout)),
             ("poll", lambda: polled.poll(0, timeout)),
             ("readMostRecent", lambda: latest.readMostRecent(timeout))]
    if blocking:
        cases.append(("call", blocking.StopControlling))
        pending = waiting.StopControlling()

        def wait_for_the_future():
            status = pending.wait_for(timeout)
            if status != ravivozur.FutureStatus.timeout:
                raise RuntimeError("the future is %s" % status)

        cases.append(("future", wait_for_the_future))
    done = all([timed(name, wait, handled) for name, wait in cases])
    signal.setitimer(signal.ITIMER_REAL, 0)
    if done:
        say("done")


def busy_read(uri, seconds):
    heard = Heard(XY, ravivozur.Uri(uri))
    heard.await_first()
    say("waiting")
    heard.subscriber.readDataEvents(XY.staticGetDataEventFilter(), 1 << 40, seconds)
    say("read returned")


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "threads":
        threads(*sys.argv[2:])
    elif len(sys.argv) >= 5 and sys.argv[1] == "storm":
        storm(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    elif len(sys.argv) >= 5 and sys.argv[1] == "timeouts":
        timeouts(sys.argv[2], int(sys.argv[3]), sys.argv[4:])
    elif len(sys.argv) == 4 and sys.argv[1] == "busy-read":
        busy_read(sys.argv[2], float(sys.argv[3]))
    else:
        sys.exit(__doc__)
