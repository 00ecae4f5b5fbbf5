"""What a program is told of the mistakes users make, each made in a fresh
interpreter whose stderr is read as the libraries' default logging writes
it: a misspelt property key, a reply time below zero or no number, a
subscriber whose publisher cannot be reached (its host among them, with a
name server that is slow to answer) or publishes another type, and an asyncio
call left pending on a client that is closed."""
import os
import queue
import subprocess
import sys
import threading
import time

import pytest

from kesh_testing import free_port

PRELUDE = """
import asyncio, datetime, sys, time
import ModKeshif, ModKeshxolif, ravivozur
K = ModKeshif.Keshif
factory = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()
"""


def run(code, timeout=60):
    """`code` after PRELUDE in a process of its own: its outcome and how long it took."""
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", PRELUDE + code], capture_output=True, text=True, timeout=timeout)
    took = time.monotonic() - start
    assert done.returncode == 0, done.stderr[-3000:]
    return done, took


def logged(stderr):
    """The log lines of stderr without their time."""
    return [line.split(" ", 1)[1] for line in stderr.splitlines()]


def told(logger, key, entity, middleware, nearest):
    return ("WARN  %s - Property %s given to %s is not a property of the %s middleware and has no effect; "
            "did you mean %s?" % (logger, key, entity, middleware, nearest))


MISSPELT = [
    # (URI, misspelt key, value, middleware, key meant)
    ("dds.ps://{domain}/kesh/obp/sv", "dds.transport.interface", "127.0.0.1", "dds", "dds.transport.interfaces"),
    ("dds.ps://{domain}/kesh/obp/sv", "dds.discovery.peer", "127.0.0.1", "dds", "dds.discovery.peers"),
    ("vyn.ps://127.0.0.1:{port}/kesh/obp/sv", "vyn.maxMessageSise", "1000", "vyn", "vyn.maxMessageSize"),
]


@pytest.mark.parametrize("uri, key, value, middleware, meant", MISSPELT, ids=[m[1] for m in MISSPELT])
def test_a_misspelt_key_is_told_once_with_the_key_meant(uri, key, value, middleware, meant):
    uri = uri.format(domain=20 + free_port() % 200, port=free_port())
    # Keys of the other middlewares, and of nobody's, pass silently, and so
    # do the keys the middleware reads; the second entity given the same map
    # adds nothing.
    properties = {key: value, "dds.transport.interfaces" if middleware == "vyn" else "vyn.maxMessageSise": "x",
                  "station.name": "kesh", "vyn.ps.slowJoinerDelayMs": "0", "dds.wait_for_ack.timeout_ms": "100"}
    done, _ = run("""
uri = ravivozur.Uri(%r)
subscriber = K.ObpSv.staticGetSubscriber(factory, uri, QOS, %r)
publisher = K.ObpSv.staticGetPublisher(factory, uri, QOS, %r)
publisher.close()
subscriber.close()
""" % (uri, properties, properties))
    assert logged(done.stderr) == [told("korr.tavo.%s.internal" % middleware, key, "the Subscriber of " + uri,
                                        middleware, meant)], done.stderr


def test_a_misspelt_opc_ua_key_is_told_before_the_connection_fails():
    uri = "opc.ps://127.0.0.1:%d?ns=1;s=keshxolif.CamMeasurements.CameraSupport_Feedback_Cam" % free_port()
    done, _ = run("""
try:
    ModKeshxolif.Keshxolif.CamMeasurements.staticGetSubscriber(factory, ravivozur.Uri(%r), QOS,
                                                                 {"opc.ps.pollingPeriod": "100"})
except ravivozur.TavoException as e:
    print("refused:", e)
""" % uri)
    assert done.stdout.startswith("refused: "), done.stdout
    assert told("korr.tavo.opcua.internal", "opc.ps.pollingPeriod", "the Subscriber of " + uri, "opcua",
                "opc.ps.pollingPeriodMs") in done.stderr, done.stderr


REFUSED = "ValueError: Invalid reply time: %s; a reply time is 0 (give up at once unless the reply has already been " \
          "decoded) or more"
