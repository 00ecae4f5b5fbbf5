"""Interpreter-lock and lifetime scenarios of the measurement classes, each
run in a process of its own by test_gil.py:
python3 gil_scenarios.py <scenario> <port>."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

import ravivozur  # noqa: E402
from kesh_testing import Feed, scenario_main, wait_or_exit  # noqa: E402
from samples import K, NAMES, STRUCTS, fill, read_back, uri  # noqa: E402

FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
NAME = "GpMeasurements"
CLS = getattr(K, NAME)
STRUCT = STRUCTS[NAMES.index(NAME)]


def start_feed(port):
    publisher = CLS.staticGetPublisher(FACTORY, uri(port, NAME), QOS, {})
    return Feed(publisher, fill(publisher.createDataEntity(), STRUCT, 1))


def subscriber(port):
    return CLS.staticGetSubscriber(FACTORY, uri(port, NAME), QOS, {})


def subscribe(sub, callback):
    return CLS.staticSubscribeAsync(sub, CLS.staticGetDataEventFilter(), callback)


def entities_while_callback_pending(port):
    feed = start_feed(port)
    sub = subscriber(port)
    calls = []
    handle = subscribe(sub, lambda s, e: calls.append(1))
    wait_or_exit(lambda: calls)
    # Each creation waits for the poller thread, which keeps wanting the lock
    # for callbacks: a creation that held it would stall for 5 s.
    made, slowest = [], 0.0
    for i in range(3):
        topic = uri(port, "Cam%d" % i)
        for make in (K.CamMeasurements.staticGetSubscriber, K.CamMeasurements.staticGetPublisher,
                     K.CamMeasurements.staticGetMrvSubscriber):
            start = time.monotonic()
            made.append(make(FACTORY, topic, QOS, {}))
            slowest = max(slowest, time.monotonic() - start)
    for m in made:
        m.close()
    if slowest > 4.5:
        raise SystemExit("a creation stalled: %.1f s" % slowest)
    handle.close()
    sub.close()
    feed.stop()


def close_subscriber_in_callback(port):
    feed = start_feed(port)
    sub = subscriber(port)
    inside, took = threading.Event(), []

    def callback(s, e):
        inside.set()
        if not took:
            start = time.monotonic()
            s.close()
            took.append(time.monotonic() - start)

    handle = subscribe(sub, callback)
    wait_or_exit(lambda: took)
    sub.close()
    # On the poller thread the unregistration is done at once; waiting for
    # its confirmation there would stall the poller.
    if took[0] > 1.0:
        raise SystemExit("close from its own callback took %.1f s" % took[0])
    handle.close()
    feed.stop()


def exit_with_live_subscriptions(port):
    feed = start_feed(port)
    subs = [subscriber(port) for _ in range(2)]
    calls = []
    handles = [subscribe(s, lambda s, e: calls.append(e)) for s in subs]
    notifier = CLS.staticSubscribeAsyncNotifier(subscriber(port), CLS.staticGetDataEventFilter(),
                                                lambda s: calls.append(s))
    wait_or_exit(lambda: len(calls) > 10)
    # Everything stays open, the feed still publishing, and the program ends.
    globals().update(feed=feed, subs=subs, handles=handles, notifier=notifier)


def events_and_loans_outlive_their_sources(port):
    feed = start_feed(port)
    sub = subscriber(port)
    kept, views = [], []
    handle = subscribe(sub, lambda s, e: kept.append(e))
    wait_or_exit(lambda: len(kept) > 3)
    handle.close()
    end = time.monotonic() + 10
    while len(views) < 3 and time.monotonic() < end:
        loan = sub.loanedRead()
        if loan is not None:
            views.append(loan.getData())
            loan.close()
        time.sleep(0.01)
    sub.close()
    del sub, handle
    feed.stop()
    expected = read_back(feed.sample, STRUCT)
    assert len(views) == 3
    for e in kept:
        assert e.hasValidData() and read_back(e.getData(), STRUCT) == expected
    for v in views:
        assert read_back(v, STRUCT) == expected


SCENARIOS = {
    "entities_pending": entities_while_callback_pending,
    "close_subscriber_in_callback": close_subscriber_in_callback,
    "exit_live": exit_with_live_subscriptions,
    "kept_after_source": events_and_loans_outlive_their_sources,
}

if __name__ == "__main__":
    scenario_main(SCENARIOS)
