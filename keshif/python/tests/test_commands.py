"""ModKeshif's command side over vyn on 127.0.0.1: clients of the station
demo, Python services answering C++ and Python clients, the future delegates
and the asyncio bridge."""
import asyncio
import concurrent.futures
import datetime
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import ravivozur
import ModKeshif
import ModPomif
import ModVuqif
from commands_support import (BIN, FACTORY, K, AsyncService, Service, client, entity, qos, register, rec_status,
                              server, uri, xy)
from conftest import free_port
from kesh_testing import cpp_environment, rendered_doc, wait_until

INTERFACES = ["ObpCmds", "GpCmds", "CplcCmds", "RecCmds", "DcsCmds", "CsCmds", "HmpsCmds", "PacCmds"]


def test_each_interface_has_its_four_submodules_and_client_classes():
    for name in INTERFACES:
        sub = getattr(K, name)
        assert sub.__doc__ == "Submodule for " + name
        assert sys.modules["ModKeshif.Keshif.%s" % name] is sub
        low = name.lower()
        assert getattr(sub, name + "Sync").__doc__ == "Submodule for %sSync" % low
        assert getattr(sub, name + "Async").__doc__ == "Submodule for %sAsync" % low
        assert getattr(sub, name + "SyncService").__doc__ == "Sync service implementation for %sSync" % low
        assert getattr(sub, name + "AsyncService").__doc__ == "Async service implementation for %sSync" % low
        for flavour in ("Sync", "Async"):
            cls = getattr(getattr(sub, name + flavour), name + flavour)
            assert issubclass(cls, ravivozur.ClientRrEntityBaseDelegate)
            with pytest.raises(TypeError):
                cls()
    assert K.GpCmds.GpCmdsSync.GpCmdsSync.MoveGPTo.__doc__.startswith("MoveGPTo")
    assert issubclass(K.RecCmds.FuturePomifRecStatus, ravivozur.FutureBaseDelegate)


def test_client_and_service_signatures_name_the_registered_classes():
    for name in INTERFACES:
        sub = getattr(K, name)
        for flavour in ("Sync", "Async"):
            module = getattr(sub, name + flavour)
            cls = getattr(module, name + flavour)
            own = "ModKeshif.Keshif.%s.%s%s.%s%s" % (name, name, flavour, name, flavour)
            assert module.staticGetClient.__doc__ == rendered_doc(
                "staticGetClient", "({%}, {%}, {%}, {Dict[str, str]}) -> %",
                ["ravivozur.KorrFactory", "ravivozur.Uri", "ravivozur.RrQoSList",
                 "ravivozur.ClientRrEntityBaseDelegate"],
                "Return new instance of Client Rr Entity delegate", method=False)
            for method, template, classes, doc in (
                    ("asyncConnect", "({%}) -> %", [own, "ravivozur.FutureVoid"], "Explicit connect request"),
                    ("close", "({%}) -> None", [own], "Close this instance and release all resources"),
                    ("registerConnectionListener", "({%}, {Callable[[bool], None]}) -> %",
                     [own, "ravivozur.ListenerRegistration"], "Register connection listener"),
                    ("getTavo", "({%}) -> %", [own, "ravivozur.Tavo"],
                     "Return reference to the Tavo owning this entity"),
                    ("serviceDescription", "({%}) -> str", [own],
                     "Return description of this service in XML format")):
                assert getattr(cls, method).__doc__ == rendered_doc(method, template, classes, doc), (own, method)
        for flavour in ("SyncService", "AsyncService"):
            assert getattr(sub, name + flavour).registerService.__doc__ == rendered_doc(
                "registerService", "({%}, {str}, {%}) -> None", ["ravivozur.Server", "object"],
                "Internal registration of the service", method=False)
    gp, rec = "ModKeshif.Keshif.GpCmds.GpCmds%s.GpCmds%s", "ModKeshif.Keshif.RecCmds.RecCmds%s.RecCmds%s"
    for method, template, classes in (
            (K.GpCmds.GpCmdsSync.GpCmdsSync.MoveGPTo, "({%}, {%}) -> str", [gp % ("Sync", "Sync"),
                                                                            "ModKeshif.Keshif.GpXY"]),
            (K.GpCmds.GpCmdsAsync.GpCmdsAsync.MoveGPTo, "({%}, {%}) -> %",
             [gp % ("Async", "Async"), "ModKeshif.Keshif.GpXY", "ravivozur.FutureString"]),
            (K.RecCmds.RecCmdsSync.RecCmdsSync.RecStart, "({%}, {%}) -> %",
             [rec % ("Sync", "Sync"), "ModPomif.RecProperties", "ModPomif.RecStatus"]),
            (K.RecCmds.RecCmdsAsync.RecCmdsAsync.RecStart, "({%}, {%}) -> %",
             [rec % ("Async", "Async"), "ModPomif.RecProperties", "ModKeshif.Keshif.RecCmds.FuturePomifRecStatus"])):
        assert method.__doc__ == rendered_doc(method.__name__, template, classes, method.__name__)


