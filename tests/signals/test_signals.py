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
DDS."""
import os
import re
import signal
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import pytest

from kesh_testing import cpp_environment, free_port, process_domain

PROGRAM = os.path.join(os.path.dirname(__file__), "signals_program.py")
TEST_SERVER = os.environ["KESH_TEST_SERVER"]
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
