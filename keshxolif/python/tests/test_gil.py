"""Interpreter-lock and lifetime scenarios, each in a process of its own with
a time-out, so that a deadlock fails the test instead of hanging it."""
import os
import subprocess
import sys

import pytest

from conftest import free_port
from gil_scenarios import SCENARIOS

HERE = os.path.dirname(__file__)


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_scenario_ends_in_time(scenario):
    try:
        done = subprocess.run([sys.executable, os.path.join(HERE, "gil_scenarios.py"), scenario, str(free_port())],
                              capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired as e:
        pytest.fail("%s hung; stderr: %s" % (scenario, (e.stderr or b"")[-2000:]))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("done")
    assert "Fatal Python error" not in done.stderr