# --- the station demo, a C++ process serving all eight interfaces ----------

@pytest.fixture(scope="module")
def station():
    port = free_port()
    proc = subprocess.Popen([os.path.join(BIN, "keshif-demo"), "--station", str(port), str(free_port())],
                            stdout=subprocess.PIPE, text=True, env=cpp_environment())
    ready = threading.Event()

    def watch():
        for line in proc.stdout:
            if line.strip() == "ready":
                ready.set()
    threading.Thread(target=watch, daemon=True).start()
    try:
        assert ready.wait(60), "the station did not start"
        yield port
    finally:
        proc.terminate()
        proc.wait(20)


def station_calls():
    """(interface, method, arguments, answer), in an order the station accepts."""
    return [
        ("ObpCmds", "PropagateBeam", ["science"], "beam propagated to science"),
        ("GpCmds", "StartControlling", [], "guide probes under control"),
        ("GpCmds", "MoveGPTo", [xy(K.GuideProbeId.B, 1.5, -0.5)], "probe B moving to (1.500, -0.500)"),
        ("GpCmds", "StopFollowingTrajectory", [K.GuideProbeId.C], "probe C stopped"),
        ("CplcCmds", "PowerOn", [], "camera powered on"),
        ("DcsCmds", "SetConfig", ["fast"], "configuration set"),
        ("CsCmds", "SelectFilter", ["H-alpha"], "filter H-alpha selected"),
        ("HmpsCmds", "Unlock", [], "unlocked"),
        ("PacCmds", "SetPower", ["reduced"], "power reduced"),
    ]


def test_blocking_and_future_clients_command_every_interface_of_the_station(station):
    for interface, method, args, answer in station_calls():
        blocking = client(interface, "Sync", station, interface)
        futures = client(interface, "Async", station, interface)
        assert getattr(blocking, method)(*args) == answer, (interface, method)
        future = getattr(futures, method)(*args)
        assert isinstance(future, ravivozur.FutureString)
        assert future.get() == answer
        assert blocking.serviceDescription() == futures.serviceDescription()
        blocking.close()
        futures.close()

    rec = client("RecCmds", "Sync", station, "RecCmds")
    status = rec.RecPause()
    assert isinstance(status, ModPomif.RecStatus)
    assert (status.getInfo(), status.getStatus()) == ("paused", ModPomif.RecStatusNames.Stopped)
    rec_futures = client("RecCmds", "Async", station, "RecCmds")  # a client gone fails its pending calls
    future = rec_futures.RecStop()
    assert isinstance(future, K.RecCmds.FuturePomifRecStatus)
    assert future.result().getInfo() == "stopped"
    # Read again: the value was taken, the future stays valid.
    assert future.get() is None and future.valid()


def test_vuq_exception_reaches_python_with_its_description(station):
    garage = entity("GpNamedPos", Id=K.GuideProbeId.A, Name="garage")
    with pytest.raises(ModVuqif.VuqException) as blocking:
        client("GpCmds", "Sync", station, "GpCmds").MoveGpToNamedPos(garage)
    assert str(blocking.value) == "no position named 'garage'"
    gp = client("GpCmds", "Async", station, "GpCmds")
    future = gp.MoveGpToNamedPos(garage)
    future.wait()  # a failed future is ready, not raised by waiting
    for _ in range(2):
        with pytest.raises(ModVuqif.VuqException) as later:
            future.get()
        assert str(later.value) == "no position named 'garage'"


def test_asyncio_awaits_answers_and_failures(station):
    gp = client("GpCmds", "Async", station, "GpCmds")
    rec = client("RecCmds", "Async", station, "RecCmds")
    garage = entity("GpNamedPos", Id=K.GuideProbeId.A, Name="garage")

    async def main():
        loop = asyncio.get_running_loop()
        answer = await gp.StartControlling().create_future(loop)
        status = await rec.RecPause().create_future(loop)
        with pytest.raises(ModVuqif.VuqException) as failed:
            await gp.MoveGpToNamedPos(garage).create_future(loop)
        return answer, status.getInfo(), str(failed.value)

    assert asyncio.run(asyncio.wait_for(main(), 20)) == ("guide probes under control", "paused",
                                                         "no position named 'garage'")


