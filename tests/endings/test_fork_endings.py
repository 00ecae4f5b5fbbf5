"""Station programs that fork while they use a middleware: every child ends at
once (C++ exit(0) or a return from main, Python sys.exit(0)) with the entities
it inherited open, waiting no longer than KESH_AT_ONCE_MS in all, its time on
a CPU or waiting for one aside, and the program goes on using them; its
samples go out and come back through another process (an echo peer for vyn
and DDS, node-opcua-server for OPC UA), so a child that spoke to peers on the
parent's behalf, or took its connections, would show.

KESH_FORK_RUNS sets the children each program forks (10 by default).

Python programs whose middleware thread is busy in Python (a listener of
the program's own samples, published flat out, or a service that a peer
calls flat out, with ModKeshif imported but none of its entities made) fork
at random moments: every child's sys.exit(0) ends it at once (as above,
within 3 s), and the listener or service is called again after each.
KESH_FORK_BUSY_RUNS sets their children (30 by default). One whose DDS
listener fails on every sample, each failure logged, forks 300 children
(KESH_FORK_LOGGING_CHILDREN), which end the same way: a forked child's end
takes none of log4cplus's locks, which the listener's thread may hold at the
fork."""
import os
import subprocess
import sys
import tempfile
import time

import pytest

from kesh_testing import (at_once_ms, cpp_environment, dds_cpp_environment, free_port, process_domain, scheduled_s,
                          stacks_of)
from test_opcua_endings import Server, gp_uri

PROGRAM = os.environ["KESH_FORK_ENDING_PROGRAM"]
PYTHON_PROGRAM = os.path.join(os.path.dirname(__file__), "fork_ending.py")
BUSY_PROGRAM = os.path.join(os.path.dirname(__file__), "fork_busy.py")
RUNS = int(os.environ.get("KESH_FORK_RUNS", "10"))
BUSY_RUNS = int(os.environ.get("KESH_FORK_BUSY_RUNS", "30"))
# A program stands still once its main thread, which forks and waits for
# each child, has neither run nor waited for a CPU for this long (three
# times as long under the sanitizers): its life, which a loaded machine
# lengthens, is no bound, as a child's is none. One whose child stands still
# says so itself, with the child's stacks.
STANDS_STILL = 60 * max(1, at_once_ms() // 1000)
ENDINGS = ["exit", "return", "python"]


def program_environment(middleware):
    return dds_cpp_environment() if middleware == "dds" else cpp_environment()


class Echo:
    """The echo peer: republishes what comes on `out` on `back`."""

    def __init__(self, middleware, out, back):
        self.process = subprocess.Popen([PROGRAM, "echo", out, back], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=program_environment(middleware))
        line = self.process.stdout.readline().strip()
        if line != "ready":
            self.close()
            pytest.fail("the echo peer did not start: %r" % line)

    def close(self):
        self.process.stdin.close()
        assert self.process.wait(timeout=30) == 0


@pytest.fixture
def route(request):
    """(out, back): where the program's samples go and where they come back."""
    middleware = request.node.callspec.params["middleware"]
    if middleware == "opcua":
        server = Server()
        yield gp_uri(server.port), gp_uri(server.port)
        server.close()
        return
    if middleware == "dds":
        domain = process_domain(0)
        out, back = "dds.ps://%d/fork/out" % domain, "dds.ps://%d/fork/back" % domain
    else:
        out, back = ("vyn.ps://127.0.0.1:%d/fork/%s" % (free_port(), name) for name in ("out", "back"))
    echo = Echo(middleware, out, back)
    yield out, back
    echo.close()


def stands_still(process):
    """Waits for `process` to end: False once it has; True once its main
    thread has neither run nor waited for a CPU for STANDS_STILL s, as the
    scheduler accounts it, or, where that cannot be read, once it has lived
    that long."""
    account, since = None, time.monotonic()
    while process.poll() is None:
        now = time.monotonic()
        scheduled = scheduled_s(process.pid)
        if scheduled is not None and scheduled != account:
            account, since = scheduled, now
        elif now - since >= STANDS_STILL:
            return True
        time.sleep(0.1)
    return False


def run_program(command, env):
    """Runs the program to its end: status 0, nothing on its standard error
    or output; else all that it wrote, whole."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env)
        stacks = None
        try:
            if stands_still(process):
                stacks = stacks_of(process.pid)
        finally:
            process.kill()
            process.wait()
        out.seek(0)
        err.seek(0)
        output, errors = (f.read().decode(errors="replace") for f in (out, err))
    if stacks is not None:
        pytest.fail("the program stood still for %d s; its stacks:\n%s\nits standard error:\n%s\nits output:\n%s"
                    % (STANDS_STILL, stacks, errors, output), pytrace=False)
    if (process.returncode, errors, output) != (0, "", ""):
        pytest.fail("the program ended with status %d; its standard error:\n%s\nits output:\n%s"
                    % (process.returncode, errors, output), pytrace=False)


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("middleware", ["vyn", "dds", "opcua"])
def test_forked_children_end_at_once_and_the_program_goes_on(middleware, ending, route):
    out, back = route
    if ending == "python":
        command, env = [sys.executable, PYTHON_PROGRAM, out, back, str(RUNS)], dict(os.environ)
    else:
        command, env = [PROGRAM, "fork", out, back, ending, str(RUNS)], program_environment(middleware)
    if middleware == "vyn":
        command.append("vyn.rr://127.0.0.1:%d" % free_port())
    run_program(command, env)


# Each case's id names its middleware, which the CTest tests select by.
BUSY_CASES = {
    "vyn_listener": lambda: ("listener", "vyn.ps://127.0.0.1:%d/fork/busy" % free_port()),
    "dds_listener": lambda: ("listener", "dds.ps://%d/fork/busy" % process_domain(1)),
    "vyn_server_only": lambda: ("server", "vyn.rr://127.0.0.1:%d" % free_port()),
}


def test_children_end_while_a_dds_listener_of_the_parent_logs_on_every_sample(tmp_path):
    """Its listener fails on every sample (a DDS make refused there), and
    the libraries log each failure, to a file appender (/dev/null): a
    child forked meanwhile inherits log4cplus's locks held by that thread,
    and ends all the same (KESH_FORK_LOGGING_CHILDREN children, 300 by
    default)."""
    configuration = tmp_path / "log4cplus.properties"
    configuration.write_text("log4cplus.rootLogger=ERROR, null\n"
                             "log4cplus.appender.null=log4cplus::FileAppender\n"
                             "log4cplus.appender.null.File=/dev/null\n")
    env = dict(os.environ, TAVO_LOG_CONFIG=str(configuration))
    children = os.environ.get("KESH_FORK_LOGGING_CHILDREN", "300")
    run_program([sys.executable, BUSY_PROGRAM, "refusing", "dds.ps://%d/fork/refusing" % process_domain(2),
                 children], env)


@pytest.mark.parametrize("case", sorted(BUSY_CASES))
def test_children_of_a_busy_python_program_end_at_once(case):
    # The listener's drops of samples that it cannot keep up with are
    # warnings: only errors are shown.
    env = dict(os.environ, TAVO_LOG_LEVEL="ERROR")
    command = [sys.executable, BUSY_PROGRAM, *BUSY_CASES[case](), str(BUSY_RUNS)]
    run_program(command, env)
