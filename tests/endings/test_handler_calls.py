"""A signal handler that raises nothing calls the libraries inside a wait of
the main thread (handler_calls.py): while the main thread waits more than a
second in an OPC UA make (a server that answers 3 s late, through a proxy of
this process, and one that accepts and never answers), in a vyn make behind a
poller busy with a sleeping listener, and in a close of a vyn or DDS
subscriber whose listener sleeps, SIGHUP's handler makes, uses and closes an
entity of every binding and kind, and closes what the main thread is
closing (a vyn publisher too, which it publishes on first). Every call
works, or is refused with TavoException (an OPC UA make of the server that
never answers, as the main thread's own make is; the publish on the
publisher being closed), the
handler runs inside the wait, the call goes on, and the program ends with
status 0; Ctrl-C while the handler's own make waits ends it within 2 s
(longer under the sanitizers). Peers: node-opcua-server, the GpCmds test server, and a
process that publishes the vyn and DDS topics.

KESH_ENDING_RUNS sets the programs per case and way (10 for a thorough run,
as KESH_SOAK=1 does); without them, KESH_ENDING_RUNS_DEFAULT does (1 under
the sanitizers, from CMake), or 3."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from kesh_testing import at_once_ms, dds_cpp_environment, ending_runs, free_port, process_domain
from test_listener_entities import Program
from test_listener_reads import interrupted_as_python_reports_it
from test_opcua_endings import Server, gp_uri

PROGRAM = os.path.join(os.path.dirname(__file__), "handler_calls.py")
PUBLISHER_PEER = os.environ["KESH_LISTENER_ENDING_PEER"]
TEST_SERVER = os.environ["KESH_TEST_SERVER"]
RUNS = int(os.environ["KESH_ENDING_RUNS"]) if os.environ.get("KESH_ENDING_RUNS") else (
    10 if os.environ.get("KESH_SOAK") == "1" else ending_runs())
CTRL_C_BOUND = max(2.0, at_once_ms() / 1000 + 1.0)
# How late the slow server answers.
LATE = 3.0
# What the main thread's call and the handler's steps may take in all.
PROGRAM_BOUND = 60.0


class LateServer:
    """A proxy of `port` on 127.0.0.1 that holds each connection LATE s
    before it passes anything on, both ways."""

    def __init__(self, port):
        self.target = port
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                peer, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(peer,), daemon=True).start()

    def _relay(self, peer):
        time.sleep(LATE)
        try:
            server = socket.create_connection(("127.0.0.1", self.target))
        except OSError:
            peer.close()
            return
        for source, sink in ((peer, server), (server, peer)):
            threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


class SilentServer:
    """Accepts connections (the system does) and never answers."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    def close(self):
        self.listener.close()


class Peers:
    """The GpCmds test server and the publisher of the vyn and DDS topics."""

    def __init__(self):
        self.service_port = free_port()
        self.vyn = "vyn.ps://127.0.0.1:%d/handler-calls/heard" % free_port()
        self.dds = "dds.ps://%d/handler-calls/heard" % process_domain(9)
        self.processes = []
        server = Program([TEST_SERVER, str(self.service_port)], dds_cpp_environment())
        self.processes.append(server)
        assert server.line(30) == "ready", server.errors()
        for uri in (self.vyn, self.dds):
            self.processes.append(Program([PUBLISHER_PEER, uri, "publish"], dds_cpp_environment()))

    def service(self):
        return "vyn.rr://127.0.0.1:%d/GpCmds" % self.service_port

    def close(self):
        for process in self.processes:
            process.close()


# Each case: the program's case, what its handler's step of the waited-for
# server says, what the main thread says once its call returns.
CASES = {
    "opcua_slow": ("opcua-make", "ok", "made"),
    "opcua_silent": ("opcua-make", "refused: Cannot connect to OPC UA server", "refused: Cannot connect to OPC UA server"),
    "vyn_make": ("vyn-make", None, "made"),
    "close_vyn_subscriber": ("close-vyn", None, "closed"),
    "close_dds_subscriber": ("close-dds", None, "closed"),
    "close_vyn_publisher": ("close-vyn-publisher", None, "closed"),
}
REFUSED_PUBLISH = "refused: Publisher being closed by this thread: nothing more is published on it"


