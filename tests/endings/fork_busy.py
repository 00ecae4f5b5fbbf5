"""A Python program whose middleware thread is busy in Python while it forks,
again and again at random moments: each child calls sys.exit(0) at once. The
fork comes while the main thread holds the interpreter lock, so a middleware
thread is often on its way into Python then, a thread that the child does
not have.

    python3 fork_busy.py <case> <uri> <children>

The cases: "listener", a subscriber of ModKeshif's XY at <uri> (vyn.ps or
dds.ps) whose listener a thread of this program keeps busy, publishing to it
flat out; "refusing", the same whose listener (of a dds.ps <uri>) also asks
for a DDS publisher on every sample, which is refused there: the refusal
leaves the listener, and the libraries log the failing listener each time;
"server", a vyn server at <uri> (vyn.rr://host:port) with a
Python service of GpCmds that a peer process calls flat out, ModKeshif
imported but none of its entities made here; "caller", that peer, which
calls until its standard input closes; "logging-main" and "logging-thread",
children forked from the main thread or from a thread of this program while
four others have the libraries log a warning over and over (each closes a
closed vyn subscriber of <uri> again): each child has a standard error of
its own, where it must write nothing (the main thread's end by sys.exit(7),
the thread's by the end of its function, after which the child's last
thread has ended and the process with it, with status 0). The warnings are
drained from the program's standard error, which passes on the rest.

After each child the listener or the service must be called again. The
program prints nothing unless something fails (a child that does not end at
once, waiting no longer than CHILD_ENDS in all, its time on a CPU or
waiting for one aside: kesh_testing.child_ending), then exits 1 saying
what: for a child that stood still, its threads and stacks."""
import datetime
import os
import random
import subprocess
import sys
import threading
import time

import ModKeshif
import ravivozur
from kesh_testing import child_ending, code_of

CHILD_ENDS = 3.0
CALLED_AGAIN = 10.0
# Wider than the time one child takes to end, so that forks land on every
# moment of the listener's work.
LONGEST_PAUSE = 0.02

K = ModKeshif.Keshif
FACTORY = ravivozur.KorrFactory.getInstance()


class Counter:
    """How often a middleware thread came into Python."""

    def __init__(self):
        self.calls = 0

    def __call__(self, *args):
        self.calls += 1

    def called_again(self):
        before = self.calls
        end = time.monotonic() + CALLED_AGAIN
        while self.calls == before:
            if time.monotonic() > end:
                sys.exit("not called for %g s" % CALLED_AGAIN)
            time.sleep(0.001)


class Refusing(Counter):
    """A counter whose calls also ask for a DDS publisher of `uri`, which a
    DDS listener is refused."""

    def __init__(self, uri):
        super().__init__()
        self.uri = uri

    def __call__(self, *args):
        super().__call__()
        K.XY.staticGetPublisher(FACTORY, self.uri, ravivozur.PsQoSList(), {})


def busy_listener(uri, refusing=False):
    # No wait for acknowledgements: the samples are for this process only.
    properties = {"dds.wait_for_ack.timeout_ms": "0"}
    publisher = K.XY.staticGetPublisher(FACTORY, uri, ravivozur.PsQoSList(), properties)
    subscriber = K.XY.staticGetSubscriber(FACTORY, uri, ravivozur.PsQoSList(), {})
    heard = Refusing(uri) if refusing else Counter()
    subscription = K.XY.staticSubscribeAsync(subscriber, K.XY.staticGetDataEventFilter(), heard)
    sample = publisher.createDataEntity()
    sample.setX(1.0)
    sample.setY(-1.0)

    publishing = threading.Event()
    publishing.set()

    def publish():
        while publishing.is_set():
            publisher.publish(sample, 1.0)

    thread = threading.Thread(target=publish, daemon=True)  # a program that fails ends
    thread.start()

    def stop():
        publishing.clear()
        thread.join()
        subscription.close()
        subscriber.close()
        publisher.close()
    return heard, stop


class GpService:
    def __init__(self, counter):
        self.counter = counter

    def StartControlling(self):
        self.counter()
        return "under control"


def busy_server(uri):
    served = Counter()
    server = FACTORY.getServer(ravivozur.Uri(str(uri) + "/server"))
    K.GpCmds.GpCmdsSyncService.registerService(server, "gp", GpService(served))
    caller = subprocess.Popen([sys.executable, __file__, "caller", str(uri), "0"], stdin=subprocess.PIPE)

    def stop():
        caller.stdin.close()
        if caller.wait(30) != 0:
            sys.exit("the caller ended with status %d" % caller.returncode)
        server.close()
    return served, stop


def caller(uri):
    qos = ravivozur.RrQoSList()
    qos.append(ravivozur.ReplyTime(datetime.timedelta(seconds=1)))
    gp = K.GpCmds.GpCmdsSync.staticGetClient(FACTORY, ravivozur.Uri(str(uri) + "/gp"), qos, {})
    calling = True

    def call():
        while calling:
            try:
                gp.StartControlling()
            except ravivozur.TavoException:
                time.sleep(0.01)  # the server is not there yet

    thread = threading.Thread(target=call)
    thread.start()
    sys.stdin.read()
    calling = False
    thread.join()


