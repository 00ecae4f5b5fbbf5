"""A second process that publishes one sample of every data type over vyn
until its standard input closes."""
import os
import select
import sys

sys.path.insert(0, os.path.dirname(__file__))

import ravivozur  # noqa: E402
from samples import K, STRUCTS, fill, uri  # noqa: E402


def main():
    port, seed = int(sys.argv[1]), int(sys.argv[2])
    factory = ravivozur.KorrFactory.getInstance()
    publishers = []
    for struct in STRUCTS:
        cls = getattr(K, struct.get("name"))
        publisher = cls.staticGetPublisher(factory, uri(port, struct.get("name")), ravivozur.PsQoSList(), {})
        publishers.append((publisher, fill(publisher.createDataEntity(), struct, seed)))
    print("ready", flush=True)
    while True:
        for publisher, sample in publishers:
            publisher.publish(sample, 1.0)
        readable, _, _ = select.select([sys.stdin], [], [], 0.05)
        if readable and not sys.stdin.readline():
            break
    for publisher, _ in publishers:
        publisher.close()


if __name__ == "__main__":
    main()