def handler_steps(case, waited_for):
    steps = ["opcua subscriber"]
    if waited_for is not None:
        steps.append("opcua subscriber of the waited-for server")
    steps += ["vyn subscriber", "client"]
    if case != "close-dds":
        steps.append("dds publisher")
    steps.append("drop")
    if case == "close-vyn-publisher":
        steps.append("publish on the closing publisher")
    if case.startswith("close-"):
        steps.append("close of what the main thread closes")
    return steps


def start(name, opcua, peers, waited):
    case = CASES[name][0]
    command = [sys.executable, PROGRAM, case, gp_uri(opcua.port), peers.service(), peers.vyn, peers.dds,
               "vyn.ps://127.0.0.1:%d/handler-calls/own" % free_port()]
    if waited is not None:
        command.append(gp_uri(waited.port))
    program = Program(command, dict(os.environ))
    line = program.line(30)
    assert line == "waiting", "the program did not start waiting (%r):\n%s" % (line, program.errors())
    time.sleep(0.2)
    program.process.send_signal(signal.SIGHUP)
    return program


def waited_for_server(name, opcua):
    if name == "opcua_slow":
        return LateServer(opcua.port)
    if name == "opcua_silent":
        return SilentServer()
    return None


def agrees(lines, expected):
    """Whether the lines are those expected, a refusal's text going on with
    the server's address and why."""
    return len(lines) == len(expected) and all(
        line == wanted or ("refused: " in wanted and line.startswith(wanted + " ")) for line, wanted in zip(lines, expected))


def said(program):
    lines = []
    while (line := program.line(1)) is not None:
        lines.append(line)
    return lines


@pytest.mark.parametrize("name", list(CASES))
def test_a_handler_that_calls_the_libraries_inside_a_wait_lets_the_call_go_on(name):
    case, waited_step, result = CASES[name]
    opcua = Server()
    peers = Peers()
    waited = waited_for_server(name, opcua)
    try:
        for run in range(1, RUNS + 1):
            program = start(name, opcua, peers, waited)
            try:
                try:
                    program.process.wait(timeout=PROGRAM_BOUND)
                except subprocess.TimeoutExpired:
                    pytest.fail("run %d: the program stands still, having said %s:\n%s" % (
                        run, said(program), program.errors()), pytrace=False)
                lines = said(program)
                expected = ["reloading"]
                for step in handler_steps(case, waited):
                    said_of_it = waited_step if "waited-for" in step else REFUSED_PUBLISH if "publish on" in step else "ok"
                    expected.append(step + " " + said_of_it)
                expected += ["reloaded", result, "done"]
                assert program.process.returncode == 0 and agrees(lines, expected), \
                    "run %d: exit status %d, said %s, standard error:\n%s" % (
                        run, program.process.returncode, lines, program.errors())
            finally:
                program.close()
    finally:
        if waited is not None:
            waited.close()
        peers.close()
        opcua.close()


@pytest.mark.parametrize("name", list(CASES))
def test_ctrl_c_while_the_handler_calls_the_libraries_ends_the_program(name):
    peers = Peers()
    try:
        for run in range(1, RUNS + 1):
            # A program that Ctrl-C ends leaves its sessions open for the
            # server's time-out: each run has servers of its own.
            opcua = Server()
            waited = waited_for_server(name, opcua)
            program = start(name, opcua, peers, waited)
            try:
                # Its next step waits (but in close_dds_subscriber): for the server, or
                # for the poller that the sleeping listener holds.
                lines = [program.line(30), program.line(30)]
                assert lines == ["reloading", "opcua subscriber ok"], "run %d: said %s, standard error:\n%s" % (
                    run, lines, program.errors())
                program.process.send_signal(signal.SIGINT)
                started = time.monotonic()
                try:
                    program.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pytest.fail("run %d: the program did not end at Ctrl-C, having said %s:\n%s" % (
                        run, said(program), program.errors()), pytrace=False)
                took = time.monotonic() - started
                errors = program.errors()
                # Killed by SIGINT from the wait, or by Python's end once the
                # call had returned, with its report.
                assert program.process.returncode == -signal.SIGINT and (
                    errors == "" or interrupted_as_python_reports_it(errors)), \
                    "run %d: exit status %d, said %s, standard error:\n%s" % (
                        run, program.process.returncode, said(program), errors)
                assert took < CTRL_C_BOUND, "run %d: the program ended %.1f s after Ctrl-C" % (run, took)
            finally:
                program.close()
                if waited is not None:
                    waited.close()
                opcua.close()
    finally:
        peers.close()
