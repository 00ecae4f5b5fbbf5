"""A vyn service that closes its own server, and the makes of this process
at that endpoint that meet the close (test_service_restarts.py):

  service_restarts.py restart <server|publisher> <port>
      serves DcsCmds at 127.0.0.1:<port>, whose SetConfig closes its own
      server and then makes a server or a publisher at that endpoint on its
      own thread (a station's restart command); calls it and says its
      answer, "refused in <ms> ms: <why>" or "made in <ms> ms". Once the
      service has returned, makes the server again and says "remade", and
      "answered <GetConfig's answer>" of a call to it.
  service_restarts.py wait <server|publisher> <port>
      serves DcsCmds there, whose SetConfig closes its own server and then
      sleeps 10 s; calls it without waiting, and once the server is closed
      says "making" and makes a server or a publisher at that endpoint on
      the main thread, which waits for the close; says "made in <ms> ms"
      once made."""
import sys
import threading
import time

import ModKeshif
import ravivozur

K = ModKeshif.Keshif
FACTORY = ravivozur.KorrFactory.getInstance()
SLEEP = 10.0


def say(line):
    print(line, flush=True)


def rr_qos(seconds):
    qos = ravivozur.RrQoSList()
    qos.append(ravivozur.ReplyTime(seconds))
    return qos


def make(kind, port):
    if kind == "server":
        return FACTORY.getServer(ravivozur.Uri("vyn.rr://127.0.0.1:%s" % port))
    return K.XY.staticGetPublisher(FACTORY, ravivozur.Uri("vyn.ps://127.0.0.1:%s/xy" % port),
                                   ravivozur.PsQoSList(), {})


class Service:
    def __init__(self, kind, port, after_close):
        self.kind, self.port, self.after_close = kind, port, after_close
        self.server = None
        self.closed = threading.Event()

    def GetConfig(self, parameters):
        return "up"

    def SetConfig(self, parameters):
        self.server.close()
        self.closed.set()
        return self.after_close(self)


def restart_here(service):
    start = time.monotonic()
    try:
        make(service.kind, service.port).close()
        return "made in %d ms" % ((time.monotonic() - start) * 1000)
    except ravivozur.TavoException as e:
        return "refused in %d ms: %s" % ((time.monotonic() - start) * 1000, e)


def sleep_after_close(service):
    time.sleep(SLEEP)
    return "slept"


def serve(kind, port, after_close):
    service = Service(kind, port, after_close)
    service.server = FACTORY.getServer(ravivozur.Uri("vyn.rr://127.0.0.1:%s" % port))
    K.DcsCmds.DcsCmdsSyncService.registerService(service.server, "DcsCmds", service)
    return service


def client(port, sync=True):
    uri = ravivozur.Uri("vyn.rr://127.0.0.1:%s/DcsCmds" % port)
    kind = K.DcsCmds.DcsCmdsSync if sync else K.DcsCmds.DcsCmdsAsync
    return kind.staticGetClient(FACTORY, uri, rr_qos(30.0), {})


def restart(kind, port):
    service = serve(kind, port, restart_here)
    say(client(port).SetConfig(kind))
    again = serve(kind, port, restart_here)
    say("remade")
    say("answered " + client(port).GetConfig(""))
    again.server.close()


def wait(kind, port):
    service = serve(kind, port, sleep_after_close)
    caller = client(port, sync=False)
    pending = caller.SetConfig(kind)
    if not service.closed.wait(30):
        say("the service did not close its server")
        sys.exit(1)
    say("making")
    start = time.monotonic()
    made = make(kind, port)
    say("made in %d ms" % ((time.monotonic() - start) * 1000))
    made.close()
    pending.get()


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("restart", "wait") or sys.argv[2] not in ("server", "publisher"):
        sys.exit("usage: service_restarts.py <restart|wait> <server|publisher> <port>")
    {"restart": restart, "wait": wait}[sys.argv[1]](sys.argv[2], sys.argv[3])
