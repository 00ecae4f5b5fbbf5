"""What a Python listener may do on a thread of the middleware, for every
binding, as ListenerEntitiesTest.cpp checks it of C++: listener_entities.py's
listener makes every kind of entity, lets go of every kind made beforehand
and, over vyn, calls a blocking client, each step within a second (three
under the sanitizers: KESH_AT_ONCE_MS); what it made carries samples
afterwards, and the program ends by itself with status 0 and nothing on its
standard error but the layer's lines of what it refused. DDS refuses to
make entities there, vyn makes them and refuses the blocking call, OPC UA
makes them and publishes. A peer process publishes what the listener hears
(DDS, vyn), keshif_test_server answers the vyn calls, node-opcua-server
reports the OPC UA changes.

KESH_ENDING_RUNS sets the programs per case (10 for a thorough run); without
it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from CMake), or 3."""
import os
import queue
import re
import subprocess
import sys
import tempfile
import threading

import pytest

from kesh_testing import at_once_ms, dds_cpp_environment, ending_runs, free_port, process_domain
from test_opcua_endings import Server, gp_uri

PROGRAM = os.path.join(os.path.dirname(__file__), "listener_entities.py")
PUBLISHER_PEER = os.environ["KESH_LISTENER_ENDING_PEER"]
TEST_SERVER = os.environ["KESH_TEST_SERVER"]
RUNS = ending_runs()
AT_ONCE_MS = at_once_ms()
TIMED = re.compile(r"(.*) in ([0-9]+) ms(?:: (.*))?")


def listener_steps(middleware):
    """(what a line of the listener starts with, texts its detail must hold)."""
    def refused_inside(kind):
        return ("refused " + kind, ["cannot be made inside a listener", kind])

    if middleware == "dds":
        return [refused_inside("publisher"), refused_inside("instance publisher"), refused_inside("subscriber"),
                refused_inside("most-recent-value subscriber"),
                ("closed publisher", []), ("destroyed subscription", []), ("closed subscriber", []),
                ("destroyed most-recent-value subscriber", []), ("returned from the listener", [])]
    if middleware == "vyn":
        return [("made publisher", []), ("made subscriber", []), ("made most-recent-value subscriber", []),
                ("made client", []),
                ("closed publisher", []), ("destroyed subscription", []), ("closed subscriber", []),
                ("destroyed most-recent-value subscriber", []), ("closed client", []),
                ("refused call", ["inside a vyn listener"]), ("returned from the listener", [])]
    return [("made publisher", []), ("made subscriber", []), ("made most-recent-value subscriber", []),
            ("published sample", []),
            ("closed publisher", []), ("destroyed subscription", []), ("closed subscriber", []),
            ("destroyed most-recent-value subscriber", []), ("returned from the listener", [])]


def carried_lines(middleware):
    """What the program says once the listener has returned."""
    if middleware == "dds":
        return ["carried subscriber made afterwards"]
    lines = ["carried subscriber", "carried most-recent-value subscriber", "carried publisher"]
    if middleware == "vyn":
        lines.append("carried client")
    return lines + ["carried subscriber made afterwards"]


