"""How a Python program ends whose listener never returns, for every
binding: listener_outstays.py's listener runs Python for good, or waits for
good without the interpreter lock, while the script ends. The end waits for
it no longer than the end of a C++ program waits for its listeners (2 s):
the program ends within 3 s of its script's end, with the status its script
gave it and nothing on standard error but what the script itself wrote,
and within 1 s of a Ctrl-C during that wait, killed by SIGINT as Python
ends a program that Ctrl-C interrupts. A peer process publishes what the
listener hears (DDS, vyn); node-opcua-server reports the OPC UA changes.

KESH_ENDING_RUNS sets the programs per case (10 for a thorough run); without
it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from CMake), or 3."""
import os
import signal
import subprocess
import sys
import time

import pytest

from kesh_testing import at_once_ms, dds_cpp_environment, ending_runs, free_port, process_domain
from test_listener_entities import Program
from test_opcua_endings import Server, gp_uri

PROGRAM = os.path.join(os.path.dirname(__file__), "listener_outstays.py")
PUBLISHER_PEER = os.environ["KESH_LISTENER_ENDING_PEER"]
RUNS = ending_runs()
# "At once": a second, three under the sanitizers, whose interpreters take
# that long to finalize. The end waits 2 s for the listener before it.
AT_ONCE = at_once_ms() / 1000
SCRIPT_END_BOUND = 2.0 + AT_ONCE
CTRL_C_BOUND = AT_ONCE
# Well inside the end's wait for the listener.
CTRL_C_AFTER = 0.5

# (what the listener does, how the script ends, the exit status, what
# standard error holds besides nothing)
CASES = [
    ("spins", "returns", 0, None),
    ("spins", "exits", 3, None),
    ("spins", "raises", 1, "RuntimeError: the script failed"),
    ("spins", "waits", -signal.SIGINT, None),
    ("blocks", "exits", 3, None),
    ("blocks", "waits", -signal.SIGINT, None),
]


def uri_of(middleware, opcua):
    if opcua is not None:
        return gp_uri(opcua.port)
    if middleware == "dds":
        return "dds.ps://%d/listener-outstays/heard" % process_domain(5)
    return "vyn.ps://127.0.0.1:%d/listener-outstays/heard" % free_port()


def run_once(middleware, kind, ending):
    """(exit status, seconds from the script's end or from Ctrl-C to the
    program's, standard error), or a problem. Over OPC UA a server of the
    program's own: the session of a program whose end gave up on its
    listener stays on its server until the session's time-out."""
    opcua = Server() if middleware == "opcua" else None
    uri = uri_of(middleware, opcua)
    peers = [opcua] if opcua else [Program([PUBLISHER_PEER, uri, "publish"], dds_cpp_environment())]
    program = Program([sys.executable, PROGRAM, uri, kind, ending], dict(os.environ))
    try:
        first = program.line(40)
        if first != "inside":
            return "the listener was not called (%r), standard error:\n%s" % (first, program.errors()[-2000:])
        second = program.line(10)
        if second != "ending":
            return "the script did not say it was ending (%r), standard error:\n%s" % (second, program.errors()[-2000:])
        start = time.monotonic()
        if ending == "waits":
            time.sleep(CTRL_C_AFTER)
            program.process.send_signal(signal.SIGINT)
            start = time.monotonic()
        try:
            status = program.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            return "the program did not end within 20 s"
        return status, time.monotonic() - start, program.errors()
    finally:
        program.close()
        for peer in peers:
            peer.close()


@pytest.mark.parametrize("middleware", ["dds", "vyn", "opcua"])
def test_a_listener_that_never_returns_holds_the_end_up_no_longer_than_in_cpp(middleware):
    problems = []
    for run in range(RUNS):
        for kind, ending, want_status, want_stderr in CASES:
            case = "run %d of %d, listener %s, script %s" % (run + 1, RUNS, kind, ending)
            outcome = run_once(middleware, kind, ending)
            if isinstance(outcome, str):
                problems.append("%s: %s" % (case, outcome))
                continue
            status, took, stderr = outcome
            bound = CTRL_C_BOUND if ending == "waits" else SCRIPT_END_BOUND
            if took >= bound:
                problems.append("%s: ended %.2f s after %s" % (
                    case, took, "Ctrl-C" if ending == "waits" else "the script's end"))
            if status != want_status:
                problems.append("%s: exit status %s, not %s" % (case, status, want_status))
            # The script's own traceback is its last words; nothing else.
            own = stderr.strip()
            if want_stderr is not None and own.startswith("Traceback") and own.endswith(want_stderr):
                own = ""
            if own:
                problems.append("%s: standard error:\n%s" % (case, stderr[-2000:]))
    if problems:
        pytest.fail("\n".join(problems), pytrace=False)
