"""Makes and calls once the end of a program has begun, and in a forked
child, C++ and Python.

A listener of each binding (DDS and vyn: another process's samples; OPC UA:
node-opcua-server's report of a value) is still running when the program
ends, after main() returns or exit() on another thread (Python: the script's
end): a second into the end's wait for listener calls it makes a subscriber
of every binding, or calls a vyn client of keshif_test_server. Each make or
call works, or is refused at once with "The program is ending"; the program
ends with the status it was given within 3 s of its end, and writes nothing
on standard error. A child forked by a program that used the libraries is
refused every make at once, with a text that says why, and ends with its
status; the parent goes on making entities.

KESH_ENDING_RUNS sets the programs per case (50 for a thorough run); without
it, KESH_ENDING_RUNS_DEFAULT does (1 under the sanitizers, from CMake), or 3.
Up to AT_A_TIME programs of a case run side by side."""
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from kesh_testing import at_once_ms, dds_cpp_environment, ending_runs, free_port, process_domain
from test_opcua_endings import Server, gp_uri

END_WAIT_PROGRAM = os.environ["KESH_END_WAIT_PROGRAM"]
FORKED_MAKE_PROGRAM = os.environ["KESH_FORKED_MAKE_PROGRAM"]
HERE = os.path.dirname(__file__)
PUBLISHER_PEER = os.environ["KESH_LISTENER_ENDING_PEER"]
TEST_SERVER = os.environ["KESH_TEST_SERVER"]
RUNS = ending_runs()
AT_ONCE_MS = at_once_ms()
AT_A_TIME = 5
# From the program's "ending" to its exit.
ENDS_WITHIN = 3.0
ENDING = "The program is ending"
TIMED = re.compile(r"(made|answered|refused|failed) (.*) in ([0-9]+) ms(?:: (.*))?")
STATUS = {"return": 3, "exit": 4}


class Program:
    """A process whose output lines are timed as they come."""

    def __init__(self, command, env):
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        self.lines = []
        self.ending_at = None
        self.stderr = ""
        self.exited_at = None
        # The exit is timed as it happens: a batch's programs are waited for
        # one after another, after ones that may have started later.
        self.waiter = threading.Thread(target=self._wait, daemon=True)
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_errors, daemon=True)]
        for thread in [self.waiter] + self.readers:
            thread.start()

    def _wait(self):
        self.process.wait()
        self.exited_at = time.monotonic()

    def _read(self):
        for line in self.process.stdout:
            line = line.rstrip("\n")
            if line == "ending":
                self.ending_at = time.monotonic()
            self.lines.append(line)

    def _read_errors(self):
        self.stderr = self.process.stderr.read()

    def finish(self, timeout):
        """The exit status and the time it took from "ending" to the exit, or
        (None, None) when the program had not ended within `timeout` s."""
        self.waiter.join(timeout)
        if self.waiter.is_alive():
            self.process.kill()
            self.waiter.join()
            status = None
        else:
            status = self.process.returncode
        for reader in self.readers:
            reader.join(timeout=5)
        if status is None:
            return None, None
        return status, (self.exited_at - self.ending_at if self.ending_at is not None else None)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()


class Peers:
    """The processes a case's programs hear and call, for one batch."""

    def __init__(self):
        self.processes = []

    def start(self, command, ready=None):
        peer = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                env=dds_cpp_environment())
        self.processes.append(peer)
        if ready is not None:
            assert peer.stdout.readline().strip() == ready, "%s did not start" % command[0]

    def close(self):
        for peer in self.processes:
            peer.kill()
            peer.wait()
            peer.stdout.close()


@pytest.fixture(scope="module")
def opcua_server():
    server = Server()
    yield server
    server.close()


def problems_of(program, end, action, endings, timeout=60):
    """What is wrong with a program's run, all of it; the time its end took
    goes to `endings`."""
    status, ending = program.finish(timeout)
    if ending is not None:
        endings.append(ending)
    problems = []
    lines = program.lines
    if status is None:
        return ["the program did not end within %d s; it said %s" % (timeout, lines)]
    if status != STATUS[end]:
        problems.append("its exit status was %d, not %d" % (status, STATUS[end]))
    if ending is None:
        problems.append("it did not say ending")
    elif ending >= ENDS_WITHIN:
        problems.append("it ended %.2f s after its end began; it said %s" % (ending, lines))
    if "ending" in lines and lines.index("ending") != 1:
        problems.append("the listener acted before the end: %s" % lines)
    tried = ["call"] if action == "call" else ["DDS subscriber", "vyn subscriber", "OPC UA subscriber"]
    acted = [line for line in lines if TIMED.fullmatch(line)]
    if [TIMED.fullmatch(line).group(2) for line in acted] != tried:
        problems.append("it tried %s, not %s" % (lines, tried))
    for line in acted:
        m = TIMED.fullmatch(line)
        if int(m.group(3)) >= AT_ONCE_MS:
            problems.append("not at once: " + line)
        if m.group(1) == "failed" or (m.group(1) == "refused" and ENDING not in (m.group(4) or "")):
            problems.append("neither done nor refused as the program ends: " + line)
    if not any(line.startswith("returned from the listener") for line in lines):
        problems.append("the listener did not return: %s" % lines)
    if program.stderr:
        problems.append("standard error: " + program.stderr)
    return problems