REPLY_TIMES = [
    # (the duration given, what ReplyTime makes of it)
    ("datetime.timedelta(seconds=-1)", REFUSED % "-1.0 s"),
    ("-0.25", REFUSED % "-0.25 s"),
    ("-0.0004", REFUSED % "-0.0004 s"),
    ("datetime.timedelta(microseconds=-999)", REFUSED % "-0.000999 s"),
    ("float('nan')", REFUSED % "nan s"),
    ("float('-inf')", REFUSED % "-inf s"),
    ("5000", "TypeError: ReplyTime takes a datetime.timedelta or seconds as a float, not int"),
    ("datetime.timedelta(0)", "0:00:00"),
    ("-0.0", "0:00:00"),
    # A fraction of a millisecond counts as a whole one.
    ("0.0004", "0:00:00.001000"),
    ("datetime.timedelta(microseconds=1500)", "0:00:00.002000"),
    ("1e10", "115740 days, 17:46:40"),
    # No limit: longer than a timedelta holds.
    ("float('inf')", "999999999 days, 23:59:59.999999"),
    ("1e30", "999999999 days, 23:59:59.999999"),
    ("datetime.timedelta.max", "999999999 days, 23:59:59.999999"),
]


def test_a_reply_time_is_checked_as_given_and_a_negative_or_nan_one_refused_naming_it():
    done, took = run("""
for duration in (%s,):
    try:
        print(ravivozur.ReplyTime(duration).getDuration())
    except (ValueError, TypeError) as e:
        print(type(e).__name__ + ":", e)
""" % ", ".join(given for given, _ in REPLY_TIMES))
    assert done.stdout.splitlines() == [made for _, made in REPLY_TIMES]
    assert done.stderr == ""
    assert took < 10


def test_a_subscriber_whose_publishers_host_does_not_resolve_says_so():
    uri = "vyn.ps://no-such-host.invalid:%d/kesh/obp/sv" % free_port()
    # Said once the name server has answered, while the subscriber lives.
    done, took = run("""
subscriber = K.ObpSv.staticGetSubscriber(factory, ravivozur.Uri(%r), QOS, {})
time.sleep(1)
subscriber.close()
""" % uri)
    lines = logged(done.stderr)
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("WARN  korr.tavo.vyn.internal - Subscriber of %s: its publisher's host "
                               "no-such-host.invalid does not resolve (" % uri), lines[0]
    assert took < 10


# Hosts whose lookup takes two seconds and fails (tests/support/SlowLookup.cpp).
SLOW_HOSTS = ["publisher-%d.slow-lookup.invalid" % n for n in range(5)]


