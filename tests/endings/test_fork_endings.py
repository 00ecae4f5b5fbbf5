"""Station programs that fork, C++ and Python, and whose every child ends
with its status, with its samples going out and coming back through another
process (an echo peer for vyn and DDS, node-opcua-server for OPC UA), so a
child that spoke to peers on the parent's behalf, or took its connections,
would show.

- After they have used a middleware: every child ends at once (C++ exit(),
  a return from main or exit() in its SIGTERM handler; Python sys.exit(),
  the end of the script or sys.exit() in its SIGTERM handler, and a child
  of multiprocessing's fork context, refused a make) with the entities it
  inherited open, waiting no longer than KESH_AT_ONCE_MS in all, its time
  on a CPU or waiting for one aside, and the program goes on using them.
- Before they have used the libraries at all (the C++ program calls nothing
  of them, the Python one has imported the modules): the children end so,
  or use the libraries as any program does (publish and read through the
  peer, serve and call, and are refused a vyn publisher at a port that the
  test holds, which is logged as an ERROR, the only thing the programs
  write), and end with their status within ten times KESH_AT_ONCE_MS of
  their work's end; multiprocessing's children so too. The program then
  uses them itself.

- After they have used a middleware, children that close one entity they
  inherited, of every kind (close(); a Python `with` block's end for a
  server): each ends at once with its status, and the program finds what
  the child closed still working, with a peer process calling its vyn
  server meanwhile that misses no call, and every file of /dev/shm that it
  had mapped still there.

- Children forked from a thread or a vyn listener of a program (C++; from
  a thread or the main thread in Python) while four of its threads have the
  libraries log a warning over and over: each ends at once with its status
  and writes nothing to its standard error, which is its own
  (KESH_FORK_LOGGING_RUNS children, 400 by default; a quarter of that from
  Python's main thread, whose every child finalizes the interpreter).

KESH_FORK_RUNS sets the children each program forks (10 by default).

Python programs whose middleware thread is busy in Python (a listener of
the program's own samples, published flat out, or a service that a peer
calls flat out, with ModKeshif imported but none of its entities made) fork
at random moments: every child's sys.exit(0) ends it at once (as above,
within 3 s), and the listener or service is called again after each.
KESH_FORK_BUSY_RUNS sets their children (30 by default). One whose DDS
listener fails on every sample, each failure logged through log4cplus's
thread pool (an asynchronous appender), forks 300 children
(KESH_FORK_LOGGING_CHILDREN), which end the same way: a forked child's end
takes none of log4cplus's locks, which the listener's thread may hold at the
fork, and waits for nothing of the pool's."""
import os
import re
import signal
import socket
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
LOGGING_RUNS = int(os.environ.get("KESH_FORK_LOGGING_RUNS", "400"))
BUSY_RUNS = int(os.environ.get("KESH_FORK_BUSY_RUNS", "30"))
# A program stands still once its main thread, which forks and waits for
# each child, has neither run nor waited for a CPU for this long (three
# times as long under the sanitizers): its life, which a loaded machine
# lengthens, is no bound, as a child's is none. One whose child stands still
# says so itself, with the child's stacks.
STANDS_STILL = 60 * max(1, at_once_ms() // 1000)
# The tests' interpreter runs with the sanitizer's runtime preloaded.
UNDER_THREAD_SANITIZER = "libtsan" in os.environ.get("LD_PRELOAD", "")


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


def run_program(command, env, check_stderr=True):
    """Runs the program to its end: status 0, nothing on its standard output
    nor (unless told otherwise) on its standard error; else all that it
    wrote, whole. Returns what it wrote."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # A session of its own: a program that stands still is killed with
        # its children, which may be standing still too.
        process = subprocess.Popen(command, stdout=out, stderr=err, env=env, start_new_session=True)
        stacks = None
        try:
            if stands_still(process):
                stacks = stacks_of(process.pid)
        finally:
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait()
        out.seek(0)
        err.seek(0)
        output, errors = (f.read().decode(errors="replace") for f in (out, err))
    if stacks is not None:
        pytest.fail("the program stood still for %d s; its stacks:\n%s\nits standard error:\n%s\nits output:\n%s"
                    % (STANDS_STILL, stacks, errors, output), pytrace=False)
    if (process.returncode, errors if check_stderr else "", output) != (0, "", ""):
        pytest.fail("the program ended with status %d; its standard error:\n%s\nits output:\n%s"
                    % (process.returncode, errors, output), pytrace=False)
    return subprocess.CompletedProcess(command, process.returncode, output, errors)


@pytest.fixture
def taken():
    """A vyn.ps URI whose port a socket of the test listens on meanwhile."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        yield "vyn.ps://127.0.0.1:%d/fork/taken" % listener.getsockname()[1]


def refusals(stderr, taken_uri):
    """The lines of `stderr` that log the refused make at `taken_uri`, and
    the others."""
    port = taken_uri.split(":")[2].split("/")[0]
    logged = re.compile(r"[0-9:.]+ ERROR .* - Cannot bind publisher endpoint tcp://127\.0\.0\.1:%s: "
                        r"Address already in use.*" % port)
    lines = stderr.splitlines()
    return [line for line in lines if logged.fullmatch(line)], [line for line in lines if not logged.fullmatch(line)]


# (language, when, ending): the programs of each middleware.
CASES = ([("cpp", "after", ending) for ending in ("exit", "return", "sigterm")]
         + [("cpp", "before", ending) for ending in ("exit", "return", "sigterm", "use-exit", "use-return")]
         + [("python", "after", ending) for ending in ("exit", "end", "sigterm", "multiprocessing")]
         + [("python", "before", ending) for ending in ("exit", "end", "sigterm", "use", "multiprocessing")])


@pytest.mark.parametrize("language,when,ending", CASES, ids=["-".join(case) for case in CASES])
@pytest.mark.parametrize("middleware", ["vyn", "dds", "opcua"])
def test_forked_children_end_with_their_status_and_the_program_goes_on(middleware, language, when, ending, route,
                                                                        taken):
    if UNDER_THREAD_SANITIZER and (ending == "sigterm" or (when == "before" and ending not in ("exit", "return", "end"))):
        pytest.skip("ThreadSanitizer loses the signals of a child forked from a process of several threads (every "
                    "one that loads log4cplus), and ends one that starts threads")
    out, back = route
    if language == "python":
        command, env = [sys.executable, PYTHON_PROGRAM, when, ending, out, back, str(RUNS), taken], dict(os.environ)
    elif when == "after":
        command, env = [PROGRAM, "fork", out, back, ending, str(RUNS)], program_environment(middleware)
    else:
        command, env = [PROGRAM, "before", out, back, ending, str(RUNS), taken], program_environment(middleware)
    if middleware == "vyn":
        command.append("vyn.rr://127.0.0.1:%d" % free_port())
    # ThreadSanitizer would end a child that starts threads after a fork
    # (log4cplus's pool makes every process one of several threads).
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " die_after_fork=0").strip()
    refusing = when == "before" and ending not in ("exit", "return", "end", "sigterm")
    ended = run_program(command, env, check_stderr=not refusing)
    if refusing:
        logged, others = refusals(ended.stderr, taken)
        if len(logged) != RUNS or others:
            pytest.fail("the children's %d refused makes were logged %d times; the program's other standard error:"
                        "\n%s" % (RUNS, len(logged), "\n".join(others)), pytrace=False)


