"""Ctrl-C during each kind of wait of a Python program (a blocking call, a
future, an event read, a poll, a latest-value read): KeyboardInterrupt
within a second, and the entity still works afterwards. Each scenario of
ending_scenarios.py runs as a program of its own, several times
(KESH_ENDING_RUNS, 3 by default; one under the sanitizers)."""
import os
import signal
import sys

import pytest

from ending_scenarios import INTERRUPTS
from kesh_testing import ending_runs, free_port, run_program

SCRIPT = os.path.join(os.path.dirname(__file__), "ending_scenarios.py")
RUNS = ending_runs()


def interrupt(scenario):
    return run_program([sys.executable, SCRIPT, scenario, str(free_port())], interrupt=True)


@pytest.mark.parametrize("scenario", sorted(INTERRUPTS))
def test_ctrl_c_ends_the_wait_and_the_entity_goes_on(scenario):
    for _ in range(RUNS):
        ended = interrupt(scenario)
        assert (ended.returncode, ended.stderr) == (0, ""), ended.lines[-5:]
        assert ended.lines[-2:] == ["interrupted", "done"]
        assert ended.interrupt_took < 1.0


def test_ctrl_c_of_asyncio_run_ends_the_program_as_python_does():
    for _ in range(RUNS):
        ended = interrupt("asyncio_run")
        assert ended.returncode == -signal.SIGINT
        # Python's own report of the KeyboardInterrupt, and nothing else.
        assert ended.stderr.startswith("Traceback (most recent call last):\n"), ended.stderr[-2000:]
        assert ended.stderr.rstrip().endswith("\nKeyboardInterrupt"), ended.stderr[-2000:]
        assert ended.lines == ["waiting"]
