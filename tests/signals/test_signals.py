"""The process's signals while a Python program uses the libraries
(signals_program.py), beside its peers: keshif_test_server answers the vyn
calls, node-opcua-server serves OPC UA.

Once entities of every binding are made and samples and a call have gone
through them, every thread of the program but its main thread blocks the
signals sent to a process (all but those of a thread's own fault), as
/proc/<pid>/task/<tid>/status shows: the handlers run on the main thread.

SIGALRM every 0.5 ms, counted by a handler of signal.signal (installed
without SA_RESTART), while the main thread makes and closes entities of a
binding: no make or close is refused, and the program ends with status 0,
writing nothing on its standard error. KESH_SOAK=1 runs the long form: 10
programs of 8 s per binding, 20 for DDS; by default 2 programs of 2 s, 3 for
DDS.

SIGALRM every 0.1 ms, as above, while each read, poll and call of a binding
waits out its time-out of 300 ms, 1 s under the sanitizers (as
SignalsTest.cpp has it of C++, and the wait for a vyn call's future): each
returns at its time-out, within 1.3 times it, and the handler runs inside it
within every slice of its wait, however often the samples of the busy topic
wake it. KESH_SOAK=1 runs 10
programs per binding, 2 by default.

Ctrl-C while the main thread reads data events of a DDS subscriber whose
listener takes the samples of a busy topic, with a time-out and without
one: the program ends within 2 s, as Python ends at a KeyboardInterrupt.
KESH_ENDING_RUNS sets the programs per case (10 for a thorough run);
without it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers), or 3."""
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

import pytest

from kesh_testing import at_once_ms, cpp_environment, ending_runs, free_port, process_domain

PROGRAM = os.path.join(os.path.dirname(__file__), "signals_program.py")
TEST_SERVER = os.environ["KESH_TEST_SERVER"]
# SignalsProgram.cpp: the peers that publish a busy topic and that take
# calls without answering them.
PEER = os.environ["KESH_SIGNALS_PROGRAM"]
NODE = os.environ["OPCUA_NODE"]
SERVER_DIR = os.environ["OPCUA_SERVER_DIR"]
DEFINITION = os.environ["KESHXOLIF_DEFINITION"]
SOAK = os.environ.get("KESH_SOAK") == "1"
SUMMARY = re.compile(r"made ([0-9]+) refused ([0-9]+) signals ([0-9]+)")
# Those of a thread's own fault, those a mask cannot hold, and glibc's own.
NOT_BLOCKED = {signal.SIGKILL, signal.SIGSTOP, signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL,
               signal.SIGTRAP, signal.SIGSYS, 32, 33}


def without_preload():
    """The environment for node: the sanitizer runtime that the interpreter
    preloads would instrument it."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


@pytest.fixture(scope="module")
def gp_uri():
    """node-opcua-server, and the entity URI of GpMeasurements there."""
    with tempfile.TemporaryDirectory(prefix="kesh-signals-") as tmp:
        server = subprocess.Popen([NODE, os.path.join(SERVER_DIR, "server.js"), "--port", "0", "--definition",
                                   DEFINITION], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(without_preload(), TMPDIR=tmp))
        line = server.stdout.readline().split()
        assert len(line) == 2 and line[0] == "LISTENING", "the OPC UA test server did not start: %r" % line
        package = ET.parse(DEFINITION).getroot().find("package")
        struct = next(s for s in package.findall("struct") if s.get("name") == "GpMeasurements")
        nodes = ["ns=1;s=%s.GpMeasurements.%s" % (package.get("name"), m.get("name"))
                 for m in struct.findall("member")]
        yield "opc.ps://127.0.0.1:%s?%s" % (line[1], "&".join(nodes))
        server.kill()
        server.wait()


@pytest.fixture(scope="module")
def service():
    """The vyn.rr URI of keshif_test_server's GpCmds."""
    port = free_port()
    server = subprocess.Popen([TEST_SERVER, str(port)], stdout=subprocess.PIPE, text=True, env=cpp_environment())
    assert server.stdout.readline().strip() == "ready", "the GpCmds server did not start"
    yield "vyn.rr://127.0.0.1:%d/GpCmds" % port
    server.kill()
    server.wait()


def vyn_uri(path):
    return "vyn.ps://127.0.0.1:%d/%s" % (free_port(), path)


def dds_uri(offset, path):
    return "dds.ps://%d/%s" % (process_domain(offset), path)


