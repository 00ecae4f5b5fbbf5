"""Scenarios that used to deadlock or stall, each run in a process of its own
by test_gil.py: python3 gil_scenarios.py <scenario> <port>."""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

import ravivozur  # noqa: E402
from kesh_testing import Feed, scenario_main, wait_or_exit  # noqa: E402
from samples import K, NAMES, STRUCTS, fill, uri  # noqa: E402

FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
STRUCT = STRUCTS[NAMES.index("ObpSv")]


def start_feed(port):
    publisher = K.ObpSv.staticGetPublisher(FACTORY, uri(port, "ObpSv"), QOS, {})
    return Feed(publisher, fill(publisher.createDataEntity(), STRUCT, 1))


def subscriber(port):
    return K.ObpSv.staticGetSubscriber(FACTORY, uri(port, "ObpSv"), QOS, {})


def any_filter():
    return K.ObpSv.staticGetDataEventFilter()


def close_handle_during_callback(port, drop):
    feed = start_feed(port)
    sub = subscriber(port)
    inside, release = threading.Event(), threading.Event()

    def slow(s, e):
        inside.set()
        release.wait(0.3)

    handle = K.ObpSv.staticSubscribeAsync(sub, any_filter(), slow)
    wait_or_exit(inside.is_set)
    if drop:
        del handle
    else:
        handle.close()
    release.set()
    sub.close()
    feed.stop()


def entities_while_callback_pending(port):
    feed = start_feed(port)
    sub = subscriber(port)
    calls = []
    handle = K.ObpSv.staticSubscribeAsync(sub, any_filter(), lambda s, e: calls.append(1))
    wait_or_exit(lambda: calls)
    # Each creation waits for the poller, which keeps wanting the lock for
    # callbacks: holding the lock meanwhile stalls every creation by 5 s.
    made, handles, slowest = [], [], 0.0

    def timed(create):
        nonlocal slowest
        start = time.monotonic()
        made = create()
        slowest = max(slowest, time.monotonic() - start)
        return made

    for i in range(5):
        topic = uri(port, "XY%d" % i)
        xy = timed(lambda: K.XY.staticGetSubscriber(FACTORY, topic, QOS, {}))
        made += [xy, timed(lambda: K.XY.staticGetPublisher(FACTORY, topic, QOS, {})),
                 timed(lambda: K.XY.staticGetMrvSubscriber(FACTORY, topic, QOS, {}))]
        handles.append(timed(lambda: K.XY.staticSubscribeAsync(xy, K.XY.staticGetDataEventFilter(),
                                                               lambda s, e: None)))
    for h in handles:
        h.close()
    for m in made:
        m.close()
    if slowest > 4.5:
        raise SystemExit("a creation stalled: %.1f s" % slowest)
    handle.close()
    sub.close()
    feed.stop()


def close_subscriber_during_callback(port, from_callback):
    feed = start_feed(port)
    sub = subscriber(port)
    inside, release, closed = threading.Event(), threading.Event(), []

    def callback(s, e):
        inside.set()
        if from_callback and not closed:
            start = time.monotonic()
            s.close()
            closed.append(time.monotonic() - start)
        release.wait(0.3)

    handle = K.ObpSv.staticSubscribeAsync(sub, any_filter(), callback)
    wait_or_exit(inside.is_set)
    start = time.monotonic()
    sub.close()
    release.set()
    if time.monotonic() - start > 4.0:
        raise SystemExit("close stalled")
    # On the poller thread the unregistration is done at once; waiting for
    # its confirmation there would stall the poller.
    if from_callback:
        wait_or_exit(lambda: closed)
        if closed[0] > 1.0:
            raise SystemExit("close from its own callback took %.1f s" % closed[0])
    handle.close()
    feed.stop()


def exit_with_live_subscriptions(port):
    feed = start_feed(port)
    subs = [subscriber(port) for _ in range(3)]
    calls = []
    handles = [K.ObpSv.staticSubscribeAsync(s, any_filter(), lambda s, e: calls.append(e)) for s in subs]
    notifier = K.ObpSv.staticSubscribeAsyncNotifier(subscriber(port), any_filter(), lambda s: calls.append(s))
    wait_or_exit(lambda: len(calls) > 10)
    # Leave everything open, the feed still publishing, and exit.
    globals().update(feed=feed, subs=subs, handles=handles, notifier=notifier)


def event_kept_after_callback(port):
    feed = start_feed(port)
    sub = subscriber(port)
    kept = []
    handle = K.ObpSv.staticSubscribeAsync(sub, any_filter(), lambda s, e: kept.append(e))
    wait_or_exit(lambda: len(kept) > 3)
    handle.close()
    sub.close()
    del sub, handle
    feed.stop()
    for e in kept:
        assert e.hasValidData() and e.getData().getValue() == e.data.getValue()
        e.getData().getCommon().getDisplay_value()


def loan_view_after_loan(port):
    feed = start_feed(port)
    sub = subscriber(port)
    views, chained = [], []
    end = time.monotonic() + 10
    while (len(views) < 5 or not chained) and time.monotonic() < end:
        # The loan object is dropped at once: its view must keep it.
        try:
            chained.append(sub.loanedRead().getData().getValue())
        except AttributeError:  # nothing to loan yet
            pass
        loan = sub.loanedRead()
        if loan is not None:
            views.append(loan.getData())
            loan.close()
        time.sleep(0.01)
    assert chained and len(views) >= 5
    sub.close()
    del sub
    feed.stop()
    for v in views:
        assert v.getValue() == chained[0]
        v.getCommon().getDisplay_value()


SCENARIOS = {
    "close_handle": lambda p: close_handle_during_callback(p, drop=False),
    "drop_handle": lambda p: close_handle_during_callback(p, drop=True),
    "entities_pending": entities_while_callback_pending,
    "close_subscriber": lambda p: close_subscriber_during_callback(p, from_callback=False),
    "close_subscriber_in_callback": lambda p: close_subscriber_during_callback(p, from_callback=True),
    "exit_live": exit_with_live_subscriptions,
    "event_kept": event_kept_after_callback,
    "loan_view": loan_view_after_loan,
}

if __name__ == "__main__":
    scenario_main(SCENARIOS)