def test_create_future_hands_the_future_on_once(station):
    pac = client("PacCmds", "Async", station, "PacCmds")
    future = pac.SetPower("nominal")
    future.wait()  # already finished: the continuation is queued at once
    loop = asyncio.new_event_loop()
    try:
        wrapped = future.create_future(loop)
        assert not future.valid()
        with pytest.raises(RuntimeError):
            future.get()
        with pytest.raises(RuntimeError):
            future.create_future(loop)
        assert loop.run_until_complete(asyncio.wait_for(wrapped, 10)) == "power nominal"
    finally:
        loop.close()


def test_call_without_a_server_times_out():
    port = free_port()
    with pytest.raises(ravivozur.TimeoutException) as timeout:
        client("PacCmds", "Sync", port, "nobody", ms=300).SetPower("x")
    assert str(timeout.value) == "timeout: no connection was ever made to vyn.rr://127.0.0.1:%d/nobody" % port


@pytest.mark.parametrize("duration", [1e10, float("inf"), 1e30, datetime.timedelta.max],
                         ids=["1e10 s", "inf", "1e30 s", "timedelta.max"])
def test_a_reply_time_too_long_for_the_clock_waits_as_long_as_the_call_takes(station, duration):
    times = ravivozur.RrQoSList()
    times.append(ravivozur.ReplyTime(duration))
    for flavour in ("Sync", "Async"):
        pac = getattr(K.PacCmds, "PacCmds" + flavour).staticGetClient(FACTORY, uri(station, "PacCmds"), times, {})
        answer = pac.SetPower("nominal")
        assert (answer if flavour == "Sync" else answer.get()) == "power nominal", flavour
        pac.close()


def test_none_and_wrong_arguments_are_refused_before_the_client():
    gp = client("GpCmds", "Sync", free_port(), "nobody", ms=300)
    with pytest.raises(TypeError):
        gp.StopFollowingTrajectory(1)
    with pytest.raises(TypeError):
        gp.MoveGPTo(entity("GpNamedPos"))
    with pytest.raises(ravivozur.TavoException):
        gp.MoveGPTo(None)  # reaches the client as an empty argument


# --- Python services ---------------------------------------------------------

@pytest.fixture
def python_server():
    port = free_port()
    srv = server(port)
    yield port, srv
    srv.close()


@pytest.mark.parametrize("flavour", ["Sync", "Async"])
def test_python_service_answers_a_cpp_client(python_server, flavour):
    port, srv = python_server
    service = Service() if flavour == "Sync" else AsyncService()
    register(srv, "GpCmds", flavour, "gp", service)
    register(srv, "RecCmds", flavour, "rec", service)
    done = subprocess.run([os.path.join(BIN, "keshif_rr_call"), str(port)], capture_output=True, text=True,
                          timeout=60, env=cpp_environment())
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "StartControlling: under control",
        "MoveGPTo: moving B to 1.5,-0.5",
        "StopFollowingTrajectory: stopped C",
        "StopControlling: VuqException: cannot let go",
        "RecPause: rec-7 paused",
        # A service answering no status is refused by the server.
        "RecStop: error: Code:8 Message:Server did not return data entity value",
    ]


@pytest.mark.parametrize("flavour", ["Sync", "Async"])
def test_python_service_answers_a_python_client_in_the_same_process(python_server, flavour):
    port, srv = python_server
    service = Service() if flavour == "Sync" else AsyncService()
    register(srv, "GpCmds", flavour, "gp", service)
    register(srv, "RecCmds", flavour, "rec", service)
    gp = client("GpCmds", "Sync", port, "gp")
    assert gp.MoveGPTo(xy(K.GuideProbeId.A, 2.0, 3.0)) == "moving A to 2.0,3.0"
    (name, probe, x, y), = [c for c in (service.calls if flavour == "Sync" else service.sync.calls)
                            if c != "StartControlling"]
    assert (name, probe, x, y) == ("MoveGPTo", K.GuideProbeId.A, 2.0, 3.0)
    with pytest.raises(ModVuqif.VuqException) as refused:
        gp.StopControlling()
    assert str(refused.value) == "cannot let go"
    rec = client("RecCmds", "Async", port, "rec")
    assert rec.RecPause().get().getId() == "rec-7"


