"""Measurements between Python and a C++ process over vyn on 127.0.0.1, and
the subscriber roles of a measurement type in one process."""
import datetime
import json
import os
import subprocess
import threading

import pytest

import ravivozur
from kesh_testing import cpp_environment, wait_until
from samples import K, NAMES, STRUCTS, fill, from_json, read_back, uri, values

PEER = os.environ.get("KESH_MEASUREMENT_PEER", "")
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
BY_NAME = dict(zip(NAMES, STRUCTS))


def start_peer(port, mode):
    if not os.path.exists(PEER):
        pytest.fail("KESH_MEASUREMENT_PEER does not name the peer program: %r" % PEER)
    return subprocess.Popen([PEER, str(port), mode], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            env=cpp_environment())


def peer_samples(process, until=None):
    """{type: fields} of the peer's lines, up to `until` or the end."""
    shown = {}
    for line in process.stdout:
        line = line.strip()
        if line == until:
            break
        name, fields = line.split(" ", 1)
        shown[name] = from_json(BY_NAME[name], json.loads(fields))
    return shown


def test_python_publishes_every_type_to_a_cpp_subscriber(port):
    peer = start_peer(port, "subscribe")
    try:
        assert peer.stdout.readline().strip() == "ready"
        publishers = []
        for struct in STRUCTS:
            cls = getattr(K, struct.get("name"))
            publisher = cls.staticGetPublisher(FACTORY, uri(port, struct.get("name")), QOS, {})
            publishers.append((publisher, fill(publisher.createDataEntity(), struct, 5)))
        stop = threading.Event()

        def feed():
            # Until the peer has joined every topic.
            while not stop.is_set():
                for publisher, sample in publishers:
                    publisher.publish(sample, 1.0)
                stop.wait(0.05)

        feeder = threading.Thread(target=feed)
        feeder.start()
        try:
            received = peer_samples(peer)
        finally:
            stop.set()
            feeder.join()
        for publisher, _ in publishers:
            publisher.close()
    finally:
        peer.stdin.close()
        code = peer.wait(timeout=40)
    assert code == 0 and sorted(received) == sorted(NAMES)
    for name, struct in BY_NAME.items():
        assert received[name] == {m: v for m, _, v in values(struct, 5)}, name


def test_cpp_publishes_every_type_to_python(port):
    peer = start_peer(port, "publish")
    try:
        sent = peer_samples(peer, until="ready")
        assert sorted(sent) == sorted(NAMES)
        subscribers = {n: getattr(K, n).staticGetSubscriber(FACTORY, uri(port, n), QOS, {}) for n in NAMES}
        received = {}

        def all_arrived():
            for name, subscriber in subscribers.items():
                if name not in received:
                    for sample in subscriber.read(1):
                        received[name] = sample
            return len(received) == len(NAMES)

        assert wait_until(all_arrived, 20.0), sorted(set(NAMES) - set(received))
        for name, sample in received.items():
            assert type(sample) is getattr(K, name)
            assert read_back(sample, BY_NAME[name]) == sent[name], name
        for subscriber in subscribers.values():
            subscriber.close()
    finally:
        peer.stdin.close()
        assert peer.wait(timeout=20) == 0


def test_subscriber_roles_of_a_measurement_type(port):
    name = "HmpsMeasurements"
    cls, struct = getattr(K, name), BY_NAME[name]
    publisher = cls.staticGetPublisher(FACTORY, uri(port, name), QOS, {})
    subscriber = cls.staticGetSubscriber(FACTORY, uri(port, name), QOS, {})
    mrv = cls.staticGetMrvSubscriber(FACTORY, uri(port, name), QOS, {})
    seen = []
    handle = cls.staticSubscribeAsync(subscriber, cls.staticGetDataEventFilter(), lambda s, e: seen.append((s, e)))
    sample = fill(publisher.createDataEntity(), struct, 7)
    # The subscribers join some time after the publisher exists.
    assert wait_until(lambda: publisher.publish(sample, 1.0) or seen)
    handle.close()
    got, event = seen[0]
    assert isinstance(got, K.HmpsMeasurementsSubscriber)
    assert isinstance(event, K.HmpsMeasurementsDataEvent) and event.hasValidData()
    assert read_back(event.data, struct) == read_back(sample, struct)
    subscriber.read(0)
    publisher.publishWithTimestamp(12.5, sample, datetime.timedelta(seconds=1))
    # Samples of the loop above may still come in before the stamped one.
    events = []

    def stamped():
        events.extend(subscriber.readDataEvents(cls.staticGetDataEventFilter(), 0, 0.05))
        return [e.state for e in events if e.sourceTimestamp == 12.5]

    assert wait_until(stamped)
    assert stamped()[0] == ravivozur.InstanceState.ALIVE
    publisher.publish(sample, 1.0)
    loan = None

    def loaned():
        nonlocal loan
        loan = subscriber.loanedRead()
        return loan is not None

    assert wait_until(loaned)
    view = loan.getData()
    del loan
    assert read_back(view, struct) == read_back(sample, struct)
    latest = []
    assert wait_until(lambda: publisher.publish(sample, 1.0) or latest.extend(mrv.readMostRecent(0.05)) or latest)
    assert read_back(latest[0], struct) == read_back(sample, struct)
    instance = publisher.createInstancePublisher(sample)
    assert isinstance(instance, K.HmpsMeasurementsInstancePublisher)
    instance.publish(sample, 1.0)
    instance.close()
    for entity in (mrv, subscriber, publisher):
        entity.close()
    with pytest.raises(ravivozur.IllegalStateException):
        publisher.publish(sample, 1.0)
