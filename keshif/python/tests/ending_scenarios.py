"""How Python programs end, and how Ctrl-C ends their waits, each scenario a
program of its own: python3 ending_scenarios.py <scenario> <port>.

A scenario prints "done" at its end. One that waits for Ctrl-C prints
"waiting" once what it waits for is under way (a command's answer: once the
service has the command), and "interrupted" as soon as KeyboardInterrupt
reaches it; it then shows that the entity it waited on still works."""
import asyncio
import atexit
import concurrent.futures
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))

import ravivozur  # noqa: E402
from commands_support import FACTORY, K, AsyncService, client, register, server, uri as rr_uri  # noqa: E402
from kesh_testing import Feed, scenario_main  # noqa: E402

PS_QOS = ravivozur.PsQoSList()
DOMAIN = 20 + os.getpid() % 80
FOREVER = 30.0  # longer than any scenario lives


def topic(middleware, port, name="XY"):
    if middleware == "dds":
        return ravivozur.Uri("dds.ps://%d/ending/%s" % (DOMAIN, name))
    return ravivozur.Uri("vyn.ps://127.0.0.1:%d/ending/%s" % (port, name))


def silent_server(port):
    """A server that takes connections and never answers."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    return listener


def xy(publisher, x=1.0):
    sample = publisher.createDataEntity()
    sample.setX(x)
    sample.setY(-x)
    return sample


def waiting():
    print("waiting", flush=True)


def interrupted():
    print("interrupted", flush=True)


# --- the program ends with something pending ------------------------------

def asyncio_wait_for_times_out(port):
    listener = silent_server(port)
    gp = client("GpCmds", "Async", port, "gp")

    async def main():
        try:
            await asyncio.wait_for(gp.StartControlling().create_future(asyncio.get_running_loop()), 0.2)
        except asyncio.TimeoutError:
            pass
    asyncio.run(main())
    globals().update(listener=listener, gp=gp)


def asyncio_ends_with_calls_pending(port, calls, reply_ms=5000):
    listener = silent_server(port)
    gp = client("GpCmds", "Async", port, "gp", ms=reply_ms)

    async def main():
        loop = asyncio.get_running_loop()
        pending = [gp.StartControlling().create_future(loop) for _ in range(calls)]
        await asyncio.sleep(0.1)
        return pending
    asyncio.run(main())
    globals().update(listener=listener, gp=gp)


def asyncio_calls_time_out_as_it_ends(port, calls=200, reply_ms=300):
    """The calls time out as the interpreter finalizes: their futures are
    completed, or not, right then. The loop has ended long before (one that
    ran on would complete them, and asyncio would say that nobody took their
    exceptions); the program ends just before they fall due."""
    listener = silent_server(port)
    gp = client("GpCmds", "Async", port, "gp", ms=reply_ms)
    started = time.monotonic()

    async def main():
        loop = asyncio.get_running_loop()
        return [gp.StartControlling().create_future(loop) for _ in range(calls)]
    asyncio.run(main())
    time.sleep(max(0.0, started + reply_ms / 1000.0 - 0.03 - time.monotonic()))
    globals().update(listener=listener, gp=gp)


def future_on_a_loop_that_never_runs(port):
    listener = silent_server(port)
    gp = client("GpCmds", "Async", port, "gp", ms=100)
    loop = asyncio.new_event_loop()
    futures = [gp.StartControlling().create_future(loop) for _ in range(50)]
    time.sleep(0.1)
    globals().update(listener=listener, gp=gp, loop=loop, futures=futures)


def daemon_thread_waits(port, wait):
    """A daemon thread still in a wait of the libraries when the program ends."""
    started = threading.Event()
    if wait in ("call", "future"):
        keep = silent_server(port)
        gp = client("GpCmds", "Sync" if wait == "call" else "Async", port, "gp", ms=int(FOREVER * 1000))
        run = gp.StartControlling if wait == "call" else (lambda: gp.StartControlling().wait())
    elif wait == "dds_read":
        keep = K.XY.staticGetSubscriber(FACTORY, topic("dds", port), PS_QOS, {})
        run = lambda: keep.readDataEvents(K.XY.staticGetDataEventFilter(), 1, FOREVER)  # noqa: E731
    elif wait == "vyn_poll":
        keep = K.XY.staticGetSubscriber(FACTORY, topic("vyn", port), PS_QOS, {})
        subscription = K.XY.staticSubscribe(keep, K.XY.staticGetDataEventFilter(), lambda s, e: None)
        run = lambda: keep.poll(1, FOREVER)  # noqa: E731
    else:  # a most-recent-value read
        keep = K.XY.staticGetMrvSubscriber(FACTORY, topic("vyn", port), PS_QOS, {})
        run = lambda: keep.readMostRecent(FOREVER)  # noqa: E731

    def body():
        started.set()
        while True:  # as a reading thread does, until the program ends
            run()
    threading.Thread(target=body, daemon=True).start()
    started.wait()
    time.sleep(0.2)
    globals().update(keep=keep)


def callback_calls_the_libraries_as_it_ends(port):
    """The program ends while a callback runs: the end waits for it, and its
    calls of the libraries go on working meanwhile."""
    publisher = K.XY.staticGetPublisher(FACTORY, topic("vyn", port), PS_QOS, {})
    feed = Feed(publisher, xy(publisher))
    sub = K.XY.staticGetSubscriber(FACTORY, topic("vyn", port), PS_QOS, {})
    inside = threading.Event()
    ending = threading.Event()
    # Registered after the libraries' own end of the program, so run before it.
    atexit.register(ending.set)

    def callback(s, e):
        # Samples queued before the subscription are offered on the main
        # thread, as it subscribes: the callback waits on the middleware's.
        if inside.is_set() or threading.current_thread() is threading.main_thread():
            return
        inside.set()
        ending.wait(FOREVER)  # the main thread reaches the end meanwhile
        publisher.publish(xy(publisher, 2.0), 1.0)
        print("callback done", flush=True)
    subscription = K.XY.staticSubscribeAsync(sub, K.XY.staticGetDataEventFilter(), callback)
    inside.wait()
    globals().update(feed=feed, sub=sub, subscription=subscription)


def entities_left_open(port):
    """Subscribers of a fixed-size type and their kin, left open, some held by
    a daemon thread that never lets go: their DDS files in /dev/shm must go
    as close() would make them go. Prints the files this process maps."""
    held = []
    for name in ("XY", "GpXY"):
        cls = getattr(K, name)
        held += [cls.staticGetSubscriber(FACTORY, topic("dds", port, name), PS_QOS, {}),
                 cls.staticGetMrvSubscriber(FACTORY, topic("dds", port, name + "/mrv"), PS_QOS, {}),
                 cls.staticGetPublisher(FACTORY, topic("dds", port, name), PS_QOS, {})]
    held += [K.XY.staticGetSubscriber(FACTORY, topic("vyn", port), PS_QOS, {}),
             K.XY.staticGetMrvSubscriber(FACTORY, topic("vyn", port, "XY/mrv"), PS_QOS, {}),
             K.XY.staticGetPublisher(FACTORY, topic("vyn", port), PS_QOS, {})]
    threading.Thread(target=lambda entities=list(held): time.sleep(3600), daemon=True).start()
    with open("/proc/self/maps") as maps:
        files = sorted({line.split()[-1] for line in maps if "/dev/shm/fast_datasharing" in line})
    print("\n".join(files), flush=True)
    globals().update(held=held)


def listener_closes_its_publisher(port, middleware):
    """A listener closes the publisher of this process whose sample it got:
    DDS delivers it on the publishing thread, within publish(); vyn on the
    poller thread, which would also confirm the publisher's going. close()
    returns at once, and the program then ends with the subscriber open."""
    publisher = K.XY.staticGetPublisher(FACTORY, topic(middleware, port), PS_QOS, {})
    sub = K.XY.staticGetSubscriber(FACTORY, topic(middleware, port), PS_QOS, {})
    took = []
    # A publish of the main thread and the listener's close() one after the
    # other: one that met the close would be refused, and the refusal
    # logged. Reentrant, since DDS calls the listener inside the publish.
    publishing = threading.RLock()

    def callback(s, e):
        with publishing:
            if took:
                return
            start = time.monotonic()
            publisher.close()
            took.append(time.monotonic() - start)
    subscription = K.XY.staticSubscribeAsync(sub, K.XY.staticGetDataEventFilter(), callback)
    sample = xy(publisher)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        with publishing:
            if took:
                break
            publisher.publish(sample, 0.0)
        time.sleep(0.02)
    if not took:
        raise SystemExit("the listener's close() did not return")
    if took[0] > 1.0:
        raise SystemExit("the listener's close() took %.1f s" % took[0])
    globals().update(sub=sub, subscription=subscription)


# --- Ctrl-C during each kind of wait ----------------------------------------

class HeldFirstCall(AsyncService):
    """Holds its first call's answer until told, answers the others at once."""

    def __init__(self):
        super().__init__()
        self.first = None
        self.received = threading.Event()  # the first call has reached the service

    def __getattr__(self, name):
        method = getattr(self.sync, name)

        def call(*args):
            future = concurrent.futures.Future()
            if self.first is None:
                self.first = future
                self.received.set()
            else:
                future.set_result(method(*args))
            return future
        return call