class Faulty:
    def MoveGPTo(self, args):
        return 42

    def StartControlling(self):
        raise ValueError("bad state")

    def StopControlling(self, unexpected):
        return "never"

    def RecPause(self):
        return "not a status"


@pytest.mark.parametrize("method, args, text", [
    ("StartControlling", [], "ValueError: bad state"),
    ("StopControlling", [], "TypeError"),
    ("StopFollowingTrajectory", [K.GuideProbeId.A], "AttributeError: 'Faulty' object has no attribute"),
    ("MoveGPTo", [xy(K.GuideProbeId.A, 0, 0)], "Unable to cast Python instance"),
])
def test_faults_of_a_sync_python_service_answer_the_client(python_server, method, args, text):
    port, srv = python_server
    register(srv, "GpCmds", "Sync", "gp", Faulty())
    with pytest.raises(ravivozur.TavoException) as failed:
        getattr(client("GpCmds", "Sync", port, "gp"), method)(*args)
    assert text in str(failed.value)


def test_async_service_raising_at_once_answers_its_interface_exception(python_server):
    port, srv = python_server

    class Refusing:
        def StopControlling(self):
            raise ModVuqif.VuqException("refused at once")
    register(srv, "GpCmds", "Async", "gp", Refusing())
    with pytest.raises(ModVuqif.VuqException) as refused:
        client("GpCmds", "Sync", port, "gp").StopControlling()
    assert str(refused.value) == "refused at once"


def test_async_service_that_returns_no_future_or_fails_later(python_server):
    port, srv = python_server
    register(srv, "GpCmds", "Async", "plain", Service())  # answers strings, not futures
    with pytest.raises(ravivozur.TavoException) as no_future:
        client("GpCmds", "Sync", port, "plain").StartControlling()
    assert "add_done_callback" in str(no_future.value)

    held = AsyncService(hold=True)
    register(srv, "GpCmds", "Async", "held", held)
    gp = client("GpCmds", "Async", port, "held")
    first, second, third = gp.StartControlling(), gp.StopControlling(), gp.StartControlling()
    deadline = time.time() + 10
    while len(held.pending) < 3 and time.time() < deadline:
        time.sleep(0.01)
    assert first.wait_for(0.0) == ravivozur.FutureStatus.timeout
    held.pending[0].set_result("late answer")
    held.pending[1].set_exception(ModVuqif.VuqException("failed later"))
    held.pending[2].cancel()
    assert first.wait_for(10.0) == ravivozur.FutureStatus.ready
    assert first.get() == "late answer"
    assert first.get() == "" and first.valid()
    with pytest.raises(ModVuqif.VuqException) as later:
        second.get()
    assert str(later.value) == "failed later"
    with pytest.raises(ravivozur.TavoException) as cancelled:
        third.get()
    assert "CancelledError" in str(cancelled.value)


def test_asyncio_service_on_a_loop_of_its_own(python_server):
    port, srv = python_server
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever, daemon=True)
    runner.start()

    class OnLoop:
        def SetPower(self, value):
            future = loop.create_future()
            loop.call_later(0.05, future.set_result, "power " + value)
            return future
    try:
        register(srv, "PacCmds", "Async", "pac", OnLoop())
        assert client("PacCmds", "Sync", port, "pac").SetPower("low") == "power low"
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join(10)
        loop.close()


def test_pending_calls_fail_when_the_server_goes():
    port = free_port()
    srv = server(port)
    held = AsyncService(hold=True)
    register(srv, "GpCmds", "Async", "gp", held)
    gp = client("GpCmds", "Async", port, "gp", properties={"vyn.rr.heartbeatIntervalMs": "100"})
    changes = []
    registration = gp.registerConnectionListener(changes.append)
    future = gp.StartControlling()
    deadline = time.time() + 10
    while not held.pending and time.time() < deadline:
        time.sleep(0.01)
    srv.close()
    with pytest.raises(ravivozur.TavoException) as gone:
        future.get()
    assert str(gone.value) == "Client disconnected"
    # The listener hears of it on the poller thread, after the calls failed.
    assert wait_until(lambda: changes and changes[-1] is False)
    # The service answers after its server has gone: the reply is dropped.
    held.pending[0].set_result("too late")
    del registration
    gp.close()


