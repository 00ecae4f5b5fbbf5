"""Python programs that end with calls, reads and futures still pending, or
with entities left open: each scenario of ending_scenarios.py is a program of
its own, run several times (KESH_ENDING_RUNS, 3 by default, one under the
sanitizers; 10 for a thorough run). Every run ends with status 0 and prints
nothing on stderr."""
import os
import sys

import pytest

from ending_scenarios import ENDINGS
from kesh_testing import ending_runs, free_port, run_program

SCRIPT = os.path.join(os.path.dirname(__file__), "ending_scenarios.py")
RUNS = ending_runs()


def run_ending(scenario):
    ended = run_program([sys.executable, SCRIPT, scenario, str(free_port())])
    assert (ended.returncode, ended.stderr) == (0, ""), ended.lines[-5:]
    assert "done" in ended.lines
    return ended


@pytest.mark.parametrize("scenario", sorted(set(ENDINGS) - {"entities_left_open"}))
def test_program_ends_cleanly_whatever_is_pending(scenario):
    for _ in range(RUNS):
        ended = run_ending(scenario)
        if scenario == "callback_calls_the_libraries_as_it_ends":
            # The end of the program waited for the callback.
            assert ended.lines[-2:] == ["done", "callback done"]


def test_entities_left_open_are_closed_at_the_end():
    for _ in range(RUNS):
        files = [line for line in run_ending("entities_left_open").lines if line.startswith("/dev/shm/")]
        assert files, "no DDS reader of a fixed-size type shared its samples through /dev/shm"
        assert [f for f in files if os.path.exists(f)] == []