def heard_uri(middleware, domain, server):
    if middleware == "dds":
        return "dds.ps://%d/late-makes/heard" % domain
    if middleware == "vyn":
        return "vyn.ps://127.0.0.1:%d/late-makes/heard" % free_port()
    return gp_uri(server.port)


LATE_CASES = [(language, middleware, action, end)
              for language in ("cpp", "python")
              for middleware in ("dds", "vyn", "opcua")
              for action in ("make", "call")
              for end in (("return", "exit") if language == "cpp" else ("return",))]


@pytest.mark.parametrize("language,middleware,action,end", LATE_CASES)
def test_a_listener_that_acts_inside_the_end_of_the_program(language, middleware, action, end, opcua_server):
    domain = process_domain(0)
    failures = []
    endings = []
    for batch in range(0, RUNS, AT_A_TIME):
        peers = Peers()
        programs = []
        try:
            heard = heard_uri(middleware, domain, opcua_server)
            if middleware != "opcua":
                peers.start([PUBLISHER_PEER, heard, "publish"])
            args = [end, heard, action]
            made = []
            if action == "call":
                port = free_port()
                peers.start([TEST_SERVER, str(port)], "ready")
                args.append("vyn.rr://127.0.0.1:%d/GpCmds" % port)
            for _ in range(min(AT_A_TIME, RUNS - batch)):
                if action == "make":
                    made = ["dds.ps://%d/late-makes/made" % domain,
                            "vyn.ps://127.0.0.1:%d/late-makes/made" % free_port(), gp_uri(opcua_server.port)]
                if language == "cpp":
                    command, env = [END_WAIT_PROGRAM] + args + made, dds_cpp_environment()
                else:
                    command, env = [sys.executable, os.path.join(HERE, "end_wait.py")] + args + made, dict(os.environ)
                programs.append(Program(command, env))
            for run, program in enumerate(programs):
                problems = problems_of(program, end, action, endings)
                if problems:
                    failures.append("run %d of %d:\n  %s" % (batch + run + 1, RUNS, "\n  ".join(problems)))
        finally:
            for program in programs:
                program.close()
            peers.close()
    # For the record (pytest -s): how long the ends took.
    if endings:
        print("\n%s: %d programs, ends %.2f-%.2f s" % (" ".join((language, middleware, action, end)), len(endings),
                                                       min(endings), max(endings)))
    if failures:
        pytest.fail("\n".join(failures), pytrace=False)


FORK_KINDS = ["DDS publisher", "DDS subscriber", "DDS most-recent-value subscriber", "DDS data entity",
              "vyn publisher", "vyn subscriber", "vyn client", "vyn server", "OPC UA publisher", "OPC UA subscriber"]


@pytest.mark.parametrize("language,end", [("cpp", "exit"), ("cpp", "return"), ("python", "exit")])
def test_a_forked_child_is_refused_every_make_and_ends_with_its_status(language, end, opcua_server):
    domain = process_domain(1)
    args = [end, "dds.ps://%d/forked-makes/XY" % domain, "vyn.ps://127.0.0.1:%d/forked-makes/XY" % free_port(),
            gp_uri(opcua_server.port), "vyn.rr://127.0.0.1:%d" % free_port()]
    kinds = FORK_KINDS if language == "cpp" else [k for k in FORK_KINDS if k != "DDS data entity"]
    for run in range(RUNS):
        if language == "cpp":
            program = Program([FORKED_MAKE_PROGRAM] + args, dds_cpp_environment())
        else:
            program = Program([sys.executable, os.path.join(HERE, "forked_make.py")] + args, dict(os.environ))
        try:
            status, _ = program.finish(60)
        finally:
            program.close()
        lines = program.lines
        problems = []
        if status != 0:
            problems.append("the parent's exit status was %s" % status)
        expected = ["refused " + kind for kind in kinds] + ["child ended with status 5", "parent made DDS subscriber"]
        said = [re.sub(r" in [0-9]+ ms(: .*)?$", "", line) for line in lines]
        if said != expected:
            problems.append("it said %s" % lines)
        for line in lines:
            m = TIMED.fullmatch(line)
            if m and m.group(1) == "refused":
                if "forked child" not in m.group(4) or "end or exec" not in m.group(4):
                    problems.append("refused without saying why: " + line)
                if int(m.group(3)) >= AT_ONCE_MS:
                    problems.append("not at once: " + line)
        if program.stderr:
            problems.append("standard error: " + program.stderr)
        if problems:
            pytest.fail("run %d of %d:\n  %s" % (run + 1, RUNS, "\n  ".join(problems)), pytrace=False)