# How long a call may take to reach the service of the same process: a
# client without a reply time connects first, slowly under the sanitizers.
CALL_ARRIVES = 20.0


def waiting_once_received(service):
    """Says "waiting" once the held call has reached the service, so that
    Ctrl-C interrupts a wait for its answer, not its sending; ends the
    program, saying so, when it does not come."""
    if not service.received.wait(CALL_ARRIVES):
        print("the call did not reach the service within %.0f s" % CALL_ARRIVES, flush=True)
        os._exit(1)
    waiting()


def interrupt_call(port, flavour, reply_time=True):
    srv = server(port)
    service = HeldFirstCall()
    register(srv, "GpCmds", "Async", "gp", service)
    if reply_time:
        gp = client("GpCmds", "Sync" if flavour == "call" else "Async", port, "gp", ms=int(FOREVER * 1000))
    else:
        submodule = getattr(K.GpCmds, "GpCmdsSync" if flavour == "call" else "GpCmdsAsync")
        gp = submodule.staticGetClient(FACTORY, rr_uri(port, "gp"), ravivozur.RrQoSList(), {})
    if flavour == "call":
        # The blocking call sends and waits in one: the service's side says
        # when it is in.
        threading.Thread(target=waiting_once_received, args=(service,), daemon=True).start()
        future = None
    else:
        future = gp.StartControlling()
        waiting_once_received(service)
    try:
        if flavour == "call":
            gp.StartControlling()
        elif flavour == "wait_for":
            future.wait_for(FOREVER)
        elif flavour == "wait":
            future.wait()
        else:
            future.get()
    except KeyboardInterrupt:
        interrupted()
    # The abandoned call's answer comes late: a blocking client drops it, a
    # future takes it. The server sends its answers in order, so it has gone
    # out before the answer to the next call, which shows that the client
    # still works.
    service.first.set_result("too late")
    if flavour == "call":
        assert gp.StartControlling() == "under control"
    else:
        assert future.wait_for(10.0) == ravivozur.FutureStatus.ready
        assert future.get() == "too late"
        assert gp.StartControlling().get() == "under control"
    gp.close()
    srv.close()


