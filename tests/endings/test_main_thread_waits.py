"""Ctrl-C ends a Python program whatever its main thread waits for in the
libraries, and daemon threads stay quiet at its end (main_thread_waits.py):

- the drop of main()'s locals while their listener (DDS, vyn) sleeps on a
  thread of the middleware: the drop waits for it, and Ctrl-C ends the
  program there, killed by SIGINT;
- a listener that subscribeAsync runs on the main thread for the samples
  already queued (vyn), waiting in a read or in a sleep: its interrupt is
  reported as a listener's failure, then leaves subscribeAsync, and Python
  ends the program with its report of the KeyboardInterrupt;
- a poll on the main thread whose listener sleeps: the same, its interrupt
  reported as each middleware reports a failing listener of a poll;
- either listener making an OPC UA subscriber of a server that never
  answers: Ctrl-C ends the program from the make's wait, killed by SIGINT;
- daemon threads publishing, reading and making entities of both
  middlewares as the script ends: status 0 and nothing on standard error;
- makes, closes and drops of every kind of entity on the main thread, each
  core shared with a busy process: they cost what they cost on another
  thread of the program (main_thread_costs.py);
- the process's first call that takes a time-out, whose import of datetime a
  KeyboardInterrupt cuts short or finds missing: the call raises it, and the
  next call works (first_timed_call.py);
- a signal handler that raises while the main thread makes and closes OPC UA
  subscribers: where the server answers, the make returns and the program
  ends as Python ends at the exception (sys.exit(3): status 3; Ctrl-C:
  Python's report), its `finally` and atexit handlers run; where the server
  accepts and never answers, the program ends from the make's wait, with the
  status sys.exit(3) gave or the traceback of TimeoutError.

Each within 2 s of Ctrl-C (longer under the sanitizers). A peer process
publishes what the listeners hear.

KESH_ENDING_RUNS sets the programs per case (10 for a thorough run); without
it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from CMake), or 3."""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import time

import pytest

from kesh_testing import at_once_ms, dds_cpp_environment, ending_runs, free_port, process_domain
from test_listener_entities import Program, log_line
from test_listener_reads import ctrl_c, interrupted_as_python_reports_it, listener_interrupt_reported
from test_opcua_endings import Server, gp_uri

PROGRAM = os.path.join(os.path.dirname(__file__), "main_thread_waits.py")
DAEMON_LOCKS = os.path.join(os.path.dirname(__file__), "daemon_locks.py")
COSTS = os.path.join(os.path.dirname(__file__), "main_thread_costs.py")
FIRST_TIMED_CALL = os.path.join(os.path.dirname(__file__), "first_timed_call.py")
PUBLISHER_PEER = os.environ["KESH_LISTENER_ENDING_PEER"]
RUNS = ending_runs()
CTRL_C_BOUND = max(2.0, at_once_ms() / 1000 + 1.0)


def topic(middleware, name):
    if middleware == "dds":
        return "dds.ps://%d/main-thread-waits/%s" % (process_domain(7), name)
    return "vyn.ps://127.0.0.1:%d/main-thread-waits/%s" % (free_port(), name)


def interrupt(program, run):
    """Ctrl-C once the program waits; its exit status and standard error."""
    line = program.line(30)
    while line not in ("waiting", None):
        line = program.line(30)
    assert line == "waiting", "run %d: the program did not start waiting:\n%s" % (run, program.errors())
    return ctrl_c(program, run, 0.3, CTRL_C_BOUND)


def with_peer(uri, command):
    peer = Program([PUBLISHER_PEER, uri, "publish"], dds_cpp_environment())
    program = Program([sys.executable, PROGRAM] + command, dict(os.environ))
    return peer, program


@pytest.mark.parametrize("middleware", ["dds", "vyn"])
def test_ctrl_c_ends_the_drop_of_mains_locals_whose_listener_sleeps(middleware):
    for run in range(1, RUNS + 1):
        uri = topic(middleware, "heard")
        peer, program = with_peer(uri, ["drop", uri])
        try:
            status, errors = interrupt(program, run)
            assert status == -signal.SIGINT and errors == "", "run %d: exit status %d, standard error:\n%s" % (
                run, status, errors)
        finally:
            program.close()
            peer.close()


