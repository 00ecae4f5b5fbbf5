"""The DDS binding from Python: the subscribers and publishers of a process
share its one participant of a domain, and samples cross it."""
import os

import ravivozur
from kesh_testing import wait_until
from samples import K, NAMES, STRUCTS, fill, matches

FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
# A domain of this process's own, below 100 so that the domain's well-known
# ports stay below the ephemeral ports the kernel hands out.
DOMAIN = 20 + os.getpid() % 80


def dds_uri(name, way=""):
    return ravivozur.Uri("dds.ps://%d/pytest/%s%s" % (DOMAIN, name, way))


def participant_ids(domain):
    """The ids of the participants whose well-known unicast ports of `domain`
    this process holds, read from its sockets."""
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    # Discovery and user unicast ports of participant id n: first + 2n, +1.
    first = 7400 + 250 * domain + 10
    ids = set()
    with open("/proc/self/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            port = int(fields[1].split(":")[1], 16)
            if fields[9] in inodes and first <= port < 7400 + 250 * (domain + 1):
                ids.add((port - first) // 2)
    return ids


def test_every_subscriber_shares_the_process_participant():
    subscribers = [getattr(K, n).staticGetSubscriber(FACTORY, dds_uri(n), QOS, {}) for n in NAMES]
    latest = [getattr(K, n).staticGetMrvSubscriber(FACTORY, dds_uri(n, "/mrv"), QOS, {}) for n in NAMES[:8]]
    assert len(participant_ids(DOMAIN)) == 1
    for entity in subscribers + latest:
        entity.close()


def test_a_sample_crosses_the_shared_participant():
    name = "GpXY"
    cls, struct = getattr(K, name), STRUCTS[NAMES.index(name)]
    publisher = cls.staticGetPublisher(FACTORY, dds_uri(name, "/trip"), QOS, {"dds.wait_for_ack.timeout_ms": "0"})
    subscriber = cls.staticGetSubscriber(FACTORY, dds_uri(name, "/trip"), QOS, {})
    sample = fill(publisher.createDataEntity(), struct, 3)
    received = []

    def arrived():
        # The reader is volatile: whatever it missed before matching is gone.
        publisher.publish(sample, 1.0)
        received.extend(subscriber.read(1))
        return received

    assert wait_until(arrived, 20.0)
    assert matches(received[0], struct, 3)
    assert len(participant_ids(DOMAIN)) == 1
    subscriber.close()
    publisher.close()