class Program:
    """A process whose lines are read with a time-out, its standard error
    kept in a file (which never fills as a pipe would); killed when closed."""

    def __init__(self, command, env):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=self.stderr, text=True, env=env)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def line(self, timeout):
        """The next line, or None when none came within `timeout` s."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def errors(self):
        """What the process has written to its standard error so far."""
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        self.reader.join(timeout=5)
        self.process.stdout.close()
        self.stderr.close()


def log_line(level, logger, text):
    """A regular expression of the line that the layer's logger writes at
    `level` from a logger whose name starts with `logger`, its text
    matching `text`."""
    return r"[0-9:.]+ %s +%s[a-z.]* - %s" % (level, re.escape(logger), text)


def ended_quietly(program, problems, expected=None):
    """Adds to `problems` what is wrong with how the program ended, once it
    has said all it says: status 0 within 10 s, and on its standard error
    (where a sanitizer's report, an abort or a "terminate called" would be
    the only sign of a crash at the end) only lines that the regular
    expression `expected` matches whole, none without it."""
    try:
        if program.process.wait(timeout=10) != 0:
            problems.append("its exit status was %d" % program.process.returncode)
    except subprocess.TimeoutExpired:
        problems.append("the program did not end")
        return
    errors = program.errors()
    if any(expected is None or not re.fullmatch(expected, line) for line in errors.splitlines()):
        problems.append("its standard error:\n" + errors)


def refusal_lines(middleware):
    """What the layer logs of the refusals that the listener is told of (DDS
    makes, the vyn call); OPC UA refuses nothing."""
    if middleware == "dds":
        return log_line("ERROR", "korr.tavo.dds", r"A DDS [a-z -]+ cannot be made inside a listener Uri: dds\.ps://.*")
    if middleware == "vyn":
        return log_line("ERROR", "korr.tavo.vyn",
                        r"A vyn client's blocking call [A-Za-z.]+ cannot be made inside a vyn listener Uri: vyn\.rr://.*")
    return None


@pytest.fixture
def opcua_server(middleware):
    if middleware != "opcua":
        yield None
        return
    server = Server()
    yield server
    server.close()


def check(program, middleware):
    """What is wrong with the lines the program says, all of it, up to the
    first line that did not come."""
    problems = []

    def expect(ok, line):
        if not ok:
            problems.append(line)
        return ok

    def timed(line, what, holds=()):
        m = TIMED.fullmatch(line or "")
        if expect(m and m.group(1) == what, "instead of %r: %r" % (what, line)):
            expect(int(m.group(2)) < AT_ONCE_MS, line)
            expect(all(text in (m.group(3) or "") for text in holds), "%s, without %s" % (line, holds))

    first = True
    for what, holds in listener_steps(middleware):
        # The first waits for discovery or the connections; each step after it
        # has AT_ONCE_MS, and gets ten seconds to say how long it took when it
        # is late.
        line = program.line(30 if first else 10)
        first = False
        if not expect(line is not None, "the listener said nothing more; next: " + what):
            break
        timed(line, what, holds)
    else:
        carried = []
        line = program.line(30)
        while line is not None and not line.startswith("longest listener call"):
            carried.append(line)
            line = program.line(30)
        expect(carried == carried_lines(middleware), "carried %s, not %s" % (carried, carried_lines(middleware)))
        timed(line, "longest listener call returned")
        expect(program.line(10) == "ended", "it did not say ended")
        ended_quietly(program, problems, refusal_lines(middleware))
    return problems


@pytest.mark.parametrize("middleware", ["dds", "vyn", "opcua"])
def test_listener_entities_are_made_or_refused_and_let_go_at_once(middleware, opcua_server):
    for run in range(RUNS):
        peers = []
        try:
            if middleware == "opcua":
                uris = [gp_uri(opcua_server.port)] * 3
            elif middleware == "dds":
                domain = process_domain(0)
                uris = ["dds.ps://%d/listener-entities/%s" % (domain, topic) for topic in ("heard", "made", "before")]
            else:
                uris = ["vyn.ps://127.0.0.1:%d/listener-entities/%s" % (free_port(), topic)
                        for topic in ("heard", "made", "before")]
                port = free_port()
                peers.append(Program([TEST_SERVER, str(port)], dds_cpp_environment()))
                assert peers[-1].line(20) == "ready", "the GpCmds server did not start"
                uris.append("vyn.rr://127.0.0.1:%d/GpCmds" % port)
            if middleware != "opcua":
                peers.append(Program([PUBLISHER_PEER, uris[0], "publish"], dds_cpp_environment()))
            program = Program([sys.executable, PROGRAM] + uris, dict(os.environ))
            peers.append(program)
            problems = check(program, middleware)
            if problems:
                pytest.fail("run %d of %d:\n%s" % (run + 1, RUNS, "\n".join(problems)), pytrace=False)
        finally:
            for peer in peers:
                peer.close()
