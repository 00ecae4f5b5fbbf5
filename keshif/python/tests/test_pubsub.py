"""Publishing and subscribing from Python over vyn on 127.0.0.1."""
import datetime
import os
import subprocess
import sys
import threading
import time

import pytest

import ravivozur
from kesh_testing import wait_until
from samples import K, NAMES, STRUCTS, fill, matches, uri

HERE = os.path.dirname(__file__)
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()


@pytest.fixture
def peer(port):
    process = subprocess.Popen([sys.executable, os.path.join(HERE, "publisher_peer.py"), str(port), "3"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "ready"
        yield process
    finally:
        process.stdin.close()
        assert process.wait(timeout=20) == 0


def test_every_type_round_trips_between_two_processes(port, peer):
    subscribers = {n: getattr(K, n).staticGetSubscriber(FACTORY, uri(port, n), QOS, {}) for n in NAMES}
    received = {}

    def all_arrived():
        for name, subscriber in subscribers.items():
            if name not in received:
                samples = subscriber.read(1)
                if samples:
                    received[name] = samples[0]
        return len(received) == len(NAMES)

    assert wait_until(all_arrived, 20.0), sorted(set(NAMES) - set(received))
    for struct in STRUCTS:
        sample = received[struct.get("name")]
        assert type(sample) is getattr(K, struct.get("name"))
        assert matches(sample, struct, 3), struct.get("name")
    for subscriber in subscribers.values():
        subscriber.close()


class Link:
    """A publisher and a subscriber of one type in this process."""

    def __init__(self, port, name="ObpSv"):
        self.cls = getattr(K, name)
        self.struct = STRUCTS[NAMES.index(name)]
        self.publisher = self.cls.staticGetPublisher(FACTORY, uri(port, name), QOS, {})
        self.subscriber = self.cls.staticGetSubscriber(FACTORY, uri(port, name), QOS, {})
        self.seed = 0
        # A subscriber joins some time after both exist.
        probe = self.sample()
        assert wait_until(lambda: self.publish(probe) or self.subscriber.read(0))
        time.sleep(0.2)
        self.subscriber.read(0)

    def sample(self, seed=None):
        self.seed = self.seed + 1 if seed is None else seed
        return fill(self.publisher.createDataEntity(), self.struct, self.seed)

    def publish(self, sample):
        self.publisher.publish(sample, 1.0)

    def events(self, n, timeout=5.0):
        got = []
        end = time.monotonic() + timeout
        while len(got) < n and time.monotonic() < end:
            got += self.subscriber.readDataEvents(self.cls.staticGetDataEventFilter(), 0, 0.1)
        return got


@pytest.fixture
def link(port):
    made = Link(port)
    yield made
    made.subscriber.close()
    made.publisher.close()


def test_read_takes_samples_in_order_and_refuses_bad_counts(link):
    for seed in (11, 12, 13):
        link.publish(link.sample(seed))
    got = []
    assert wait_until(lambda: got.extend(link.subscriber.read(2)) or len(got) >= 3)
    assert [s.getValue() for s in got] == [fill(link.sample(), link.struct, s).getValue() for s in (11, 12, 13)]
    assert link.subscriber.read(5) == []
    for bad in (-1, 2.5, "x"):
        with pytest.raises(TypeError):
            link.subscriber.read(bad)
    with pytest.raises(TypeError):
        link.subscriber.readInstance(None)
    x = link.subscriber.createDataEntity()
    assert x is not link.subscriber.createDataEntity()
    assert link.subscriber.readInstance(x) is None
    assert link.subscriber.readInstanceValue(x, link.subscriber.createDataEntity()) is False
    with pytest.raises(TypeError):
        link.subscriber.readInstance(K.GpTarget.staticCreateDataEntity(link.publisher.getTavo()))


def test_events_carry_samples_and_outlive_their_subscriber(link):
    link.publish(link.sample(21))
    events = link.events(1)
    assert len(events) == 1
    event = events[0]
    assert event.hasValidData() and event.getData().getValue() == event.data.getValue()
    assert event.getInstanceEvent() == event.event
    assert event.state == ravivozur.InstanceState.ALIVE
    assert abs(event.sourceTimestamp - time.time()) < 60
    with pytest.raises(AttributeError):
        event.data = None
    link.subscriber.close()
    assert event.getData().getValue() == fill(link.sample(), link.struct, 21).getValue()
    with pytest.raises(ravivozur.IllegalStateException, match="Subscriber already closed"):
        link.subscriber.read(0)
    link.subscriber.close()


def test_timeouts_convert_and_refuse_ints(link):
    start = time.monotonic()
    assert link.subscriber.readDataEvents(K.ObpSv.staticGetDataEventFilter(), 0, datetime.timedelta(0)) == []
    assert link.subscriber.poll(0, 0.0004) == 0
    assert time.monotonic() - start < 1.0
    with pytest.raises(TypeError):
        link.subscriber.poll(0, 1)
    with pytest.raises(ravivozur.TavoException):
        link.subscriber.poll(0, -0.001)
    with pytest.raises(TypeError):
        link.publisher.publish(link.sample(), 1)
    with pytest.raises(TypeError):
        link.publisher.publish(None, 1.0)
    # Unbounded waits saturate instead of wrapping into a negative time-out.
    link.publisher.publish(link.sample(), float("inf"))
    link.publisher.publishWithTimestamp(5, link.sample(), datetime.timedelta.max)
    events = link.events(2)
    assert [e.sourceTimestamp for e in events][-1] == 5.0


def test_loans_keep_their_sample(link):
    assert link.subscriber.loanedRead() is None
    link.publish(link.sample(32))
    loan = None

    def loaned():
        nonlocal loan
        loan = link.subscriber.loanedRead()
        return loan is not None

    assert wait_until(loaned)
    view = loan.getData()
    value = view.getValue()
    # The view holds the loan: dropping the loan object leaves it readable.
    del loan
    assert view.getValue() == value
    again = link.subscriber.loanedRead()
    if again is not None:
        assert again.getData().getValue()
        again.close()
        again.close()


def test_mrv_subscriber_keeps_the_latest_value(port):
    name = "GpHierarchyArgs"
    cls = getattr(K, name)
    struct = STRUCTS[NAMES.index(name)]
    publisher = cls.staticGetPublisher(FACTORY, uri(port, name), QOS, {})
    mrv = cls.staticGetMrvSubscriber(FACTORY, uri(port, name), QOS, {})
    assert mrv.readMostRecent(datetime.timedelta(0)) == []
    with pytest.raises(TypeError):
        mrv.readMostRecent(1)
    values = []

    def latest():
        publisher.publish(fill(publisher.createDataEntity(), struct, 7), 1.0)
        values[:] = mrv.readMostRecent(0.05)
        return values

    assert wait_until(latest)
    kept = values[0]
    mrv.close()
    mrv.close()
    with pytest.raises(ravivozur.IllegalStateException):
        mrv.readMostRecent(0.0)
    del mrv
    assert matches(kept, struct, 7)
    publisher.close()
    publisher.close()
    with pytest.raises(ravivozur.IllegalStateException):
        publisher.publish(kept, 1.0)


def test_instance_publisher_outlives_its_publisher_object(port):
    cls = K.XY
    publisher = cls.staticGetPublisher(FACTORY, uri(port, "XY"), QOS, {})
    sample = publisher.createDataEntity()
    instance = publisher.createInstancePublisher(sample)
    assert isinstance(instance, K.XYInstancePublisher) and not isinstance(instance, K.XYPublisher)
    assert instance.getTavo() is publisher.getTavo()
    del publisher
    instance.publish(sample, 1.0)
    instance.close()


def test_async_listener_notifier_and_polled_subscription(link):
    f = K.ObpSv.staticGetDataEventFilter()
    seen, threads = [], []

    def listener(subscriber, event):
        threads.append(threading.get_ident())
        seen.append((subscriber, event))

    polled = K.ObpSv.staticSubscribe(link.subscriber, f, listener)
    with pytest.raises(RuntimeError, match="filter intersection"):
        K.ObpSv.staticSubscribe(link.subscriber, f, listener)
    link.publish(link.sample(41))
    assert wait_until(lambda: link.subscriber.poll(0, 0.1) > 0 or seen)
    assert seen and threads[0] == threading.get_ident()
    subscriber, event = seen[0]
    assert isinstance(subscriber, K.ObpSvSubscriber) and isinstance(event, K.ObpSvDataEvent)
    polled.close()
    polled.close()

    notified = []
    notifier = K.ObpSv.staticSubscribeAsyncNotifier(link.subscriber, f, lambda s: notified.append(s))
    link.publish(link.sample(42))
    assert wait_until(lambda: notified)
    notifier.close()
    link.subscriber.read(0)

    seen.clear()
    threads.clear()
    sub = K.ObpSv.staticSubscribeAsync(link.subscriber, f, listener)
    link.publish(link.sample(43))
    assert wait_until(lambda: seen)
    assert threads[0] != threading.get_ident()
    # The event handed to the callback is the callback's to keep.
    kept = seen[0][1]
    sub.close()
    assert kept.getData().getValue() == fill(link.sample(), link.struct, 43).getValue()
    assert kept.hasValidData()


def test_subscription_refusals(link):
    f = K.ObpSv.staticGetDataEventFilter()
    for args in ((None, f, print), (link.subscriber, None, print), (link.subscriber, f, None),
                 (link.subscriber, f, 5), (link.subscriber, K.GpTarget.staticGetDataEventFilter(), print)):
        with pytest.raises(TypeError):
            K.ObpSv.staticSubscribeAsync(*args)


def test_a_raising_callback_is_reported_and_the_next_event_delivered(link, capfd):
    calls = []

    def failing(subscriber, event):
        calls.append(event)
        raise ValueError("listener says no")

    sub = K.ObpSv.staticSubscribeAsync(link.subscriber, K.ObpSv.staticGetDataEventFilter(), failing)
    link.publish(link.sample(51))
    assert wait_until(lambda: len(calls) >= 1)
    link.publish(link.sample(52))
    assert wait_until(lambda: len(calls) >= 2)
    sub.close()
    assert "listener says no" in capfd.readouterr().err


def test_factory_properties_and_missing_middleware(port):
    with pytest.raises(ravivozur.TavoException):
        K.ObpSv.staticGetSubscriber(FACTORY, ravivozur.Uri("nosuchware.ps://127.0.0.1:1/x"), QOS, {})
    with pytest.raises(TypeError):
        K.ObpSv.staticGetSubscriber(FACTORY, uri(port, "ObpSv"), [], {})
    with pytest.raises(TypeError):
        K.ObpSv.staticGetSubscriber(FACTORY, uri(port, "ObpSv"), QOS, {"a": 1})
    subscriber = K.ObpSv.staticGetSubscriber(FACTORY, uri(port, "ObpSv"), QOS, {"custom.key": b"raw"})
    assert isinstance(subscriber, K.ObpSvSubscriber)
    subscriber.close()


def test_a_subscriber_closed_and_still_held_at_exit_is_not_closed_again(port):
    # The end of the program closes what is still open, quietly; what the
    # program closed itself it leaves alone (a second close warns).
    script = (
        "import ravivozur, ModKeshif\n"
        "K, factory, qos = ModKeshif.Keshif, ravivozur.KorrFactory.getInstance(), ravivozur.PsQoSList()\n"
        "uri = lambda name: ravivozur.Uri('vyn.ps://127.0.0.1:%d/py/' + name)\n"
        "closed = K.ObpSv.staticGetSubscriber(factory, uri('closed'), qos, {})\n"
        "closed.close()\n"
        "kept_open = K.GpSv.staticGetSubscriber(factory, uri('open'), qos, {})\n"
        "print('done')\n" % port)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "done"), done.stderr[-2000:]
    assert "already closed" not in done.stderr, done.stderr[-2000:]