def threads_taking_signals(pid):
    """The threads of `pid` but its main thread that leave a signal of the
    process unblocked, as "<tid> <name>: <signals>"; and how many threads
    were looked at."""
    found = []
    looked = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        if tid == str(pid):
            continue
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as status:
                blocked = next(int(line.split()[1], 16) for line in status if line.startswith("SigBlk:"))
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                name = comm.read().strip()
        except FileNotFoundError:
            continue  # a thread that ended meanwhile
        looked += 1
        open_ = [s for s in range(1, 65) if s not in NOT_BLOCKED and not blocked & (1 << (s - 1))]
        if open_:
            found.append("%s %s: %s" % (tid, name, " ".join(map(str, open_))))
    return found, looked


def test_library_threads_block_the_signals_of_the_process(service, gp_uri):
    program = subprocess.Popen(
        [sys.executable, PROGRAM, "threads", vyn_uri("signals/XY"), service,
         "vyn.rr://127.0.0.1:%d/own" % free_port(), dds_uri(0, "signals/XY"), gp_uri],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = program.stdout.readline().strip()
        taking, looked = threads_taking_signals(program.pid)
        out, errors = program.communicate("end\n", timeout=60)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    assert line == "flowed", "%s %s\n%s" % (line, out, errors)
    assert not taking, "threads that take the process's signals:\n  " + "\n  ".join(taking)
    # The poller, ZeroMQ's two, Fast DDS's many, the OPC UA client's three
    # and more: a look that found few looked at the wrong process.
    assert looked > 15
    assert program.returncode == 0, errors
    assert errors == ""


@pytest.mark.parametrize("binding", ["vyn", "dds", "opcua"])
def test_a_signal_storm_refuses_no_make_and_ends_no_process(binding, request):
    dds = binding == "dds"
    runs = (20 if dds else 10) if SOAK else (3 if dds else 2)
    seconds = "8" if SOAK else "2"
    for run in range(runs):
        if binding == "vyn":
            uris = [vyn_uri("storm/XY"), request.getfixturevalue("service"),
                    "vyn.rr://127.0.0.1:%d/storm" % free_port()]
        elif dds:
            uris = [dds_uri(run, "storm/XY")]
        else:
            uris = [request.getfixturevalue("gp_uri")]
        ended = subprocess.run([sys.executable, PROGRAM, "storm", binding, seconds] + uris, capture_output=True,
                               text=True, timeout=120)
        lines = ended.stdout.splitlines()
        where = "run %d: status %d\n%s\n%s" % (run + 1, ended.returncode, ended.stdout, ended.stderr)
        assert ended.returncode == 0, where
        summary = SUMMARY.fullmatch(lines[-1]) if lines else None
        assert summary, where
        print("%s run %d of %d (%s s): %s" % (binding, run + 1, runs, seconds, lines[-1]))
        assert lines[:-1] == [], where
        assert int(summary.group(1)) > 0, where
        # The timer's signals came while the makes ran (Python runs a handler
        # once for all those that came since it last ran).
        assert int(summary.group(3)) > 0, where
        assert ended.stderr == "", where


# A sanitizer's process on a loaded machine loses tens of milliseconds to its
# instrumentation now and then: a longer time-out, whose bounds leave room
# for them.
SANITIZED = os.environ.get("KESH_SANITIZED_TIMES") == "1"
TIMEOUT_MS = 1000 if SANITIZED else 300
# Where the handler must have run by, inside a wait: its slice (0.1 s), with
# room for a busy machine, and short of the time-out that a wait which runs
# it only at its end would reach.
LONGEST_WITHOUT_HANDLER_MS = 400 if SANITIZED else 200
TIMED = re.compile(r"([A-Za-z]+) took ([0-9]+) handled ([0-9]+) longest ([0-9]+)")
# What a vyn subscriber or client says once it has not reached its peer in
# 3 s, which a sanitizer's process on busy cores may take to connect.
SLOW_CONNECTION = re.compile(r"[0-9:.]+ WARN +korr\.tavo\.vyn[a-z.]* - (Subscriber|Client) of vyn\.(ps|rr)://\S+ waits "
                             r"for its (publisher|server) at tcp://\S+: no connection in [0-9.]+ s.*")


class Peer:
    """A peer process of SignalsProgram.cpp, killed when the test ends."""

    def __init__(self, *args, ready=False):
        self.process = subprocess.Popen([PEER] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        if ready:
            assert self.process.stdout.readline().strip() == "ready", "the peer %s did not start" % (args,)

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


@pytest.mark.parametrize("binding", ["vyn", "dds", "opcua"])
def test_timeouts_hold_under_a_signal_storm(binding, request):
    peers = []
    if binding == "vyn":
        port = free_port()
        peers.append(Peer("silent", str(port), ready=True))
        uris = [vyn_uri("timeouts/XY"), "vyn.rr://127.0.0.1:%d/GpCmds" % port]
    elif binding == "dds":
        uris = [dds_uri(0, "timeouts/XY"), dds_uri(0, "timeouts/nobody")]
    else:
        uris = [request.getfixturevalue("gp_uri")]
    peers.append(Peer("publish", uris[0]))
    cases = ["readDataEvents", "poll", "readMostRecent"] + (["call", "future"] if binding == "vyn" else [])
    try:
        for run in range(10 if SOAK else 2):
            ended = subprocess.run([sys.executable, PROGRAM, "timeouts", binding, str(TIMEOUT_MS)] + uris,
                                   capture_output=True, text=True, timeout=120)
            where = "run %d: status %d\n%s\n%s" % (run + 1, ended.returncode, ended.stdout, ended.stderr)
            lines = ended.stdout.splitlines()
            assert ended.returncode == 0 and lines[-1:] == ["done"], where
            problems = []
            for line in lines[:-1]:
                m = TIMED.fullmatch(line)
                assert m, where
                took, handled, longest = int(m.group(2)) / 1000, int(m.group(3)), int(m.group(4)) / 1000
                print("%s run %d: %s %.1f ms of %d ms (%.3fx), the handler run %d times, at most %.1f ms apart"
                      % (binding, run + 1, m.group(1), took, TIMEOUT_MS, took / TIMEOUT_MS, handled, longest))
                if not TIMEOUT_MS <= took <= 1.3 * TIMEOUT_MS:
                    problems.append("%s took %.1f ms" % (m.group(1), took))
                if longest > LONGEST_WITHOUT_HANDLER_MS:
                    problems.append("%s ran the handler at most %.1f ms apart" % (m.group(1), longest))
            assert [TIMED.fullmatch(line).group(1) for line in lines[:-1]] == cases, where
            assert not problems, "%s\n%s" % ("\n".join(problems), where)
            assert all(SLOW_CONNECTION.fullmatch(line) for line in ended.stderr.splitlines()), where
    finally:
        for peer in peers:
            peer.close()


CTRL_C_BOUND = max(2.0, at_once_ms() / 1000 + 1.0)


def interrupted_as_python_reports_it(errors):
    """Whether `errors` is Python's report of a KeyboardInterrupt and nothing
    else (a sanitizer's report, an abort or "terminate called" are not)."""
    lines = errors.splitlines()
    return (lines[:1] == ["Traceback (most recent call last):"] and lines[-1:] == ["KeyboardInterrupt"]
            and all(line.startswith("  ") or not line.strip() for line in lines[1:-1]))


@pytest.mark.parametrize("seconds", ["60", "0"])
def test_ctrl_c_ends_a_busy_read(seconds):
    uri = dds_uri(1, "busy/XY")
    peer = Peer("publish", uri)
    runs = ending_runs()
    try:
        for run in range(1, runs + 1):
            program = subprocess.Popen([sys.executable, PROGRAM, "busy-read", uri, seconds], stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True)
            try:
                line = program.stdout.readline().strip()
                assert line == "waiting", "run %d: %r\n%s" % (run, line, program.stderr.read())
                # Into the read's wait, past a slice or two of it, at any
                # point of a slice.
                time.sleep(random.uniform(0.25, 0.45))
                program.send_signal(signal.SIGINT)
                start = time.monotonic()
                try:
                    out, errors = program.communicate(timeout=10)
                except subprocess.TimeoutExpired:
                    pytest.fail("run %d of %d: the program did not end at Ctrl-C" % (run, runs), pytrace=False)
                took = time.monotonic() - start
                print("run %d of %d: ended %.2f s after Ctrl-C" % (run, runs, took))
                assert took < CTRL_C_BOUND, "run %d of %d: the program ended %.1f s after Ctrl-C" % (run, runs, took)
                assert program.returncode == -signal.SIGINT, "run %d: status %d\n%s" % (
                    run, program.returncode, errors)
                assert interrupted_as_python_reports_it(errors), "run %d:\n%s" % (run, errors)
                assert out == "", "run %d: %r" % (run, out)
            finally:
                if program.poll() is None:
                    program.kill()
                    program.communicate()
    finally:
        peer.close()
