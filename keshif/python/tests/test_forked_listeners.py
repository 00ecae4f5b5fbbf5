"""A child forked without exec keeps none of its parent's listening sockets
open: the parent's close frees the port for an immediate make while the
child lives (forked_listeners.py, a program of its own each run)."""
import os
import sys

import pytest

from kesh_testing import free_port, run_program

SCRIPT = os.path.join(os.path.dirname(__file__), "forked_listeners.py")


@pytest.mark.parametrize("kind", ["server", "publisher"])
def test_a_closed_entity_is_made_again_at_once_while_a_forked_child_lives(kind):
    for _ in range(5):
        ended = run_program([sys.executable, SCRIPT, kind, str(free_port())])
        assert ended.lines == ["remade", "child ended with status 7", "done"], (ended.lines, ended.stderr[-2000:])
        assert (ended.returncode, ended.stderr) == (0, "")