def test_a_busy_sync_service_keeps_its_clients_connected(python_server):
    """A blocking service that takes longer than the heartbeats would wait:
    its caller gets the answer, another client's call is served after it,
    and no client hears of a lost server."""
    port, srv = python_server

    class Slow:
        def SelectFilter(self, name):
            time.sleep(4.5)
            return "filter " + name

    class Quick:
        def SetPower(self, value):
            return "power " + value
    register(srv, "CsCmds", "Sync", "cs", Slow())
    register(srv, "PacCmds", "Sync", "pac", Quick())
    cs = client("CsCmds", "Async", port, "cs", ms=10000)
    pac = client("PacCmds", "Sync", port, "pac", ms=10000)
    heard = []
    registrations = [c.registerConnectionListener(heard.append) for c in (cs, pac)]
    for c in (cs, pac):
        assert c.asyncConnect().wait_for(10.0) == ravivozur.FutureStatus.ready
    start = time.monotonic()
    answer = cs.SelectFilter("H-alpha")
    time.sleep(0.5)
    assert pac.SetPower("low") == "power low"
    assert time.monotonic() - start >= 4.4  # served after the slow call
    assert answer.get() == "filter H-alpha"
    time.sleep(1.0)
    assert pac.SetPower("high") == "power high"
    assert False not in heard
    del registrations


def test_a_request_larger_than_the_limit_is_refused_at_once(python_server):
    port, srv = python_server
    served = []

    class Pac:
        def SetPower(self, value):
            served.append(len(value))
            return "power"
    register(srv, "PacCmds", "Sync", "pac", Pac())
    huge = "x" * (70 << 20)
    refusal = r"Request of \d+ bytes is larger than vyn\.maxMessageSize, 67108864 bytes: not sent"
    for flavour in ("Sync", "Async"):
        for reply_time in (qos(60000), ravivozur.RrQoSList()):
            pac = getattr(K.PacCmds, "PacCmds" + flavour).staticGetClient(FACTORY, uri(port, "pac"), reply_time, {})
            start = time.monotonic()
            with pytest.raises(ravivozur.TavoException) as refused:
                pac.SetPower(huge)
            # At once, not at a time-out: what time it takes is the copying
            # of the argument (a fraction of a second, unless the machine is
            # busy or the build checks every byte copied).
            assert time.monotonic() - start < 30.0
            assert re.fullmatch(refusal, str(refused.value)), str(refused.value)
            answer = pac.SetPower("low")
            assert (answer if flavour == "Sync" else answer.get()) == "power"
    assert served == [3] * 4


def test_register_service_refuses_what_is_no_server():
    service = Service()
    before = sys.getrefcount(service)
    for not_a_server in (None, object()):
        with pytest.raises(TypeError):
            register(not_a_server, "GpCmds", "Sync", "gp", service)
    assert sys.getrefcount(service) == before


def test_register_service_refuses_none_and_an_empty_name(python_server):
    port, srv = python_server
    for flavour in ("Sync", "Async"):
        with pytest.raises(TypeError, match="service must be the object that implements the interface, not None"):
            register(srv, "CsCmds", flavour, "cs", None)
        service = Service()
        before = sys.getrefcount(service)
        with pytest.raises(ravivozur.TavoException, match="argument name of registerService is empty"):
            register(srv, "CsCmds", flavour, "", service)
        assert sys.getrefcount(service) == before


def test_create_future_refuses_no_loop(station):
    pac = client("PacCmds", "Async", station, "PacCmds")
    future = pac.SetPower("nominal")
    for no_loop in ((None,), ()):
        with pytest.raises(TypeError, match="loop must be the event loop that awaits it, not None"):
            future.create_future(*no_loop)
    assert future.get() == "power nominal"  # still the delegate's


def test_the_server_keeps_the_service_object_while_it_serves_it(python_server):
    port, srv = python_server
    service = Service()
    before = sys.getrefcount(service)
    register(srv, "GpCmds", "Sync", "gp", service)
    assert sys.getrefcount(service) == before + 1
    srv.close()
    assert sys.getrefcount(service) == before


# --- interpreter lock: each scenario in a process of its own ----------------

from command_scenarios import SCENARIOS  # noqa: E402
from kesh_testing import run_scenario  # noqa: E402


@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_command_scenario_ends_in_time(scenario):
    run_scenario(os.path.join(os.path.dirname(__file__), "command_scenarios.py"), scenario)
