"""Helpers shared by the Python tests of every interface: ports, waiting,
a publishing thread, scenarios run one per process so that a deadlock
fails the test instead of hanging it, and docstrings as the signature
templates give them."""
import fcntl
import os
import random
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest


_GIVEN_PORTS = []


def _claims_directory():
    """Where the pickers of every process of this user leave their claims
    (the C++ tests' pickers too): a directory of this user's alone, or None."""
    directory = os.path.join(os.environ.get("TMPDIR") or "/tmp", "kesh-ports-%d" % os.getuid())
    try:
        os.mkdir(directory, 0o700)
    except OSError:
        pass
    try:
        about = os.lstat(directory)
    except OSError:
        return None
    if not stat.S_ISDIR(about.st_mode) or about.st_uid != os.getuid() or about.st_mode & 0o077:
        return None
    return directory


def _claim(directory, port):
    """Claims `port` for the next five to ten minutes against every other
    picker of this user: a file per port and five minutes, made only if
    neither it nor the one of the five minutes before is there."""
    if directory is None:
        return True
    now = int(time.time()) // 300
    claim = lambda period: os.path.join(directory, "%d.%d" % (port, period))
    try:
        os.unlink(claim(now - 2))
    except OSError:
        pass
    if os.path.exists(claim(now - 1)):
        return False
    try:
        os.close(os.open(claim(now), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
    except FileExistsError:
        return False
    except OSError:
        return not os.path.exists(claim(now))
    return True


def free_port():
    """A port of 127.0.0.1 that nobody listens on, for a process that binds it
    later. Taken from the 10,000 ports below the kernel's ephemeral range,
    which neither a bind to port 0 nor an outgoing connection takes, so it
    stays free until then unless something else binds it: the pickers of this
    user's other processes keep off it, as they see its claim, and this
    process never hands out one of its last 64 again."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    claims = _claims_directory()
    for _ in range(1000):
        port = random.randint(max(1024, low - 10000), low - 1)
        if port in _GIVEN_PORTS:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        if not _claim(claims, port):
            continue
        _GIVEN_PORTS.append(port)
        del _GIVEN_PORTS[:-64]
        return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def port():
    return free_port()


def ending_runs():
    """The programs per case of the tests of how programs end:
    KESH_ENDING_RUNS (10 for a thorough run), else KESH_ENDING_RUNS_DEFAULT
    (1 under the sanitizers, from CMake), else 3."""
    return int(os.environ.get("KESH_ENDING_RUNS") or os.environ.get("KESH_ENDING_RUNS_DEFAULT", "3"))


def at_once_ms():
    """What the tests of how programs end take for "at once", in ms:
    KESH_AT_ONCE_MS (3000 under the sanitizers, from CMake), else 1000."""
    return int(os.environ.get("KESH_AT_ONCE_MS", "1000"))


def cpp_environment(**extra):
    """The environment of a C++ program of this build that a Python test
    starts, with `extra` added: the sanitizer settings of the C++ tests, not
    the interpreter's. An instrumented program finds its runtime itself,
    which the interpreter preloads, and keeps its leak check, which the
    interpreter's options leave out; ThreadSanitizer's suppressions are
    those of every test alone (KESH_CPP_TSAN_OPTIONS, from CMake), without
    the interpreter's own."""
    env = dict(os.environ, **extra)
    env.pop("LD_PRELOAD", None)
    env.pop("ASAN_OPTIONS", None)
    if "KESH_CPP_TSAN_OPTIONS" in env:
        env["TSAN_OPTIONS"] = env["KESH_CPP_TSAN_OPTIONS"]
    return env


def dds_cpp_environment(**extra):
    """cpp_environment for a C++ program that uses DDS: Fast DDS's sized
    deletes, which the sanitizer settings of DDS tests leave unchecked, are
    the program's too."""
    env = cpp_environment(**extra)
    if "new_delete_type_mismatch=0" in os.environ.get("ASAN_OPTIONS", ""):
        env["ASAN_OPTIONS"] = "new_delete_type_mismatch=0"
    return env


def scheduled_s(pid):
    """The time the process `pid` (running, or a zombie) has spent on a CPU
    and waiting for one, in s, as its scheduler accounts it (its main
    thread's); None where that cannot be read."""
    try:
        with open("/proc/%d/schedstat" % pid) as f:
            running, queued = (int(n) for n in f.read().split()[:2])
    except (OSError, ValueError):
        return None
    return (running + queued) / 1e9


def _threads_of(pid):
    """What each thread of `pid` is doing: its state and the kernel function
    it waits in; and the signals it has pending, blocked and caught."""
    told = []
    try:
        with open("/proc/%d/status" % pid) as f:
            told.append("  signals " + " ".join(line.strip().replace(":\t", " ") for line in f
                                               if line.startswith(("ShdPnd", "SigPnd", "SigBlk", "SigCgt"))))
    except OSError:
        pass
    try:
        tasks = sorted(os.listdir("/proc/%d/task" % pid), key=int)
    except OSError:
        return "(no threads to read)"
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                stat_line = f.read()
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                wchan = f.read().strip()
        except OSError:
            continue
        name_end = stat_line.rfind(")")
        where = code_of(pid, task)
        told.append("  thread %s %s in %s%s" % (stat_line[:name_end + 1], stat_line[name_end + 2:name_end + 3],
                                               wchan if wchan not in ("", "0") else "user space",
                                               ", called from %s" % where if where else ""))
    return "\n".join(told)


def code_of(pid, task=None):
    """The file of the code that thread `task` of `pid` (its main thread
    unless given), blocked in a system call, returns to (a sanitizer's
    runtime, libc, ...), or None: gdb may take minutes to tell more of a
    sanitizer's process."""
    try:
        with open("/proc/%d/%ssyscall" % (pid, "task/%s/" % task if task is not None else "")) as f:
            returns_to = int(f.read().split()[-1], 16)
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                fields = line.split()
                low, high = (int(end, 16) for end in fields[0].split("-"))
                if low <= returns_to < high and len(fields) > 5:
                    return fields[5]
    except (OSError, ValueError, IndexError):
        pass
    return None


def stacks_of(pid):
    """gdb's backtrace of every thread of the running process `pid`."""
    # gdb may take minutes to read a sanitizer's process: what it did not
    # tell by then is said to be missing, and the caller's report goes on.
    try:
        done = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt"], capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired as late:
        told = late.stdout.decode(errors="replace") if isinstance(late.stdout, bytes) else (late.stdout or "")
        return (told.strip() + "\n" if told.strip() else "") + "no stacks (gdb did not finish in 120 s)"
    return (done.stdout + done.stderr).strip() or "no stacks (gdb)"


def child_ending(child, forked, at_once, given_up=None, status=0, stands_still=None):
    """How the forked `child`, forked at time.monotonic() `forked` (or told
    then to end), ends: None once it has ended at once with exit status
    `status`, else why not; it is reaped either way. At once: it waited, in
    all, no longer than `at_once` s, the time it spent on a CPU or waiting
    for one aside, so that a loaded machine's slowness is not taken for a
    wait. One that has not ended after `stands_still` s (ten times
    `at_once` unless given) stands still: it is killed, and its stacks told.
    Where `given_up(child)` says so once `at_once` s have passed, the child
    is killed and "given up" returned."""
    # What it had run and waited for a CPU so far is not part of its end.
    before = scheduled_s(child) or 0
    late = None
    while True:
        ended = os.waitid(os.P_PID, child, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        took = time.monotonic() - forked
        if ended is not None:
            break
        if late is None and took >= at_once:
            if given_up is not None and given_up(child):
                os.kill(child, signal.SIGKILL)
                os.waitpid(child, 0)
                return "given up"
            late = _threads_of(child)
        if took >= (stands_still or 10 * at_once):
            stacks = stacks_of(child)
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            return "did not end within %.1f s; at %g s its threads were:\n%s\nits stacks:\n%s" % (
                took, at_once, late, stacks)
        time.sleep(0.005)
    scheduled = scheduled_s(child)
    _, waited_status = os.waitpid(child, 0)
    if os.waitstatus_to_exitcode(waited_status) != status:
        return "ended with wait status %d, not with exit status %d" % (waited_status, status)
    if scheduled is not None:
        scheduled -= before
    waited = took - (scheduled or 0)
    if waited > at_once:
        return ("waited %.2f s in its end, more than %g s: it ended after %.2f s, of which it ran or waited for a"
                " CPU %s s; at %g s its threads were:\n%s" % (
                    waited, at_once, took, "%.2f" % scheduled if scheduled is not None else "(not accounted)",
                    at_once, late or "  (it had ended)"))
    return None


# DDS domains 1 to 232 (Fast DDS's ports of higher ones would pass 65535; 0
# is every DDS program's default), each held by a lock on a file of its own
# that the process keeps open while it lives, as the C++ tests and the demo
# hold theirs (kesh/process/Domains.hpp).
_DOMAINS = range(1, 233)
_HELD_DOMAINS = {}
_OFFSET_DOMAINS = {}
_DOMAINS_LOCK = threading.Lock()


def _claim_domain(domain):
    if domain in _HELD_DOMAINS:
        return True
    directory = os.path.join(os.environ.get("TMPDIR") or "/tmp", "kesh-dds-domains-%d" % os.getuid())
    try:
        os.mkdir(directory, 0o700)
    except FileExistsError:
        pass
    about = os.lstat(directory)
    if not stat.S_ISDIR(about.st_mode) or about.st_uid != os.getuid() or about.st_mode & 0o077:
        raise RuntimeError("no directory for the claims of DDS domains: " + directory)
    fd = os.open(os.path.join(directory, str(domain)), os.O_CREAT | os.O_RDWR | os.O_CLOEXEC, 0o600)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _HELD_DOMAINS[domain] = fd
    return True


def claim_domain(domain):
    """Claims `domain` for the rest of this process's life: True if no other
    process that claims its domains holds it (or this one already does)."""
    with _DOMAINS_LOCK:
        return _claim_domain(domain)


def hold_domain(domain, timeout=60):
    """Claims `domain`, a fixed one, waiting up to `timeout` s for whoever
    holds it."""
    end = time.monotonic() + timeout
    while not claim_domain(domain):
        if time.monotonic() >= end:
            raise RuntimeError("DDS domain %d stayed held by another process" % domain)
        time.sleep(0.1)


def process_domain(offset):
    """A DDS domain of this process's own, which no other process that claims
    its domains (the tests, C++ and Python, the demo) holds while this one
    lives; the offset parts the domains of one program: the same offset, the
    same domain."""
    with _DOMAINS_LOCK:
        if offset in _OFFSET_DOMAINS:
            return _OFFSET_DOMAINS[offset]
        given = set(_OFFSET_DOMAINS.values())
        end = time.monotonic() + 60
        while True:
            start = random.randrange(len(_DOMAINS))
            for i in range(len(_DOMAINS)):
                domain = _DOMAINS[(start + i) % len(_DOMAINS)]
                if domain not in given and _claim_domain(domain):
                    _OFFSET_DOMAINS[offset] = domain
                    return domain
            if time.monotonic() >= end:
                raise RuntimeError("every DDS domain is held by another process")
            time.sleep(0.1)


def demo_state_port():
    """A state port for the demo's station over DDS, whose domain (20 + the
    port modulo 200, as the demo derives it) this process claims."""
    for _ in range(1000):
        port = free_port()
        if claim_domain(20 + port % 200):
            return port
    raise RuntimeError("no state port whose DDS domain is free")


@pytest.fixture(scope="session")
def tavo():
    import ravivozur
    return ravivozur.KorrFactory.getInstance().getTavo(ravivozur.Uri("vyn.ps://127.0.0.1:1/any"))


def wait_until(predicate, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def wait_or_exit(predicate, timeout=10.0):
    """wait_until for a scenario process: a condition never reached ends it."""
    if not wait_until(predicate, timeout, step=0.01):
        raise SystemExit("condition not reached")


class Feed:
    """A publisher that keeps publishing one sample from a thread of its own."""

    def __init__(self, publisher, sample):
        self.publisher = publisher
        self.sample = sample
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            self.publisher.publish(self.sample, 1.0)
            time.sleep(0.005)

    def stop(self):
        self.running = False
        self.thread.join()
        self.publisher.close()


def scenario_main(scenarios):
    """The entry of a scenario script: <script> <scenario> <port>."""
    scenarios[sys.argv[1]](int(sys.argv[2]))
    print("done", flush=True)


def run_scenario(script, scenario, timeout=30):
    """Runs one scenario of `script` in a process of its own on a free port."""
    try:
        done = subprocess.run([sys.executable, script, scenario, str(free_port())],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail("%s hung; stderr: %s" % (scenario, (e.stderr or b"")[-2000:]))
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.strip().endswith("done")
    assert "Fatal Python error" not in done.stderr


class Ended:
    """How a program run by run_program ended."""

    def __init__(self, returncode, lines, stderr, interrupt_took):
        self.returncode = returncode
        self.lines = lines  # its standard output, line by line
        self.stderr = stderr
        self.interrupt_took = interrupt_took  # seconds from SIGINT to "interrupted"


def run_program(args, interrupt=False, timeout=60):
    """Runs a program to its end, killed after `timeout`. With `interrupt`, it
    gets SIGINT 0.3 s after it printed "waiting", and the time until it
    prints "interrupted" is taken."""
    started = time.monotonic()
    # A test run in the background of a shell inherits SIGINT ignored, and
    # Python leaves an ignored SIGINT ignored: the program gets the default.
    restore = (lambda: signal.signal(signal.SIGINT, signal.SIG_DFL)) if interrupt else None
    program = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               preexec_fn=restore)
    watchdog = threading.Timer(timeout, program.kill)
    watchdog.start()
    lines, sent, took = [], None, None
    try:
        for line in program.stdout:
            lines.append(line.rstrip("\n"))
            if interrupt and lines[-1] == "waiting":
                time.sleep(0.3)
                sent = time.monotonic()
                program.send_signal(signal.SIGINT)
            elif lines[-1] == "interrupted" and sent is not None:
                took = time.monotonic() - sent
        stderr = program.stderr.read()
        program.wait()
    finally:
        watchdog.cancel()
        program.stdout.close()
        program.stderr.close()
    if time.monotonic() - started >= timeout:
        pytest.fail("%s hung; output %s; stderr %s" % (args, lines[-20:], stderr[-2000:]))
    return Ended(program.returncode, lines, stderr, took)


def rendered_doc(name, template, classes, doc=None, method=True):
    """The docstring pybind11 makes from a signature template such as
    "({%}, {Callable[[bool], None]}) -> %": each % is the next of `classes`,
    the first argument of a method is `self`, the others are arg0, arg1, ..."""
    names = iter(classes)
    text = re.sub("%", lambda _: next(names), template)
    arguments, result = re.fullmatch(r"\((.*)\) -> (.*)", text).groups()
    types = re.findall(r"\{([^{}]*)\}", arguments)
    labels = (["self"] if method else []) + ["arg%d" % i for i in range(len(types))]
    line = "%s(%s) -> %s" % (name, ", ".join("%s: %s" % pair for pair in zip(labels, types)), result)
    return line + "\n" + ("\n%s\n" % doc if doc else "")
