"""One Python process of the re-subscription stress test (test_resubscription.py):
python3 resubscription_worker.py <domain> <topics> <seconds> <round ms>.

Round after round it makes a queued subscriber (with an asynchronous
listener) and a most-recent-value subscriber of each topic
resubscribe/<n>, reads them for the round's time (the latter every 20 ms)
and closes them all, the
kinds in an order that changes from round to round; every third round the
listeners close their own subscribers as samples arrive. They are the
process's only entities; its participant outlives them by a second, and the
next round takes it back. Each round ends with "round <n> <samples received>", the last line is
"done <rounds>"."""
import random
import sys
import time

import ModKeshif
import ravivozur

K = ModKeshif.Keshif
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()


def one_round(domain, topics, seconds, close_in_listener):
    received = [0]

    def listener(subscriber, event):
        received[0] += 1
        if close_in_listener:
            subscriber.close()

    queued, subscriptions, latest = [], [], []
    for n in range(topics):
        uri = ravivozur.Uri("dds.ps://%s/resubscribe/%d" % (domain, n))
        queued.append(K.XY.staticGetSubscriber(FACTORY, uri, QOS, {}))
        subscriptions.append(K.XY.staticSubscribeAsync(queued[-1], K.XY.staticGetDataEventFilter(), listener))
        latest.append(K.XY.staticGetMrvSubscriber(FACTORY, uri, QOS, {}))
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for subscriber in latest:
            received[0] += len(subscriber.readMostRecent(0.0))
        time.sleep(0.02)
    kinds = [queued, subscriptions, latest]
    random.shuffle(kinds)
    for entities in kinds:
        for entity in entities:
            entity.close()
    return received[0]


def main():
    domain, topics, seconds, period = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]) / 1000.0
    end = time.monotonic() + seconds
    rounds = 0
    while time.monotonic() < end:
        received = one_round(domain, topics, period, rounds % 3 == 2)
        print("round %d %d" % (rounds, received), flush=True)
        rounds += 1
    print("done %d" % rounds, flush=True)


if __name__ == "__main__":
    main()
