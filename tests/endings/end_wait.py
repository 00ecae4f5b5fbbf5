"""EndWaitProgram.cpp in Python: a listener still running when the script
ends waits until the script has come to its end (sys.exit(3)), sleeps a
second (the end is then waiting for it), and makes a subscriber of each URI
it is given, or calls a vyn client of keshif's GpCmds made beforehand (in a
vyn listener an asynchronous one, whose future it does not wait for). The
entities stay open. Arguments and lines as the C++ program's, but that the
end is always the script's: return <heard URI> make <URI>... | return <heard
URI> call <GpCmds service URI>."""
import sys
import threading
import time

import ModKeshif
import ModKeshxolif
import ravivozur

LISTENER_BOUND = 30.0
RETURNED_STATUS = 3

FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
PROPERTIES = {"opc.ps.pollingPeriodMs": "50"}


def say(line):
    print(line, flush=True)


def took(start):
    return " in %d ms" % int((time.monotonic() - start) * 1000)


def type_of(uri):
    return ModKeshxolif.Keshxolif.GpMeasurements if uri.startswith("opc.") else ModKeshif.Keshif.XY


def timed(done, what, step):
    start = time.monotonic()
    try:
        detail = step()
        say(done + " " + what + took(start) + ("" if detail is None else ": %s" % detail))
    except ravivozur.TavoException as e:
        say("refused " + what + took(start) + ": " + str(e))
    except Exception as e:  # noqa: BLE001 - any other failure is told as such
        say("failed " + what + took(start) + ": " + str(e))


end, heard, action = sys.argv[1:4]
if end != "return" or action not in ("make", "call"):
    sys.exit("usage: end_wait.py return <heard URI> make <URI>... | call <service URI>")
made = sys.argv[4:] if action == "make" else []
caller = None
if action == "call":
    GpCmds = ModKeshif.Keshif.GpCmds
    kind = GpCmds.GpCmdsAsync if heard.startswith("vyn.") else GpCmds.GpCmdsSync
    caller = kind.staticGetClient(FACTORY, ravivozur.Uri(sys.argv[4]), ravivozur.RrQoSList(), {})
    if caller.asyncConnect().wait_for(10.0) != ravivozur.FutureStatus.ready:
        say("the service did not answer its client")
        sys.exit(1)
    caller.StopControlling()


def call():
    answer = caller.StopControlling()
    return answer if isinstance(answer, str) else "pending"

listening = threading.Event()
ended = threading.Event()
first = threading.Lock()
kept = []


def make(uri):
    def step():
        T = type_of(uri)
        kept.append(T.staticGetSubscriber(FACTORY, ravivozur.Uri(uri), QOS, PROPERTIES))
    return step


def listener(subscriber, event):
    # Not a call inside subscribeAsync, for the events it had queued (OPC
    # UA's first value): that would hold the script up.
    if threading.current_thread() is threading.main_thread() or not first.acquire(blocking=False):
        return
    say("listening")
    listening.set()
    ended.wait(LISTENER_BOUND)
    # Well inside the end's wait for the callback.
    time.sleep(1.0)
    acting = time.monotonic()
    if caller is not None:
        timed("answered", "call", call)
    for uri in made:
        kind = "DDS" if uri.startswith("dds.") else "vyn" if uri.startswith("vyn.") else "OPC UA"
        timed("made", kind + " subscriber", make(uri))
    say("returned from the listener" + took(acting))


T = type_of(heard)
subscriber = T.staticGetSubscriber(FACTORY, ravivozur.Uri(heard), QOS, PROPERTIES)
subscription = T.staticSubscribeAsync(subscriber, T.staticGetDataEventFilter(), listener)
# node-opcua-server reports a change of the OPC UA value: this script makes it.
changer = T.staticGetPublisher(FACTORY, ravivozur.Uri(heard), QOS, PROPERTIES) if heard.startswith("opc.") else None
deadline = time.monotonic() + 30.0
while not listening.is_set() and time.monotonic() < deadline:
    if changer is not None:
        sample = changer.createDataEntity()
        sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(time.monotonic() % 100000)
        changer.publish(sample, 5.0)
    listening.wait(0.05)
if changer is not None:
    changer.close()
if not listening.is_set():
    say("the listener was not called")
    sys.exit(1)
say("ending")
ended.set()
# Left open: the end of the program closes them.
sys.exit(RETURNED_STATUS)
