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
- daemon threads publishing, reading and making entities of both
  middlewares as the script ends: status 0 and nothing on standard error.

Each within 2 s of Ctrl-C (longer under the sanitizers). A peer process
publishes what the listeners hear.

KESH_ENDING_RUNS sets the programs per case (10 for a thorough run); without
it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from CMake), or 3."""
import os
import signal
import subprocess
import sys

import pytest

from kesh_testing import at_once_ms, ending_runs, free_port, process_domain
from test_listener_entities import Program, log_line
from test_listener_reads import ctrl_c, interrupted_as_python_reports_it, listener_interrupt_reported
from test_opcua_endings import dds_cpp_environment

PROGRAM = os.path.join(os.path.dirname(__file__), "main_thread_waits.py")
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


def test_daemon_threads_busy_with_the_libraries_leave_nothing_on_standard_error():
    for run in range(1, RUNS + 1):
        program = Program([sys.executable, PROGRAM, "daemons", topic("vyn", "daemons")], dict(os.environ))
        try:
            try:
                program.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pytest.fail("run %d: the program did not end" % run, pytrace=False)
            assert (program.process.returncode, program.errors()) == (0, ""), "run %d" % run
            assert program.line(1) == "done"
        finally:
            program.close()
