"""What the command tests and their scenario processes share: clients,
servers and entities on 127.0.0.1, and a Python service of GpCmds and
RecCmds."""
import concurrent.futures
import datetime
import os
import threading

import ravivozur
import ModKeshif
import ModPomif
import ModVuqif

K = ModKeshif.Keshif
FACTORY = ravivozur.KorrFactory.getInstance()
BIN = os.path.join(os.path.dirname(ModKeshif.__file__), "..", "bin")


def uri(port, name):
    return ravivozur.Uri("vyn.rr://127.0.0.1:%d/%s" % (port, name))


def qos(ms=5000):
    q = ravivozur.RrQoSList()
    q.append(ravivozur.ReplyTime(datetime.timedelta(milliseconds=ms)))
    return q


def client(interface, flavour, port, name, ms=5000, properties=None):
    """A blocking ("Sync") or future-returning ("Async") client."""
    submodule = getattr(getattr(K, interface), interface + flavour)
    return submodule.staticGetClient(FACTORY, uri(port, name), qos(ms), properties or {})


def server(port):
    return FACTORY.getServer(uri(port, "server"))


def register(srv, interface, flavour, name, service):
    """flavour "Sync" or "Async"."""
    getattr(getattr(K, interface), interface + flavour + "Service").registerService(srv, name, service)


def entity(type_name, **values):
    tavo = FACTORY.getTavo(uri(1, "entities"))
    e = getattr(K, type_name).staticCreateDataEntity(tavo)
    for key, value in values.items():
        getattr(e, "set" + key)(value)
    return e


def xy(probe, x, y):
    return entity("GpXY", Id=probe, X=x, Y=y)


def rec_status(ident, info):
    status = ModPomif.RecStatus()
    status.setId(ident)
    status.setInfo(info)
    return status


class Service:
    """A blocking GpCmds and RecCmds service that remembers its calls."""

    def __init__(self):
        self.calls = []

    def StartControlling(self):
        self.calls.append("StartControlling")
        return "under control"

    def StopControlling(self):
        raise ModVuqif.VuqException("cannot let go")

    def MoveGPTo(self, args):
        self.calls.append(("MoveGPTo", args.getId(), args.getX(), args.getY()))
        return "moving %s to %.1f,%.1f" % (args.getId().name, args.getX(), args.getY())

    def StopFollowingTrajectory(self, probe):
        return "stopped %s" % probe.name

    def RecPause(self):
        return rec_status("rec-7", "paused")

    def RecStop(self):
        return None


class AsyncService:
    """The same, answering with futures that complete on a thread of its own
    (or that the test completes: `pending` keeps the unanswered ones)."""

    def __init__(self, hold=False):
        self.sync = Service()
        self.hold = hold
        self.pending = []

    def __getattr__(self, name):
        method = getattr(self.sync, name)

        def call(*args):
            future = concurrent.futures.Future()
            if self.hold:
                self.pending.append(future)
                return future

            def run():
                try:
                    future.set_result(method(*args))
                except Exception as e:  # handed to the future, as a service does
                    future.set_exception(e)
            threading.Thread(target=run).start()
            return future
        return call
