"""Daemon threads inside the libraries as a script ends, each holding a lock
that exit work still to come takes: python3 daemon_locks.py <case> <URI>,
the URI a vyn topic.

- logging: `logging` is imported first, so that its shutdown runs after the
  libraries' exit hook; a handler of the root logger publishes each record,
  and daemon threads log in a loop.
- lock: an atexit handler registered before the libraries are imported
  takes the program's own lock, which daemon threads hold while they
  publish and read.

The program says "done" as the script ends; it must end with status 0 and
nothing on standard error."""
import logging  # first: its shutdown runs last

import atexit
import sys
import threading
import time

case, uri_text = sys.argv[1], sys.argv[2]
held = threading.Lock()
if case == "lock":
    def take_the_lock():
        with held:
            pass
    atexit.register(take_the_lock)

import ModKeshif  # noqa: E402 - after the exit work that must run after the libraries' end
import ravivozur  # noqa: E402

T = ModKeshif.Keshif.XY
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
ALL = T.staticGetDataEventFilter()
uri = ravivozur.Uri(uri_text)
publisher = T.staticGetPublisher(FACTORY, uri, QOS, {})
subscriber = T.staticGetSubscriber(FACTORY, uri, QOS, {})


def publish():
    sample = publisher.createDataEntity()
    sample.setX(1.0)
    sample.setY(2.0)
    publisher.publish(sample, 0.0)


class Publishing(logging.Handler):
    def emit(self, record):
        publish()


def logging_daemon():
    log = logging.getLogger("station")
    while True:
        log.warning("state")


def locking_daemon():
    while True:
        with held:
            publish()
            subscriber.readDataEvents(ALL, 1, 0.01)


if case == "logging":
    logging.getLogger().addHandler(Publishing())
    logging.getLogger().setLevel(logging.WARNING)
work = logging_daemon if case == "logging" else locking_daemon
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
print("done", flush=True)