class Caller:
    """The peer that calls the program's vyn server at `uri` until closed,
    and fails when a call between answered ones failed."""

    def __init__(self, uri):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([PROGRAM, "caller", uri], stdin=subprocess.PIPE, stderr=self.errors,
                                        env=cpp_environment())

    def close(self):
        """None, or what went wrong."""
        self.process.stdin.close()
        status = self.process.wait(timeout=60)
        self.errors.seek(0)
        errors = self.errors.read().decode(errors="replace")
        self.errors.close()
        if status != 0 or errors:
            return "the peer calling the program's server ended with status %d:\n%s" % (status, errors)
        return None


# (middleware, language, kind): what a child closes of what it inherited.
KINDS = ["publisher", "subscriber", "mrv", "subscription"]
CLOSES = [(middleware, language, kind) for middleware in ("vyn", "dds", "opcua") for language in ("cpp", "python")
          for kind in KINDS + (["client", "server"] if middleware == "vyn" else [])
          + (["with-server"] if (middleware, language) == ("vyn", "python") else [])]


@pytest.mark.parametrize("middleware,language,kind", CLOSES, ids=["-".join(case) for case in CLOSES])
def test_children_that_close_what_they_inherited_end_at_once_and_the_program_goes_on(middleware, language, kind,
                                                                                       route, taken):
    out, back = route
    ending = kind if kind == "with-server" else "close-" + kind
    if language == "python":
        command, env = [sys.executable, PYTHON_PROGRAM, "after", ending, out, back, str(RUNS), taken], dict(os.environ)
    else:
        command, env = [PROGRAM, "fork", out, back, ending, str(RUNS)], program_environment(middleware)
    caller = None
    if middleware == "vyn":
        commands = "vyn.rr://127.0.0.1:%d" % free_port()
        command.append(commands)
        caller = Caller(commands)
    try:
        run_program(command, env)
    finally:
        missed = caller.close() if caller is not None else None
    if missed is not None:
        pytest.fail(missed, pytrace=False)