@pytest.mark.parametrize("wait", ["read", "sleep"])
def test_ctrl_c_ends_a_listener_run_on_the_main_thread_as_it_subscribes(wait):
    for run in range(1, RUNS + 1):
        uri = topic("vyn", "heard")
        peer, program = with_peer(uri, ["backlog-" + wait, uri, topic("dds", "nobody")])
        try:
            status, errors = interrupt(program, run)
            # The listener's failure, with the place it was raised at, then
            # Python's own report.
            reported, report = listener_interrupt_reported(errors)
            assert status == -signal.SIGINT and reported and interrupted_as_python_reports_it(report), \
                "run %d: exit status %d, standard error:\n%s" % (run, status, errors)
            said = []
            while (line := program.line(1)) is not None:
                said.append(line)
            # The rest of the queued samples met no listener.
            assert said == [], "run %d: after the interrupt the program said %s" % (run, said)
        finally:
            program.close()
            peer.close()


@pytest.mark.parametrize("middleware", ["dds", "vyn"])
def test_ctrl_c_ends_a_poll_whose_listener_sleeps(middleware):
    # DDS logs a failing listener of a poll, vyn passes over it.
    failed = [log_line("ERROR", "korr.tavo.dds", r"Exception occurred in listener: KeyboardInterrupt: .*")] \
        if middleware == "dds" else []
    for run in range(1, RUNS + 1):
        uri = topic(middleware, "polled")
        peer, program = with_peer(uri, ["poll", uri])
        try:
            status, errors = interrupt(program, run)
            report = errors
            if failed:
                # The logged failure and the place it was raised at.
                reported, report = listener_interrupt_reported(errors, failed[0])
                assert reported, errors
            assert status == -signal.SIGINT and interrupted_as_python_reports_it(report), \
                "run %d: exit status %d, standard error:\n%s" % (run, status, errors)
        finally:
            program.close()
            peer.close()


# Ids that the CTest tests' -k of the other cases leave alone.
@pytest.mark.parametrize("caller", ["backlog", "poll"], ids=["backlog", "sync-listener"])
def test_ctrl_c_ends_an_opcua_make_inside_a_listener_run_on_the_main_thread(caller):
    """The listener (of the samples queued as it subscribes, or called by a
    poll) makes an OPC UA subscriber of a server that accepts and never
    answers, whose make would wait 5 s: Ctrl-C ends the program from the
    make's wait, killed by SIGINT."""
    silent = socket.socket()
    try:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        for run in range(1, RUNS + 1):
            uri = topic("vyn", "heard")
            peer, program = with_peer(uri, [caller + "-make", uri, gp_uri(silent.getsockname()[1])])
            try:
                status, errors = interrupt(program, run)
                assert (status, errors) == (-signal.SIGINT, ""), "run %d: exit status %d, standard error:\n%s" % (
                    run, status, errors)
            finally:
                program.close()
                peer.close()
    finally:
        silent.close()


def test_daemon_threads_busy_with_the_libraries_leave_nothing_on_standard_error():
    for run in range(1, RUNS + 1):
        program = Program([sys.executable, PROGRAM, "daemons", topic("vyn", "daemons"), topic("dds", "daemons")],
                          dict(os.environ))
        try:
            try:
                program.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pytest.fail("run %d: the program did not end" % run, pytrace=False)
            assert (program.process.returncode, program.errors()) == (0, ""), "run %d" % run
            assert program.line(1) == "done"
        finally:
            program.close()


@pytest.mark.parametrize("case", ["logging", "lock"])
def test_daemon_threads_inside_the_libraries_give_back_the_locks_that_later_exit_work_takes(case):
    """A logging handler that publishes, with `logging` shut down after the
    libraries' end; the program's own lock, taken by an atexit handler
    registered before the import: daemon threads hold each around their
    calls of the libraries as the script ends."""
    for run in range(1, RUNS + 1):
        program = Program([sys.executable, DAEMON_LOCKS, case, topic("vyn", "daemon-locks")], dict(os.environ))
        try:
            try:
                program.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pytest.fail("run %d: the program did not end:\n%s" % (run, program.errors()), pytrace=False)
            assert (program.process.returncode, program.errors()) == (0, ""), "run %d" % run
            assert program.line(1) == "done"
        finally:
            program.close()


SIGNALS = {"exit": signal.SIGTERM, "timeout": signal.SIGALRM, "interrupt": signal.SIGINT}


def signalled(program, run, handler):
    """The handler's signal, once the program makes OPC UA subscribers and
    a moment later, so that a make is under way; the exit status, the lines
    it said afterwards and its standard error, ended within CTRL_C_BOUND s."""
    assert program.line(30) == "waiting", "run %d: the program did not start:\n%s" % (run, program.errors())
    time.sleep(random.uniform(0.2, 0.6))
    program.process.send_signal(SIGNALS[handler])
    start = time.monotonic()
    try:
        program.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail("run %d: the program did not end at the signal:\n%s" % (run, program.errors()), pytrace=False)
    took = time.monotonic() - start
    assert took < CTRL_C_BOUND, "run %d: the program ended %.1f s after the signal" % (run, took)
    said = []
    while (line := program.line(1)) is not None:
        said.append(line)
    return program.process.returncode, said, program.errors()