def interrupt_read(port, middleware, kind):
    cls = K.XY
    if kind == "latest":
        sub = cls.staticGetMrvSubscriber(FACTORY, topic(middleware, port), PS_QOS, {})
    else:
        sub = cls.staticGetSubscriber(FACTORY, topic(middleware, port), PS_QOS, {})
    got = []
    if kind == "poll":
        subscription = cls.staticSubscribe(sub, cls.staticGetDataEventFilter(), lambda s, e: got.append(e))

    def read(timeout):
        if kind == "events":
            got.extend(sub.readDataEvents(cls.staticGetDataEventFilter(), 1, timeout))
        elif kind == "poll":
            sub.poll(1, timeout)
        else:
            got.extend(sub.readMostRecent(timeout))
    waiting()
    try:
        read(FOREVER)
    except KeyboardInterrupt:
        interrupted()
    # The subscriber still works.
    publisher = cls.staticGetPublisher(FACTORY, topic(middleware, port), PS_QOS,
                                       {"dds.wait_for_ack.timeout_ms": "0"})
    feed = Feed(publisher, xy(publisher))
    end = time.monotonic() + 20
    while not got and time.monotonic() < end:
        read(0.1)
    feed.stop()
    assert got, "nothing read after the interruption"
    if kind == "poll":
        subscription.close()
    sub.close()