class SlowLookups:
    """A program with the slow name server preloaded that makes a subscriber
    of a publisher on each of `hosts` (SLOW_HOSTS by default), says how long
    that took, and ends at once or, with `wait`, once its input ends."""

    def __init__(self, wait, hosts=SLOW_HOSTS):
        uris = ["vyn.ps://%s:%d/kesh/obp/sv" % (host, free_port()) for host in hosts]
        env = dict(os.environ)
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), os.environ["KESH_SLOW_LOOKUP"]]))
        # ThreadSanitizer sleeps a second at exit while other threads run, as
        # lookups that wait for the name server do.
        env["TSAN_OPTIONS"] = ":".join(filter(None, [env.get("TSAN_OPTIONS"), "atexit_sleep_ms=0"]))
        self.process = subprocess.Popen([sys.executable, "-c", PRELUDE + """
start = time.monotonic()
subscribers = [K.ObpSv.staticGetSubscriber(factory, ravivozur.Uri(uri), QOS, {}) for uri in %r]
print(time.monotonic() - start, flush=True)
if %r:
    sys.stdin.read()
""" % (uris, wait)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=lambda: [self.lines.put(line) for line in self.process.stderr])
        self.reader.start()
        self.took = float(self.process.stdout.readline())
        self.made = time.monotonic()

    def unresolved(self, within):
        """What it logs of hosts that do not resolve, once of each host or
        after `within` s."""
        lines, end = [], time.monotonic() + within
        while len(lines) < len(SLOW_HOSTS) and time.monotonic() < end:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if "does not resolve" in line:
                lines.append(line)
        return logged("".join(lines))

    def end(self):
        """Ends its input and waits: its exit status and how long it took to
        end after the subscribers were made."""
        self.process.stdin.close()
        try:
            status = self.process.wait(timeout=30)
        finally:
            self.process.kill()
            self.reader.join()
        return status, time.monotonic() - self.made


def test_subscribers_of_hosts_that_are_slow_to_resolve_are_made_at_once_and_say_so_later():
    program = SlowLookups(wait=True)
    warnings = program.unresolved(within=20)
    status, _ = program.end()
    assert status == 0
    # Each host is looked up off the caller's thread: a lookup takes 2 s.
    assert program.took < 1
    expected = {host: ("WARN  korr.tavo.vyn.internal - Subscriber of vyn.ps://%s:" % host,
                       "/kesh/obp/sv: its publisher's host %s does not resolve "
                       "(Temporary failure in name resolution)" % host) for host in SLOW_HOSTS}
    told = {}
    for line in warnings:
        host = next(h for h in SLOW_HOSTS if h in line)
        assert host not in told, warnings
        told[host] = line
    assert sorted(told) == sorted(SLOW_HOSTS), warnings
    for host, line in told.items():
        prefix, suffix = expected[host]
        assert line.startswith(prefix) and line.endswith(suffix), line


def test_a_program_ends_at_once_while_its_hosts_are_looked_up():
    status, ended = SlowLookups(wait=False).end()
    assert status == 0
    # As soon as one whose subscribers' publishers are on an address, which
    # needs no lookup: neither its own lookups nor ZeroMQ's (it looks each
    # host up as it connects) hold up the end, and each takes 2 s.
    status, plain = SlowLookups(wait=False, hosts=["127.0.0.1"] * len(SLOW_HOSTS)).end()
    assert status == 0
    assert ended < plain + 1


def test_a_subscriber_that_never_reaches_its_publisher_says_where_it_looks():
    port = free_port()
    uri = "vyn.ps://127.0.0.1:%d/kesh/obp/sv" % port
    done, _ = run("""
subscriber = K.ObpSv.staticGetSubscriber(factory, ravivozur.Uri(%r), QOS, {})
time.sleep(3.7)
subscriber.close()
""" % uri)
    lines = logged(done.stderr)
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("WARN  korr.tavo.vyn.internal - Subscriber of %s waits for its publisher at "
                               "tcp://127.0.0.1:%d: no connection in 3." % (uri, port)), lines[0]


def test_a_subscriber_of_another_types_topic_names_itself_and_both_types():
    uri = "vyn.ps://127.0.0.1:%d/kesh/obp/sv" % free_port()
    done, _ = run("""
uri = ravivozur.Uri(%r)
wrong = K.GpSv.staticGetSubscriber(factory, uri, QOS, {})
publisher = K.ObpSv.staticGetPublisher(factory, uri, QOS, {})
sample = publisher.createDataEntity()
sample.getCommon().setQuality(True)
sample.getCommon().setDisplay_value("beam on")
sample.setValue("ON")
for _ in range(100):
    sample.getCommon().setTimestamp(time.time())
    publisher.publish(sample, 0.1)
    time.sleep(0.01)
print(len(wrong.read(0)))
publisher.close()
wrong.close()
""" % uri)
    assert done.stdout == "0\n"
    lines = logged(done.stderr)
    refusal = ("ERROR korr.tavo.vyn.subscriber - Failed to process message. msg:Remote data entity type hash does "
               "not match (1181761484 != 139336557). The subscriber of keshif::GpSv at %s received a sample of "
               "keshif::ObpSv." % uri)
    # Throttled: ten lines in ten seconds, however many samples come.
    assert lines and set(lines) == {refusal} and len(lines) <= 10, done.stderr


PENDING = """
async def main():
    gp = K.GpCmds.GpCmdsAsync.staticGetClient(factory, ravivozur.Uri("vyn.rr://127.0.0.1:%d/GpCmds"),
                                               ravivozur.RrQoSList(), {})
    future = gp.StopControlling().create_future(asyncio.get_running_loop())
    %s
    print("closed")


asyncio.run(main())
"""


@pytest.mark.parametrize("ending, printed, reported", [
    # Never awaited: asyncio itself reports the failed future when it is
    # collected, here at the program's end.
    ("gp.close()", "closed", True),
    ("del gp", "closed", True),
    # Awaited, or cancelled before the client is closed: nothing is reported.
    ("""gp.close()
    try:
        await future
    except ravivozur.TavoException as e:
        print(e)""", "Client disconnected\nclosed", False),
    ("""future.cancel()
    gp.close()""", "closed", False),
    # The failure has reached the future by the loop's next turn.
    ("""gp.close()
    await asyncio.sleep(0)
    print(future.done(), future.exception())""", "True Client disconnected\nclosed", False),
    # Left open to the program's end (a local client is dropped when its
    # function returns): the end drops the call, which fails nothing.
    ("""global held
    held = gp""", "closed", False),
], ids=["closed", "dropped", "awaited", "cancelled", "next-turn", "left-open"])
def test_an_asyncio_call_left_pending_on_a_closed_client(ending, printed, reported):
    done, _ = run(PENDING % (free_port(), ending))
    assert done.stdout == printed + "\n"
    if reported:
        assert done.stderr.splitlines() == ["Future exception was never retrieved",
                                            "future: <Future finished exception=TavoException('Client disconnected')>",
                                            "ravivozur.TavoException: Client disconnected"], done.stderr
    else:
        assert done.stderr == ""