@pytest.mark.parametrize("handler", ["exit", "interrupt"])
def test_a_handlers_exception_during_opcua_makes_ends_the_program_as_python_ends_it(handler):
    server = Server()
    try:
        for run in range(1, RUNS + 1):
            program = Program([sys.executable, PROGRAM, "opcua-makes", gp_uri(server.port), handler],
                              dict(os.environ))
            try:
                status, said, errors = signalled(program, run, handler)
                if handler == "exit":
                    ended = status == 3 and errors == ""
                else:
                    ended = status == -signal.SIGINT and interrupted_as_python_reports_it(errors)
                assert ended and said == ["finally", "atexit"], \
                    "run %d: exit status %d, said %s, standard error:\n%s" % (run, status, said, errors)
            finally:
                program.close()
    finally:
        server.close()


@pytest.mark.parametrize("handler", ["exit", "timeout"])
def test_a_handlers_exception_during_an_opcua_make_whose_server_never_answers_ends_the_program(handler):
    # The system accepts the connections; nobody reads them.
    silent = socket.socket()
    try:
        silent.bind(("127.0.0.1", 0))
        silent.listen(16)
        for run in range(1, RUNS + 1):
            program = Program([sys.executable, PROGRAM, "opcua-makes", gp_uri(silent.getsockname()[1]), handler],
                              dict(os.environ))
            try:
                status, said, errors = signalled(program, run, handler)
                lines = errors.splitlines()
                if handler == "exit":
                    ended = status == 3 and errors == ""
                else:
                    ended = (status == 1 and lines[:1] == ["Traceback (most recent call last):"]
                             and lines[-1:] == ["TimeoutError: the make took too long"])
                assert ended and said == [], \
                    "run %d: exit status %d, said %s, standard error:\n%s" % (run, status, said, errors)
            finally:
                program.close()
    finally:
        silent.close()


def test_making_closing_and_letting_go_cost_the_same_on_every_thread():
    """A station script on a loaded machine: a busy process on each core the
    program may run on. Each kind's median make and close on the main thread
    runs at 0.8 times the rate of its median on another thread at least, and
    its median drop within 1.5 times its time there."""
    if os.environ.get("KESH_SANITIZED_TIMES") == "1":
        # The main thread's watched waits (timed slices on the realtime
        # clock) and another thread's plain ones go through different
        # interceptors of the sanitizer: the times would tell of those.
        pytest.skip("a sanitizer build's times measure its instrumentation")
    busy = [subprocess.Popen([sys.executable, "-c", "import os; os.sched_setaffinity(0, {%d})\nwhile True: pass" % core])
            for core in sorted(os.sched_getaffinity(0))]
    server = Server()
    try:
        measured = subprocess.run([sys.executable, COSTS, gp_uri(server.port)], capture_output=True, text=True,
                                  timeout=240)
    finally:
        for process in busy:
            process.kill()
            process.wait()
        server.close()
    assert measured.returncode == 0 and measured.stderr == "", measured.stderr
    costs = [json.loads(line) for line in measured.stdout.splitlines()]
    assert len(costs) == 7, measured.stdout
    slower = ["%s: %.0f per second on the main thread, %.0f on another" % (c["kind"], c["main"], c["other"])
              for c in costs if c["main"] < 0.8 * c["other"]]
    slower += ["%s: a drop takes %.1f us on the main thread, %.1f on another" % (
        c["kind"], c["drop_main"] * 1e6, c["drop_other"] * 1e6) for c in costs if c["drop_main"] > 1.5 * c["drop_other"]]
    assert slower == [], "\n".join(slower)


def test_the_first_timed_call_raises_what_cut_its_import_short():
    for call in ("publish", "readDataEvents", "poll", "readMostRecent"):
        for failure, raised in (("interrupt", "KeyboardInterrupt"), ("missing", "ModuleNotFoundError")):
            for run in range(1, 6):
                done = subprocess.run([sys.executable, FIRST_TIMED_CALL, call, failure, str(topic("vyn", "first"))],
                                      capture_output=True, text=True, timeout=60)
                assert (done.returncode, done.stdout.split(), done.stderr) == (0, [raised, "then", "returned"], ""), \
                    "%s, %s, run %d: exit status %d, said %r, standard error:\n%s" % (
                        call, failure, run, done.returncode, done.stdout, done.stderr)
