"""ForkedMakeProgram.cpp in Python: a program that has used the libraries (a
DDS publisher made and closed, a vyn publisher kept open) forks; the child
tries to make an entity of every kind of every binding, each refused at once,
and ends with sys.exit(5). Arguments and lines as the C++ program's, the
first being "exit"."""
import os
import sys
import time

import ModKeshif
import ModKeshxolif
import ravivozur

CHILD_STATUS = 5
CHILD_ENDS = 10.0

XY = ModKeshif.Keshif.XY
GP = ModKeshxolif.Keshxolif.GpMeasurements
GpCmds = ModKeshif.Keshif.GpCmds
FACTORY = ravivozur.KorrFactory.getInstance()
QOS = ravivozur.PsQoSList()


def say(line):
    print(line, flush=True)


def timed(done, what, step):
    start = time.monotonic()
    try:
        step()
        say("%s %s in %d ms" % (done, what, (time.monotonic() - start) * 1000))
    except ravivozur.TavoException as e:
        say("refused %s in %d ms: %s" % (what, (time.monotonic() - start) * 1000, e))
    except Exception as e:  # noqa: BLE001 - any other failure is told as such
        say("failed %s in %d ms: %s" % (what, (time.monotonic() - start) * 1000, e))


end, dds, vyn, opcua, service = sys.argv[1:6]
if end != "exit":
    sys.exit("usage: forked_make.py exit <dds.ps URI> <vyn.ps URI> <opc.ps URI> <vyn.rr URI>")
XY.staticGetPublisher(FACTORY, ravivozur.Uri(dds), QOS, {}).close()
kept = XY.staticGetPublisher(FACTORY, ravivozur.Uri(vyn), QOS, {})
pid = os.fork()
if pid == 0:
    timed("made", "DDS publisher", lambda: XY.staticGetPublisher(FACTORY, ravivozur.Uri(dds), QOS, {}))
    timed("made", "DDS subscriber", lambda: XY.staticGetSubscriber(FACTORY, ravivozur.Uri(dds), QOS, {}))
    timed("made", "DDS most-recent-value subscriber",
          lambda: XY.staticGetMrvSubscriber(FACTORY, ravivozur.Uri(dds), QOS, {}))
    timed("made", "vyn publisher", lambda: XY.staticGetPublisher(FACTORY, ravivozur.Uri(vyn + "-child"), QOS, {}))
    timed("made", "vyn subscriber", lambda: XY.staticGetSubscriber(FACTORY, ravivozur.Uri(vyn), QOS, {}))
    timed("made", "vyn client", lambda: GpCmds.GpCmdsSync.staticGetClient(
        FACTORY, ravivozur.Uri(service + "/GpCmds"), ravivozur.RrQoSList(), {}))
    timed("made", "vyn server", lambda: FACTORY.getServer(ravivozur.Uri(service)))
    timed("made", "OPC UA publisher", lambda: GP.staticGetPublisher(FACTORY, ravivozur.Uri(opcua), QOS, {}))
    timed("made", "OPC UA subscriber", lambda: GP.staticGetSubscriber(FACTORY, ravivozur.Uri(opcua), QOS, {}))
    sys.exit(CHILD_STATUS)
deadline = time.monotonic() + CHILD_ENDS
ended, status = 0, 0
while ended == 0 and time.monotonic() < deadline:
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended == 0:
        time.sleep(0.005)
if ended != pid:
    say("the child did not end")
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    sys.exit(1)
say("child ended with status %d" % os.WEXITSTATUS(status) if os.WIFEXITED(status)
    else "child ended by signal %d" % os.WTERMSIG(status))
timed("parent made", "DDS subscriber", lambda: XY.staticGetSubscriber(FACTORY, ravivozur.Uri(dds), QOS, {}))
kept.close()
