"""A vyn service that closes its own server, and makes of the same Python
program at that endpoint (service_restarts.py):

- the service makes a server or a publisher there on its own thread (a
  restart command): refused at once with TavoException saying why, and the
  call that asked for it is answered; the server is made again once the
  service has returned;
- the main thread makes one there while the service sleeps 10 s after its
  close: Ctrl-C 1 s into that make ends the program within 1.5 s (longer
  under the sanitizers), killed by SIGINT, as every watched wait of a make
  ends it.

KESH_ENDING_RUNS sets the programs per case (10 for a thorough run);
without it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from
CMake), or 3."""
import os
import re
import signal
import sys

import pytest

from kesh_testing import at_once_ms, ending_runs, free_port
from test_listener_entities import Program
from test_listener_reads import ctrl_c, interrupted_as_python_reports_it

PROGRAM = os.path.join(os.path.dirname(__file__), "service_restarts.py")
RUNS = ending_runs()
SANITIZED = at_once_ms() > 1000
# What a refusal "at once" and the end of the program at Ctrl-C may take:
# under the sanitizers, their slowest steps.
REFUSED_BOUND_MS = at_once_ms() if SANITIZED else 200
CTRL_C_BOUND = at_once_ms() / 1000 + 1.0 if SANITIZED else 1.5


def program(*args):
    return Program([sys.executable, PROGRAM] + list(args), dict(os.environ))


@pytest.mark.parametrize("kind", ["server", "publisher"])
def test_a_restart_from_the_service_is_refused_at_once_and_answered(kind):
    for run in range(1, RUNS + 1):
        port = free_port()
        restarting = program("restart", kind, str(port))
        try:
            answer = restarting.line(60)
            refused = re.fullmatch(r"refused in ([0-9]+) ms: Cannot bind %s endpoint tcp://127\.0\.0\.1:%d: its listener "
                                   r"is being closed by this very thread, .*" % (kind, port), answer or "")
            assert refused, "run %d: answered %r, standard error:\n%s" % (run, answer, restarting.errors())
            assert int(refused.group(1)) < REFUSED_BOUND_MS, "run %d: %s" % (run, answer)
            lines = [restarting.line(30), restarting.line(30)]
            assert lines == ["remade", "answered up"], "run %d: said %s, standard error:\n%s" % (
                run, lines, restarting.errors())
            assert restarting.process.wait(timeout=30) == 0, restarting.errors()
        finally:
            restarting.close()


@pytest.mark.parametrize("kind", ["server", "publisher"])
def test_ctrl_c_ends_a_make_that_waits_for_a_service_to_close_its_server(kind):
    for run in range(1, RUNS + 1):
        waiting = program("wait", kind, str(free_port()))
        try:
            line = waiting.line(60)
            assert line == "making", "run %d: said %r, standard error:\n%s" % (run, line, waiting.errors())
            status, errors = ctrl_c(waiting, run, 1.0, CTRL_C_BOUND)
            assert status == -signal.SIGINT and (errors == "" or interrupted_as_python_reports_it(errors)), \
                "run %d: exit status %d, standard error:\n%s" % (run, status, errors)
            said = waiting.line(1)
            assert said is None, "run %d: the make returned (%s) before its close was done" % (run, said)
        finally:
            waiting.close()
