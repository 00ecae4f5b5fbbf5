"""What a Python listener's reads do on a thread of the middleware, as
ListenerEntitiesTest.cpp checks it of C++: listener_reads.py's listener reads
the subscriber whose listener it is and another one in every way, each read
returning or refused within KESH_LISTENER_STEP_MS (100 ms; a second under the
sanitizers), and the program ends by itself. A program whose listener waits
in a read of another middleware ends within 2 s of Ctrl-C. Peer processes
publish the topics.

KESH_ENDING_RUNS sets the programs per case (10 for a thorough run); without
it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from CMake), or 3."""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from kesh_testing import at_once_ms, dds_cpp_environment, ending_runs, free_port, process_domain
from test_listener_entities import Program, TIMED, ended_quietly, log_line

PROGRAM = os.path.join(os.path.dirname(__file__), "listener_reads.py")
PUBLISHER_PEER = os.environ["KESH_LISTENER_ENDING_PEER"]
RUNS = ending_runs()
STEP_MS = int(os.environ.get("KESH_LISTENER_STEP_MS", "100"))
AT_ONCE_MS = at_once_ms()


def topic(middleware, name):
    if middleware == "dds":
        return "dds.ps://%d/listener-reads/%s" % (process_domain(3), name)
    return "vyn.ps://127.0.0.1:%d/listener-reads/%s" % (free_port(), name)


def read_steps(middleware, mode):
    """(what a line of the listener starts with, the text its detail holds):
    inside a listener nothing waits. A DDS read with a count and no time-out
    is refused; vyn refuses every read of the subscriber whose listener
    runs, which holds its queue."""
    without_timeout = "subscriber's read without a time-out cannot be made inside a listener" + (
        " called by a write of this process" if mode == "write" else "")
    steps = []
    for which in ("same", "other"):
        for what, waits_without_end in (("readDataEvents with a time-out", False),
                                        ("readDataEvents with a count and a time-out", False),
                                        ("readDataEvents with a count", True),
                                        ("poll with a time-out", False)):
            of = "%s of %s" % (what, which)
            if middleware == "vyn" and which == "same":
                steps.append(("refused " + of, "while it holds its queue"))
            elif middleware == "dds" and waits_without_end:
                steps.append(("refused " + of, without_timeout))
            else:
                steps.append(("returned " + of, ""))
    return steps + [("returned readMostRecent with a time-out of same", ""),
                    ("returned readMostRecent with a time-out of other", ""),
                    ("returned from the listener", "")]


def peers_for(middleware, mode, heard, other):
    uris = [other] if mode == "write" else [heard, other]
    return [Program([PUBLISHER_PEER, uri, "publish"], dds_cpp_environment()) for uri in uris]


@pytest.mark.parametrize("middleware,mode", [("dds", "remote"), ("dds", "write"), ("vyn", "remote")])
def test_listener_reads_return_or_are_refused_at_once(middleware, mode):
    for run in range(RUNS):
        heard, other = topic(middleware, "heard"), topic(middleware, "other")
        peers = peers_for(middleware, mode, heard, other)
        program = Program([sys.executable, PROGRAM, heard, other, mode], dict(os.environ))
        peers.append(program)
        problems = []
        try:
            steps = read_steps(middleware, mode)
            for i, (what, holds) in enumerate(steps):
                line = program.line(30 if i == 0 else 10)
                if line is None:
                    problems.append("the listener said nothing more; next: " + what)
                    break
                m = TIMED.fullmatch(line)
                if not (m and m.group(1) == what):
                    problems.append("instead of %r: %r" % (what, line))
                    continue
                if int(m.group(2)) >= (AT_ONCE_MS if i + 1 == len(steps) else STEP_MS):
                    problems.append(line)
                if holds not in (m.group(3) or ""):
                    problems.append("%s, without %r" % (line, holds))
            else:
                if program.line(10) != "ended":
                    problems.append("it did not say ended")
                # DDS logs its refusals of reads without a time-out; vyn's of
                # the reads of the subscriber whose queue it holds go unlogged.
                ended_quietly(program, problems, log_line(
                    "ERROR", "korr.tavo.dds", r"A DDS subscriber's read without a time-out cannot be made inside a "
                    r"listener( called by a write of this process)? Uri: dds\.ps://.*") if middleware == "dds" else None)
        finally:
            for peer in peers:
                peer.close()
        if problems:
            pytest.fail("run %d of %d:\n%s" % (run + 1, RUNS, "\n".join(problems)), pytrace=False)


