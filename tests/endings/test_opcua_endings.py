"""Station programs that end while or after using OPC UA entities, each a
process of its own, many in a row against one node-opcua-server per case. The
server holds at most 10 sessions and keeps one that is not closed for its
time-out (a minute here): a program that leaves its session open makes the
ones after it fail to connect. Every program must connect, exit 0 and print
nothing, and the server must hold no session of theirs afterwards.

KESH_OPCUA_ENDING_RUNS sets the programs per case (30 by default).

Programs whose servers stop answering (SIGSTOP) end within 0.8 s by exit(),
by returning from main and by close() then return, and leave no session once
the servers run again; Python programs that Ctrl-C
ends inside a monitor-mode read leave none either. They run ten at a time,
the servers' limit of sessions: KESH_OPCUA_STOPPED_ROUNDS rounds of ten (1 by
default) and KESH_OPCUA_INTERRUPTED_RUNS interrupted programs (40)."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

import pytest

from kesh_testing import at_once_ms, cpp_environment

NODE = os.environ["OPCUA_NODE"]
SERVER_DIR = os.environ["OPCUA_SERVER_DIR"]
DEFINITION = os.environ["KESHXOLIF_DEFINITION"]
PROGRAM = os.environ["KESH_OPCUA_ENDING_PROGRAM"]
PYTHON_PROGRAM = os.path.join(os.path.dirname(__file__), "opcua_ending.py")
STOPPED_SERVER_PROGRAM = os.environ["KESH_OPCUA_STOPPED_SERVER_PROGRAM"]
INTERRUPTED_PROGRAM = os.path.join(os.path.dirname(__file__), "opcua_interrupted_read.py")
RUNS = int(os.environ.get("KESH_OPCUA_ENDING_RUNS", "30"))
STOPPED_ROUNDS = int(os.environ.get("KESH_OPCUA_STOPPED_ROUNDS", "1"))
INTERRUPTED_RUNS = int(os.environ.get("KESH_OPCUA_INTERRUPTED_RUNS", "40"))
# node-opcua-server's limit of sessions.
AT_A_TIME = 10
# Past the programs' own bound on closing their session: one that hangs fails.
PROGRAM_TIMEOUT = 30


def gp_uri(port):
    """The entity URI of GpMeasurements: the node of each member, in order."""
    package = ET.parse(DEFINITION).getroot().find("package")
    struct = next(s for s in package.findall("struct") if s.get("name") == "GpMeasurements")
    nodes = ["ns=1;s=%s.GpMeasurements.%s" % (package.get("name"), m.get("name")) for m in struct.findall("member")]
    return "opc.ps://127.0.0.1:%d?%s" % (port, "&".join(nodes))


def without_preload(**extra):
    """The environment for a program that is not this build's: the
    sanitizer runtime that the interpreter preloads would instrument it."""
    env = dict(os.environ, **extra)
    env.pop("LD_PRELOAD", None)
    return env


class Server:
    """server.js on 127.0.0.1 with a port of the system's choice and its PKI
    in a folder of its own; it stops when its input closes."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kesh-opcua-ending-")
        self.sessions_log = os.path.join(self.tmp.name, "sessions.log")
        self.process = subprocess.Popen(
            [NODE, os.path.join(SERVER_DIR, "server.js"), "--port", "0", "--definition", DEFINITION,
             "--sessions-log", self.sessions_log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=without_preload(TMPDIR=self.tmp.name))
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "LISTENING":
            self.close()
            pytest.fail("the OPC UA test server did not start: %r" % line)
        self.port = int(line[1])

    def session_counts(self):
        """(sessions open now, sessions made so far), the reader's own among them."""
        reader = subprocess.run([NODE, os.path.join(SERVER_DIR, "readback.js"),
                                 "opc.ps://127.0.0.1:%d?i=2277&i=2278" % self.port],
                                capture_output=True, text=True, timeout=60, env=without_preload(TMPDIR=self.tmp.name))
        values = [line.split("\t")[4] for line in reader.stdout.splitlines() if line.startswith("VALUE")]
        assert reader.returncode == 0 and len(values) == 2, reader.stdout + reader.stderr
        return int(values[0]), int(values[1])

    def open_sessions(self):
        """What the sessions log tells of each session still open: its
        client's port and whether its CloseSession came."""
        made, closing, closed, failed = {}, set(), set(), {}
        with open(self.sessions_log) as log:
            for line in log:
                event, token, *rest = line.split(" ", 3)
                if event == "CREATED":
                    made[token] = rest[0].strip()
                elif event == "CLOSE":
                    closing.add(token)
                elif event == "CLOSED":
                    closed.add(token)
                elif event == "NOT-CLOSED":
                    failed[token] = " ".join(rest).strip()
        return ["client port %s, %s%s" % (port, "CloseSession came" if token in closing else "no CloseSession came",
                                          ", closing failed: " + failed[token] if token in failed else "")
                for token, port in made.items() if token not in closed]

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.tmp.cleanup()


CPP_CASES = [(entity, mode, ending)
             for entity, modes in (("subscriber", ("poll", "monitor")), ("mrv", ("poll", "monitor")),
                                   ("publisher", ("-",)))
             for mode in modes
             for ending in ("close", "return", "exit")]


def run_in_a_row(command, env):
    """RUNS programs, command(uri) each, one after the other."""
    server = Server()
    try:
        uri = gp_uri(server.port)
        for run in range(RUNS):
            try:
                ended = subprocess.run(command(uri), capture_output=True, text=True, timeout=PROGRAM_TIMEOUT, env=env)
            except subprocess.TimeoutExpired as e:
                pytest.fail("program %d of %d did not end within %d s: %s" % (run + 1, RUNS, PROGRAM_TIMEOUT, e))
            assert (ended.returncode, ended.stderr, ended.stdout) == (0, "", ""), "program %d of %d" % (run + 1, RUNS)
        # One session each, and only the reader's own still open.
        assert server.session_counts() == (1, RUNS + 1)
    finally:
        server.close()


@pytest.mark.parametrize("entity,mode,ending", CPP_CASES, ids=["-".join(c) for c in CPP_CASES])
def test_cpp_programs_end_and_leave_no_session(entity, mode, ending):
    run_in_a_row(lambda uri: [PROGRAM, uri, entity, mode, ending], cpp_environment())


def test_python_programs_that_end_with_entities_open_leave_no_session():
    run_in_a_row(lambda uri: [sys.executable, PYTHON_PROGRAM, uri, "monitor"], dict(os.environ))


def wait_for_sessions(server, expected, within=30.0):
    """The sessions open on the server once they are `expected` (the
    reader's own among them), or as they are after `within` seconds: a
    server that runs again has the closes of ten programs to read, slowly on
    a loaded machine, and a session left open stays for a minute."""
    end = time.monotonic() + within
    while True:
        open_now = server.session_counts()[0]
        if open_now == expected or time.monotonic() >= end:
            return open_now
        time.sleep(0.2)


def run_together(commands, act, timeout=PROGRAM_TIMEOUT, **popen):
    """Starts the programs at once, calls act(i, program, first line) on a
    thread of its own for each once it has printed its first line, and
    returns (returncode, stdout, stderr) of each; a program still running
    after `timeout` is killed and fails the test."""
    programs = [subprocess.Popen(c, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)
                for c in commands]
    watchdogs = [threading.Timer(timeout, p.kill) for p in programs]
    for w in watchdogs:
        w.start()
    ended = [None] * len(programs)

    def follow(i, program):
        first = program.stdout.readline()
        act(i, program, first)
        out, err = program.communicate()
        ended[i] = (program.returncode, first + out, err)

    threads = [threading.Thread(target=follow, args=(i, p)) for i, p in enumerate(programs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for w in watchdogs:
        w.cancel()
    return ended


# A keep-alive every two seconds (the default), unanswered once the servers
# stop; the programs end 0 to 0.81 s after the stop, while one is on its way
# or before it is sent, and more than a second before any can have timed out.
KEEP_ALIVE_MS = 2000
# From the word to end: the half second the end gives the sessions' close,
# and what the process's own end takes, 0.3 s, or as much longer as "at once"
# is under the sanitizers (whose leak check runs then), which still ends it
# before a keep-alive could time out.
EXIT_WITHIN = 0.5 + 0.3 * at_once_ms() / 1000
# close() before the return waits for no server: two servers show it.
STOPPED_CASES = [("exit", 1), ("exit", 2), ("return", 1), ("return", 2), ("close", 2)]
# Ten programs connecting to two servers at once on a loaded machine.
READY_WITHIN = 60


@pytest.fixture
def servers_to_stop():
    """servers_to_stop(n): n servers of the case's own, so that a session
    that one case leaves open keeps no program of another from connecting."""
    servers = []

    def start(n):
        servers.extend(Server() for _ in range(n))
        return servers

    yield start
    for s in servers:
        s.close()


@pytest.mark.parametrize("ending,servers", STOPPED_CASES,
                         ids=["%s-%s" % (e, ("one", "two")[n - 1]) for e, n in STOPPED_CASES])
def test_ending_beside_stopped_servers_is_quick_and_closes_the_sessions(servers_to_stop, ending, servers):
    started = servers_to_stop(servers)
    uris = [gp_uri(s.port) for s in started]
    for round_ in range(STOPPED_ROUNDS):
        ready = threading.Barrier(AT_A_TIME + 1)
        stopped = threading.Event()
        sent = [None] * AT_A_TIME
        took = [None] * AT_A_TIME

        def end_after_stop(i, program, first):
            try:
                if first != "READY\n":
                    ready.abort()
                ready.wait()
            except threading.BrokenBarrierError:
                return  # its input closes: it exits
            stopped.wait()
            time.sleep(i * 0.09)
            sent[i] = time.monotonic()
            program.stdin.write("end\n")
            program.stdin.flush()
            program.wait()
            took[i] = time.monotonic() - sent[i]

        command = [STOPPED_SERVER_PROGRAM, ending, str(KEEP_ALIVE_MS)] + uris
        # ThreadSanitizer sleeps a second at exit (for races there) unless told not to.
        env = cpp_environment()
        env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " atexit_sleep_ms=0").strip()
        done = []
        runner = threading.Thread(target=lambda: done.extend(run_together(
            [command] * AT_A_TIME, end_after_stop, timeout=READY_WITHIN + PROGRAM_TIMEOUT, env=env,
            stdin=subprocess.PIPE)))
        runner.start()
        all_ready = False
        try:
            ready.wait(timeout=READY_WITHIN)
            all_ready = True
            for s in started:
                os.kill(s.process.pid, signal.SIGSTOP)
        except threading.BrokenBarrierError:
            pass
        finally:
            stopped.set()
            runner.join()
            for s in started:
                os.kill(s.process.pid, signal.SIGCONT)
        assert len(done) == AT_A_TIME
        what = ["round %d, program %d" % (round_ + 1, i + 1) for i in range(AT_A_TIME)]
        for i, (returncode, out, err) in enumerate(done):
            assert out == "READY\n" and err == "", "%s: %r %r" % (what[i], out, err)
        assert all_ready, "round %d: not all programs were ready within %d s" % (round_ + 1, READY_WITHIN)
        for i, (returncode, out, err) in enumerate(done):
            assert returncode == 0, "%s ended with %d, %s" % (
                what[i], returncode, "told to end" if sent[i] is not None else "never told to end")
            assert took[i] < EXIT_WITHIN, "%s took %.2f s to end" % (what[i], took[i])
        # The CloseSession each sent is read once its server runs again.
        for k, s in enumerate(started):
            assert wait_for_sessions(s, 1) == 1, "round %d, server %d: sessions left: %s" % (
                round_ + 1, k + 1, "; ".join(s.open_sessions()))


def test_a_monitor_mode_read_interrupted_by_ctrl_c_leaves_no_session():
    server = Server()
    uri = gp_uri(server.port)
    # A test run in the background of a shell inherits SIGINT ignored, and
    # Python leaves an ignored SIGINT ignored: the program gets the default.
    restore = lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)  # noqa: E731

    def interrupt(i, program, first):
        if first == "waiting\n":
            time.sleep(0.05 * (i % 5))
            program.send_signal(signal.SIGINT)

    try:
        left = INTERRUPTED_RUNS
        while left > 0:
            # One slot for the reader of the session count.
            batch = min(left, AT_A_TIME - 1)
            left -= batch
            done = run_together([[sys.executable, INTERRUPTED_PROGRAM, uri]] * batch, interrupt,
                                env=dict(os.environ), preexec_fn=restore)
            for i, (returncode, out, err) in enumerate(done):
                assert out == "waiting\n", err
                assert returncode == -signal.SIGINT, err
                assert err.rstrip().endswith("KeyboardInterrupt"), err
                assert "Fatal Python error" not in err and " WARN " not in err and "ERROR" not in err, err
            assert server.session_counts()[0] == 1, "sessions left after %d programs" % (INTERRUPTED_RUNS - left)
    finally:
        server.close()
