"""DDS subscribers closed and made again every few hundred milliseconds, for
as long as KESH_RESUBSCRIPTION_SECONDS says (12 s by default; minutes for a
soak): queued and most-recent-value ones, in C++ and Python processes side
by side, beside a publisher process; each process's participant outlives its
subscribers by a second and is taken back by the next round. A watchdog prints every thread's stack of a process that
stops making progress, then fails."""
import os
import random
import subprocess
import sys
import threading
import time

from commands_support import BIN
from kesh_testing import dds_cpp_environment

PEER = os.path.join(BIN, "dds_resubscription_peer")
WORKER = os.path.join(os.path.dirname(__file__), "resubscription_worker.py")
DOMAIN = 20 + os.getpid() % 80
TOPICS = 3
# A round takes a few hundred milliseconds; one that has not ended by then
# never will.
STALL = 30.0


class Watched:
    """A process of the test whose output lines are its progress."""

    def __init__(self, name, args, env=None):
        self.name = name
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        self.lines = []
        self.last = time.monotonic()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))
            self.last = time.monotonic()

    def stalled(self):
        return self.process.poll() is None and time.monotonic() - self.last > STALL

    def stacks(self):
        try:
            done = subprocess.run(["gdb", "-batch", "-p", str(self.process.pid), "-ex", "thread apply all bt"],
                                  capture_output=True, text=True, timeout=120)
            return done.stdout + done.stderr
        except (OSError, subprocess.TimeoutExpired) as e:
            return "no stacks: %s" % e

    def rounds(self):
        done = [line for line in self.lines if line.startswith("done ")]
        return int(done[-1].split()[1]) if done else None

    def received(self):
        return sum(int(line.split()[2]) for line in self.lines if line.startswith("round "))


def test_subscribers_made_and_closed_again_and_again_never_hang():
    seconds = int(os.environ.get("KESH_RESUBSCRIPTION_SECONDS", "12"))
    publisher = Watched("publisher", [PEER, "publish", str(DOMAIN), str(TOPICS), str(seconds + 30)],
                        dds_cpp_environment())
    workers = []
    try:
        started = time.monotonic()
        while "publishing" not in publisher.lines and publisher.process.poll() is None:
            assert time.monotonic() - started < STALL, publisher.lines
            time.sleep(0.01)
        assert "publishing" in publisher.lines, publisher.lines
        for n in range(2):
            period = str(random.randint(200, 400))
            workers.append(Watched("C++ %d" % n, [PEER, "subscribe", str(DOMAIN), str(TOPICS), str(seconds), period],
                                   dds_cpp_environment()))
            workers.append(Watched("Python %d" % n,
                                   [sys.executable, WORKER, str(DOMAIN), str(TOPICS), str(seconds), period]))
        while any(w.process.poll() is None for w in workers):
            for worker in workers:
                if worker.stalled():
                    raise AssertionError("%s stalled after %s:\n%s" % (
                        worker.name, worker.lines[-1:] or "no output", worker.stacks()))
            time.sleep(0.5)
        for worker in workers:
            worker.reader.join(5)
            assert worker.process.returncode == 0 and worker.rounds(), (worker.name, worker.lines[-5:])
            # Each round makes a participant that discovery must pair with
            # the publisher's: samples do arrive, in most rounds.
            assert worker.received() > 0, worker.name
        print("%d re-subscriptions in %d s" % (sum(w.rounds() for w in workers), seconds))
    finally:
        for process in [w.process for w in workers] + [publisher.process]:
            if process.poll() is None:
                process.kill()
            process.wait()