def ended(child, run, children, forked, status=0):
    """True once `child` has ended well; False when it was held up by a
    sanitizer's runtime: GCC 12's AddressSanitizer takes no lock of its
    allocator around fork, and its ThreadSanitizer not all of its own locks,
    so a child may wait for good for one that a thread of this process held,
    whatever the libraries do. The child's one thread then waits in the
    runtime's own code."""
    def held_up(pid):
        where = code_of(pid)
        return where is not None and os.path.basename(where).startswith(("libasan.", "libtsan."))
    why = child_ending(child, forked, CHILD_ENDS, held_up, status=status)
    if why == "given up":
        return False
    if why is not None:
        sys.exit("child %d of %d %s" % (run, children, why))
    return True


LOGGED = b"Publisher already closed"


def drain_standard_error():
    """Has a thread drain the program's standard error from now on, passing
    on every line but the logging threads' warnings. Returns what ends it."""
    sys.stderr.flush()
    saved = os.dup(2)
    read_end, write_end = os.pipe()
    os.dup2(write_end, 2)
    os.close(write_end)

    def drain():
        pending = b""
        while True:
            chunk = os.read(read_end, 65536)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            for line in lines:
                if LOGGED not in line:
                    os.write(saved, line + b"\n")
        os.write(saved, pending)
        os.close(read_end)

    thread = threading.Thread(target=drain, daemon=True)
    thread.start()

    program = os.getpid()

    def end():
        if os.getpid() != program:
            return  # a child's sys.exit() on its way out
        sys.stderr.flush()
        os.dup2(saved, 2)
        thread.join()
        os.close(saved)
    return end


def log_meanwhile(uri):
    """Four threads that have the libraries log until the returned function
    is called."""
    logging = threading.Event()
    logging.set()

    def log(closed):
        while logging.is_set():
            closed.close()
    threads = []
    for _ in range(4):
        closed = K.XY.staticGetSubscriber(FACTORY, uri, ravivozur.PsQoSList(), {})
        closed.close()
        threads.append(threading.Thread(target=log, args=(closed,), daemon=True))
        threads[-1].start()

    def stop():
        logging.clear()
        for thread in threads:
            thread.join()
    return stop


def fork_while_logging(uri, children, from_thread):
    program = os.getpid()
    stop = log_meanwhile(uri)
    try:
        return fork_children_while_logging(children, from_thread)
    finally:
        if os.getpid() == program:
            stop()


def fork_children_while_logging(children, from_thread):
    wrote, first = 0, None
    status = 0 if from_thread else 7
    run, held_up = 1, 0
    while run <= children:
        read_end, write_end = os.pipe()
        sys.stdout.flush()
        sys.stderr.flush()
        forked = time.monotonic()
        child = os.fork()
        if child == 0:
            os.dup2(write_end, 2)
            os.close(write_end)
            os.close(read_end)
            if from_thread:
                return False
            sys.exit(status)
        os.close(write_end)
        failure = None
        try:
            done = ended(child, run, children, forked, status)
        except SystemExit as failed:
            failure = failed
        written = b""
        while chunk := os.read(read_end, 4096):
            written += chunk
        os.close(read_end)
        if failure is not None:
            sys.exit("%s; its standard error:\n%s" % (failure.code, written.decode(errors="replace")))
        if not done:
            held_up += 1  # forked again
            if held_up > max(3, children // 10):
                sys.exit("%d children were held up by the sanitizer's runtime" % held_up)
            continue
        if written:
            wrote += 1
            first = first or written
        run += 1
    if wrote:
        sys.exit("%d of %d children forked from the %s wrote to their standard error, the first %r"
                 % (wrote, children, "thread" if from_thread else "main thread", first))
    return True


def logging_children(uri, children, from_thread):
    end = drain_standard_error()
    try:
        if not from_thread:
            fork_while_logging(uri, children, False)
            return
        outcome = []

        def fork_on_thread():
            try:
                outcome.append(fork_while_logging(uri, children, True))
            except SystemExit as failure:
                outcome.append(failure)
        forker = threading.Thread(target=fork_on_thread)
        forker.start()
        forker.join()
        if isinstance(outcome[0], SystemExit):
            raise outcome[0]
    finally:
        end()


def main():
    case, uri, children = sys.argv[1], ravivozur.Uri(sys.argv[2]), int(sys.argv[3])
    if case == "caller":
        caller(uri)
        return
    if case.startswith("logging-"):
        logging_children(uri, children, case == "logging-thread")
        return
    if case == "server":
        called, stop = busy_server(uri)
    else:
        called, stop = busy_listener(uri, case == "refusing")
    called.called_again()
    run, held_up = 1, 0
    while run <= children:
        time.sleep(random.uniform(0, LONGEST_PAUSE))
        sys.stdout.flush()
        sys.stderr.flush()
        forked = time.monotonic()
        child = os.fork()
        if child == 0:
            sys.exit(0)
        if ended(child, run, children, forked):
            run += 1
        else:
            held_up += 1  # forked again
            if held_up > max(3, children // 10):
                sys.exit("%d children were held up by the sanitizer's runtime" % held_up)
        called.called_again()
    stop()


main()
