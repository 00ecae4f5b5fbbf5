import os
import socket

import pytest

DEFINITION = os.path.join(os.path.dirname(__file__), "..", "..", "keshxolif.xml")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def port():
    return free_port()


@pytest.fixture(scope="session")
def tavo():
    import ravivozur
    return ravivozur.KorrFactory.getInstance().getTavo(ravivozur.Uri("vyn.ps://127.0.0.1:1/any"))
