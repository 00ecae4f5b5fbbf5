"""Interpreter-lock scenarios of the command side, one per process:
  python command_scenarios.py <scenario> <port>
prints "done" when the scenario ended; a deadlock is caught by the caller's
time-out."""
import gc
import threading
import time

from commands_support import AsyncService, Service, client, register, server
from kesh_testing import scenario_main


def busy_service(started, seconds=0.5):
    class Busy(Service):
        def StartControlling(self):
            started.set()
            end = time.time() + seconds
            while time.time() < end:  # Python work, giving the lock up now and then
                sum(range(1000))
            return "done"
    return Busy()


def sync_service_while_server_closes(port, drop):
    srv = server(port)
    started = threading.Event()
    register(srv, "GpCmds", "Sync", "gp", busy_service(started))
    gp = client("GpCmds", "Async", port, "gp")
    future = gp.StartControlling()
    assert started.wait(10)
    if drop:
        del srv
        gc.collect()
    else:
        srv.close()
    future.wait_for(5.0)
    gp.close()


def listener_while_listeners_change(port):
    gp = client("GpCmds", "Sync", port, "gp", properties={"vyn.rr.heartbeatIntervalMs": "20",
                                                          "vyn.rr.heartbeatLiveness": "1"})
    calls = []
    keep = gp.registerConnectionListener(calls.append)
    stop = threading.Event()

    def flap():
        # A server that comes and goes makes the client's poller call the
        # listeners again and again.
        while not stop.is_set():
            srv = server(port)
            register(srv, "GpCmds", "Sync", "gp", Service())
            time.sleep(0.05)
            srv.close()
            time.sleep(0.05)
    flapper = threading.Thread(target=flap)
    flapper.start()
    end = time.time() + 2
    while time.time() < end:
        registration = gp.registerConnectionListener(lambda connected: calls.append(connected))
        del registration
    stop.set()
    flapper.join()
    assert calls, "the listener was never called"
    del keep
    gp.close()


def close_while_listener_waits(port):
    srv = server(port)
    register(srv, "GpCmds", "Sync", "gp", Service())
    for _ in range(20):
        gp = client("GpCmds", "Sync", port, "gp", properties={"vyn.rr.heartbeatIntervalMs": "10"})
        registration = gp.registerConnectionListener(lambda connected: time.sleep(0.01))
        gp.asyncConnect()
        gp.close()
        del registration, gp
    srv.close()


def exit_with_live_client_and_server(port):
    srv = server(port)
    started = threading.Event()
    register(srv, "GpCmds", "Sync", "gp", busy_service(started, seconds=0.3))
    register(srv, "PacCmds", "Async", "pac", AsyncService(hold=True))
    gp = client("GpCmds", "Async", port, "gp")
    pac = client("PacCmds", "Async", port, "pac")
    listener = gp.registerConnectionListener(lambda connected: None)
    pending = [gp.StartControlling(), pac.SetPower("x")]
    assert started.wait(10)
    # Everything stays alive at exit: the service is running and a call waits.
    globals().update(srv=srv, gp=gp, pac=pac, listener=listener, pending=pending)


SCENARIOS = {
    "sync_service_while_server_closes": lambda port: sync_service_while_server_closes(port, drop=False),
    "sync_service_while_server_is_dropped": lambda port: sync_service_while_server_closes(port, drop=True),
    "listener_while_listeners_change": listener_while_listeners_change,
    "close_while_listener_waits": close_while_listener_waits,
    "exit_with_live_client_and_server": exit_with_live_client_and_server,
}

if __name__ == "__main__":
    scenario_main(SCENARIOS)
