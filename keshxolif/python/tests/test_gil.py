"""Interpreter-lock and lifetime scenarios, each in a process of its own with
a time-out, so that a deadlock fails the test instead of hanging it."""
import os

import pytest

from gil_scenarios import SCENARIOS
from kesh_testing import run_scenario

HERE = os.path.dirname(__file__)


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_scenario_ends_in_time(scenario):
    run_scenario(os.path.join(HERE, "gil_scenarios.py"), scenario)
