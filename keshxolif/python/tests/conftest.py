import os

import pytest

# The shared helpers' asserts explain their failures like the tests' own.
pytest.register_assert_rewrite("kesh_testing")

from kesh_testing import free_port, port, tavo  # noqa: E402,F401  (fixtures of these tests)

DEFINITION = os.path.join(os.path.dirname(__file__), "..", "..", "keshxolif.xml")
