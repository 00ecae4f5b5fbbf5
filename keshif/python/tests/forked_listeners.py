"""A program with a vyn server or publisher forks a child that does not exec
and lives on while the parent closes its entity and makes it again at once:
python3 forked_listeners.py <server|publisher> <port>. Prints "remade" (or
the refusal), then "child ended with status <n>" once the child, told to
end, has ended with sys.exit(7), then "done"."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import ravivozur  # noqa: E402
from commands_support import FACTORY, K, server  # noqa: E402
from kesh_testing import scenario_main  # noqa: E402


def make(kind, port):
    if kind == "server":
        return server(port)
    return K.XY.staticGetPublisher(FACTORY, ravivozur.Uri("vyn.ps://127.0.0.1:%d/forked/XY" % port),
                                   ravivozur.PsQoSList(), {})


def forked(kind, port):
    entity = make(kind, port)
    told, tell = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(tell)
        os.read(told, 1)
        sys.exit(7)
    os.close(told)
    entity.close()
    try:
        entity = make(kind, port)
        print("remade", flush=True)
    except Exception as e:  # the refusal is the test's to see
        print("refused %s" % e, flush=True)
    os.close(tell)
    _, status = os.waitpid(child, 0)
    print("child ended with status %d" % os.waitstatus_to_exitcode(status), flush=True)
    entity.close()


if __name__ == "__main__":
    scenario_main({kind: (lambda port, kind=kind: forked(kind, port)) for kind in ("server", "publisher")})
