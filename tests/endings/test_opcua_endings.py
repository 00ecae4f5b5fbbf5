"""Station programs that end while or after using OPC UA entities, each a
process of its own, many in a row against one node-opcua-server per case. The
server holds at most 10 sessions and keeps one that is not closed for its
time-out (a minute here): a program that leaves its session open makes the
ones after it fail to connect. Every program must connect, exit 0 and print
nothing, and the server must hold no session of theirs afterwards.

KESH_OPCUA_ENDING_RUNS sets the programs per case (30 by default)."""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

import pytest

NODE = os.environ["OPCUA_NODE"]
SERVER_DIR = os.environ["OPCUA_SERVER_DIR"]
DEFINITION = os.environ["KESHXOLIF_DEFINITION"]
PROGRAM = os.environ["KESH_OPCUA_ENDING_PROGRAM"]
PYTHON_PROGRAM = os.path.join(os.path.dirname(__file__), "opcua_ending.py")
RUNS = int(os.environ.get("KESH_OPCUA_ENDING_RUNS", "30"))
# Past the programs' own bound on closing their session: one that hangs fails.
PROGRAM_TIMEOUT = 30


def gp_uri(port):
    """The entity URI of GpMeasurements: the node of each member, in order."""
    package = ET.parse(DEFINITION).getroot().find("package")
    struct = next(s for s in package.findall("struct") if s.get("name") == "GpMeasurements")
    nodes = ["ns=1;s=%s.GpMeasurements.%s" % (package.get("name"), m.get("name")) for m in struct.findall("member")]
    return "opc.ps://127.0.0.1:%d?%s" % (port, "&".join(nodes))


def without_preload(**extra):
    """The environment for a program that is not this build's: the
    sanitizer runtime that the interpreter preloads would instrument it."""
    env = dict(os.environ, **extra)
    env.pop("LD_PRELOAD", None)
    return env


class Server:
    """server.js on 127.0.0.1 with a port of the system's choice and its PKI
    in a folder of its own; it stops when its input closes."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kesh-opcua-ending-")
        self.process = subprocess.Popen(
            [NODE, os.path.join(SERVER_DIR, "server.js"), "--port", "0", "--definition", DEFINITION],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=without_preload(TMPDIR=self.tmp.name))
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "LISTENING":
            self.close()
            pytest.fail("the OPC UA test server did not start: %r" % line)
        self.port = int(line[1])

    def session_counts(self):
        """(sessions open now, sessions made so far), the reader's own among them."""
        reader = subprocess.run([NODE, os.path.join(SERVER_DIR, "readback.js"),
                                 "opc.ps://127.0.0.1:%d?i=2277&i=2278" % self.port],
                                capture_output=True, text=True, timeout=60, env=without_preload(TMPDIR=self.tmp.name))
        values = [line.split("\t")[4] for line in reader.stdout.splitlines() if line.startswith("VALUE")]
        assert reader.returncode == 0 and len(values) == 2, reader.stdout + reader.stderr
        return int(values[0]), int(values[1])

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.tmp.cleanup()


def cpp_environment():
    # The interpreter's sanitizer settings are not the program's: an
    # instrumented program finds its runtime itself, and keeps its leak check.
    env = without_preload()
    env.pop("ASAN_OPTIONS", None)
    return env


CPP_CASES = [(entity, mode, ending)
             for entity, modes in (("subscriber", ("poll", "monitor")), ("mrv", ("poll", "monitor")),
                                   ("publisher", ("-",)))
             for mode in modes
             for ending in ("close", "return", "exit")]


def run_in_a_row(command, env):
    """RUNS programs, command(uri) each, one after the other."""
    server = Server()
    try:
        uri = gp_uri(server.port)
        for run in range(RUNS):
            try:
                ended = subprocess.run(command(uri), capture_output=True, text=True, timeout=PROGRAM_TIMEOUT, env=env)
            except subprocess.TimeoutExpired as e:
                pytest.fail("program %d of %d did not end within %d s: %s" % (run + 1, RUNS, PROGRAM_TIMEOUT, e))
            assert (ended.returncode, ended.stderr, ended.stdout) == (0, "", ""), "program %d of %d" % (run + 1, RUNS)
        # One session each, and only the reader's own still open.
        assert server.session_counts() == (1, RUNS + 1)
    finally:
        server.close()


@pytest.mark.parametrize("entity,mode,ending", CPP_CASES, ids=["-".join(c) for c in CPP_CASES])
def test_cpp_programs_end_and_leave_no_session(entity, mode, ending):
    run_in_a_row(lambda uri: [PROGRAM, uri, entity, mode, ending], cpp_environment())


def test_python_programs_that_end_with_entities_open_leave_no_session():
    run_in_a_row(lambda uri: [sys.executable, PYTHON_PROGRAM, uri, "monitor"], dict(os.environ))
