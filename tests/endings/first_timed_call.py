"""The first call of a process that takes a time-out imports `datetime`,
which a signal handler's exception may cut short (Ctrl-C's KeyboardInterrupt
a moment into it) or which may be missing: python3 first_timed_call.py
<call> <failure> <vyn URI>, the call one of publish, readDataEvents, poll and
readMostRecent, the failure "interrupt" (the import raises
KeyboardInterrupt) or "missing" (sys.modules holds None for it).

The program says what the call raised, then calls again once the import
works, and says "then returned"."""
import sys

import ModKeshif
import ravivozur

call, failure, uri = sys.argv[1], sys.argv[2], ravivozur.Uri(sys.argv[3])
T = ModKeshif.Keshif.XY
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
ALL = T.staticGetDataEventFilter()
publisher = T.staticGetPublisher(FACTORY, uri, QOS, {})
subscriber = T.staticGetSubscriber(FACTORY, uri, QOS, {})
mrv = T.staticGetMrvSubscriber(FACTORY, uri, QOS, {})
sample = publisher.createDataEntity()
sample.setX(1.0)
sample.setY(2.0)
CALLS = {
    "publish": lambda: publisher.publish(sample, 0.1),
    "readDataEvents": lambda: subscriber.readDataEvents(ALL, 1, 0.01),
    "poll": lambda: subscriber.poll(1, 0.01),
    "readMostRecent": lambda: mrv.readMostRecent(0.01),
}


class Interrupting:
    """Imports of datetime raise KeyboardInterrupt, as a Ctrl-C inside them."""

    def find_spec(self, name, path=None, target=None):
        if name in ("datetime", "_datetime"):
            raise KeyboardInterrupt
        return None


assert "datetime" not in sys.modules
if failure == "interrupt":
    sys.meta_path.insert(0, Interrupting())
else:
    sys.modules["datetime"] = None
try:
    CALLS[call]()
    print("returned", flush=True)
except BaseException as raised:  # noqa: B902 - what was raised is the outcome
    print(type(raised).__name__, flush=True)
if failure == "interrupt":
    sys.meta_path.pop(0)
else:
    del sys.modules["datetime"]
CALLS[call]()
print("then returned", flush=True)