# How a listener's KeyboardInterrupt is reported where the listener runs on
# the main thread (vyn offers the samples already queued as the listener
# subscribes, there), before it leaves the subscribing call.
LISTENER_INTERRUPTED = "Exception occured in listener: KeyboardInterrupt: <EMPTY MESSAGE>"


def listener_interrupt_reported(errors, first=re.escape(LISTENER_INTERRUPTED)):
    """(whether `errors` begins with the report of a listener's
    KeyboardInterrupt, a line that the regular expression `first` matches
    whole and the place it was raised at, what follows it)."""
    report, traceback, rest = errors.partition("Traceback (most recent call last):\n")
    lines = report.splitlines()
    if not traceback or not lines or not re.fullmatch(first, lines[0]) or not all(
            line in ("", "At:") or line.startswith("  ") for line in lines[1:]):
        return False, errors
    return True, traceback + rest


def ctrl_c(program, run, after, bound):
    """SIGINT `after` s from now; the program's exit status and standard
    error once it has ended, within `bound` s."""
    time.sleep(after)
    program.process.send_signal(signal.SIGINT)
    start = time.monotonic()
    try:
        program.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("run %d: the program did not end at Ctrl-C" % run, pytrace=False)
    took = time.monotonic() - start
    assert took < bound, "run %d: the program ended %.1f s after Ctrl-C" % (run, took)
    return program.process.returncode, program.errors()


def interrupted_as_python_reports_it(errors, expected=None):
    """Whether `errors` is Python's report of a KeyboardInterrupt and nothing
    else but lines that the regular expression `expected` matches whole: the
    traceback's lines are indented or, where the interrupt came as a
    function was entered, blank (Python 3.11 leaves the line under its
    source empty there); a sanitizer's report, an abort or "terminate
    called" are neither."""
    lines = [line for line in errors.splitlines() if expected is None or not re.fullmatch(expected, line)]
    return (lines[:1] == ["Traceback (most recent call last):"] and lines[-1:] == ["KeyboardInterrupt"]
            and all(line.startswith("  ") or not line.strip() for line in lines[1:-1]))


@pytest.mark.parametrize("middleware", ["dds", "vyn"])
def test_ctrl_c_ends_a_program_whose_listener_waits(middleware):
    """The listener (DDS: of another process's samples; vyn: on the poller,
    or on the main thread for the samples queued before it subscribed)
    waits in a read of the other middleware's subscriber, which nobody
    publishes, for a minute: Ctrl-C ends the program within 2 s, as Python
    ends at a KeyboardInterrupt, with its report and nothing else (but the
    report of the listener's interrupt, on the main thread)."""
    waited = topic("vyn" if middleware == "dds" else "dds", "nobody")
    # A vyn subscriber says once that its publisher has not come in 3 s,
    # which a busy machine's slow start leaves time for before Ctrl-C.
    nobody_publishes = log_line("WARN", "korr.tavo.vyn", r"Subscriber of vyn\.ps://\S+ waits for its publisher at "
                                r"tcp://\S+: no connection in [0-9.]+ s") if middleware == "dds" else None
    for run in range(RUNS):
        heard, other = topic(middleware, "heard"), topic(middleware, "other")
        peers = peers_for(middleware, "remote", heard, other)
        program = Program([sys.executable, PROGRAM, heard, other, "remote", "wait", waited], dict(os.environ))
        peers.append(program)
        try:
            assert program.line(30) == "waiting", "run %d: the listener did not start waiting" % (run + 1)
            # Well inside the wait.
            status, errors = ctrl_c(program, run + 1, 0.5, 2.0)
            # A vyn listener runs on the main thread when the samples came
            # before it subscribed.
            _, report = listener_interrupt_reported(errors) if middleware == "vyn" else (False, errors)
            assert status == -signal.SIGINT and interrupted_as_python_reports_it(
                report, nobody_publishes), "run %d: exit status %d, standard error:\n%s" % (run + 1, status, errors)
        finally:
            for peer in peers:
                peer.close()