# (language, where the children are forked, the console appender), each id
# naming vyn, whose subscribers' closes log: the libraries' own, or one of
# TAVO_LOG_CONFIG's file.
LOGGING = [("cpp", "thread", "own"), ("cpp", "listener", "own"), ("cpp", "thread", "configured"),
           ("python", "thread", "own"), ("python", "main", "own")]


@pytest.mark.parametrize("language,forked_from,console", LOGGING, ids=["vyn-%s-%s-%s" % case for case in LOGGING])
def test_children_forked_while_threads_log_write_nothing_of_the_log_lines(language, forked_from, console, tmp_path):
    if UNDER_THREAD_SANITIZER and (language, forked_from) == ("python", "thread"):
        pytest.skip("GCC 12's ThreadSanitizer fails (SEGV) in a child forked from a Python thread once that thread, "
                    "the child's last, ends, in any Python program")
    uri = "vyn.ps://127.0.0.1:%d/fork/logging" % free_port()
    if language == "cpp":
        command, env = [PROGRAM, "logging", uri, str(LOGGING_RUNS), forked_from], cpp_environment()
    else:
        children = LOGGING_RUNS // 4 if forked_from == "main" else LOGGING_RUNS
        command, env = [sys.executable, BUSY_PROGRAM, "logging-" + forked_from, uri, str(children)], dict(os.environ)
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " die_after_fork=0").strip()
    if console == "configured":
        configuration = tmp_path / "log4cplus.properties"
        configuration.write_text("log4cplus.rootLogger=WARN, console\n"
                                 "log4cplus.appender.console=log4cplus::ConsoleAppender\n"
                                 "log4cplus.appender.console.logToStdErr=true\n"
                                 "log4cplus.appender.console.layout=log4cplus::PatternLayout\n"
                                 "log4cplus.appender.console.layout.ConversionPattern=[%-5p] %c: %m%n\n")
        env["TAVO_LOG_CONFIG"] = str(configuration)
    run_program(command, env)


# Each case's id names its middleware, which the CTest tests select by.
BUSY_CASES = {
    "vyn_listener": lambda: ("listener", "vyn.ps://127.0.0.1:%d/fork/busy" % free_port()),
    "dds_listener": lambda: ("listener", "dds.ps://%d/fork/busy" % process_domain(1)),
    "vyn_server_only": lambda: ("server", "vyn.rr://127.0.0.1:%d" % free_port()),
}


def test_children_end_while_a_dds_listener_of_the_parent_logs_on_every_sample(tmp_path):
    """Its listener fails on every sample (a DDS make refused there), and
    the libraries log each failure, to a file appender (/dev/null) that
    log4cplus's thread pool writes: a child forked meanwhile inherits
    log4cplus's locks held by that thread or by the pool's, and the pool's
    queue, and ends all the same (KESH_FORK_LOGGING_CHILDREN children, 300
    by default)."""
    configuration = tmp_path / "log4cplus.properties"
    # Under ThreadSanitizer the thread that logs appends itself: log4cplus,
    # not instrumented, hands each event's copy to its pool and back through
    # a reference count that the sanitizer does not see, so the logging
    # thread's free of the copy "races" with the pool's read of it. The
    # pool's threads are there all the same.
    configuration.write_text("log4cplus.rootLogger=ERROR, null\n"
                             "log4cplus.appender.null=log4cplus::FileAppender\n"
                             "log4cplus.appender.null.File=/dev/null\n"
                             + ("" if UNDER_THREAD_SANITIZER else "log4cplus.appender.null.AsyncAppend=true\n"))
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