def interrupt_asyncio_run(port):
    """Ctrl-C of asyncio.run awaiting a command: KeyboardInterrupt is not
    caught, and Python ends the program as it ends one for SIGINT."""
    listener = silent_server(port)
    gp = client("GpCmds", "Async", port, "gp", ms=int(FOREVER * 1000))

    async def main():
        waiting()
        await gp.StartControlling().create_future(asyncio.get_running_loop())
    globals().update(listener=listener, gp=gp)
    asyncio.run(main())


ENDINGS = {
    "asyncio_wait_for_times_out": asyncio_wait_for_times_out,
    "asyncio_ends_with_a_call_pending": lambda p: asyncio_ends_with_calls_pending(p, 1),
    "asyncio_calls_time_out_as_it_ends": asyncio_calls_time_out_as_it_ends,
    "future_on_a_loop_that_never_runs": future_on_a_loop_that_never_runs,
    "daemon_thread_in_a_blocking_call": lambda p: daemon_thread_waits(p, "call"),
    "daemon_thread_waiting_for_a_future": lambda p: daemon_thread_waits(p, "future"),
    "daemon_thread_in_a_dds_event_read": lambda p: daemon_thread_waits(p, "dds_read"),
    "daemon_thread_in_a_vyn_poll": lambda p: daemon_thread_waits(p, "vyn_poll"),
    "daemon_thread_in_a_latest_value_read": lambda p: daemon_thread_waits(p, "latest"),
    "callback_calls_the_libraries_as_it_ends": callback_calls_the_libraries_as_it_ends,
    "entities_left_open": entities_left_open,
    "dds_listener_closes_its_publisher": lambda p: listener_closes_its_publisher(p, "dds"),
    "vyn_listener_closes_its_publisher": lambda p: listener_closes_its_publisher(p, "vyn"),
}

INTERRUPTS = {
    "blocking_call": lambda p: interrupt_call(p, "call"),
    "blocking_call_without_reply_time": lambda p: interrupt_call(p, "call", reply_time=False),
    "future_wait_for": lambda p: interrupt_call(p, "wait_for"),
    "future_wait": lambda p: interrupt_call(p, "wait"),
    "future_get_without_reply_time": lambda p: interrupt_call(p, "get", reply_time=False),
    "vyn_event_read": lambda p: interrupt_read(p, "vyn", "events"),
    "vyn_poll": lambda p: interrupt_read(p, "vyn", "poll"),
    "vyn_latest_value_read": lambda p: interrupt_read(p, "vyn", "latest"),
    "dds_event_read": lambda p: interrupt_read(p, "dds", "events"),
    "dds_poll": lambda p: interrupt_read(p, "dds", "poll"),
    "dds_latest_value_read": lambda p: interrupt_read(p, "dds", "latest"),
}

if __name__ == "__main__":
    scenario_main({**ENDINGS, **INTERRUPTS, "asyncio_run": interrupt_asyncio_run})
