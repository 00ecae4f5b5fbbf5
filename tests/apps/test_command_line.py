"""The command lines of keshif-demo and keshif-describe."""
import os
import re
import select
import signal
import subprocess
import time

import pytest
from kesh_testing import free_port

DEMO = os.environ["KESH_DEMO"]
DESCRIBE = os.environ["KESH_DESCRIBE"]


def free_ports(count):
    return [free_port() for _ in range(count)]


def stations(command_port):
    """Pids of the station processes serving at command_port."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if "--station" in args and str(command_port) in args:
            found.append(int(pid))
    return found


def running(pid):
    """False once the process has ended, reaped or not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


def read_until(stream, text, seconds):
    seen = b""
    end = time.monotonic() + seconds
    while text.encode() not in seen:
        left = end - time.monotonic()
        if left <= 0 or not select.select([stream], [], [], left)[0]:
            return False
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            return False
        seen += chunk
    return True


@pytest.mark.parametrize("tool", [DEMO, DESCRIBE])
@pytest.mark.parametrize("option", ["--help", "-h"])
def test_help_prints_the_usage_and_succeeds(tool, option):
    done = subprocess.run([tool, option], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    assert done.stdout.startswith("usage: " + os.path.basename(tool))
    assert done.stderr == ""


@pytest.mark.parametrize("args, reason", [
    (["abc"], "not a port from 1 to 65535: abc"),
    (["99999"], "not a port from 1 to 65535: 99999"),
    (["0"], "not a port from 1 to 65535: 0"),
    (["--dds", "--bogus"], "unknown option --bogus"),
    (["1", "2", "3"], "too many arguments"),
    (["--station", "5000"], "--station needs a command port and a state port"),
    (["5000", "5000"], "the command and state ports must differ"),
])
def test_a_bad_demo_argument_prints_the_usage_and_starts_nothing(args, reason):
    done = subprocess.run([DEMO] + args, capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("keshif-demo: %s\nusage: keshif-demo" % reason)


@pytest.mark.parametrize("args", [["--bogus"], ["--registry", "--definition"]])
def test_a_bad_describe_argument_prints_the_usage(args):
    done = subprocess.run([DESCRIBE] + args, capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("usage: keshif-describe")


def test_the_station_ends_when_the_demo_is_killed():
    command_port, state_port = free_ports(2)
    demo = subprocess.Popen([DEMO, str(command_port), str(state_port)], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    found = []
    try:
        assert read_until(demo.stdout, "Commanding the station", 60)
        found = stations(command_port)
        assert len(found) == 1 and running(found[0])
        demo.send_signal(signal.SIGKILL)
        demo.wait(timeout=10)
        end = time.monotonic() + 10
        while running(found[0]) and time.monotonic() < end:
            time.sleep(0.05)
        assert not running(found[0])
    finally:
        demo.kill()
        demo.wait()
        demo.stdout.close()
        for pid in found:
            if running(pid):
                os.kill(pid, signal.SIGKILL)


def test_the_station_runs_alone_until_it_is_ended():
    command_port, state_port = free_ports(2)
    station = subprocess.Popen([DEMO, "--station", str(command_port), str(state_port)], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        assert read_until(station.stdout, "ready\n", 60)
        assert station.poll() is None
    finally:
        station.terminate()
        station.wait(timeout=10)
        station.stdout.close()


def test_registry_rows_line_up():
    done = subprocess.run([DESCRIBE, "--registry"], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    rows = [line for line in done.stdout.splitlines() if line.startswith("  ")]
    # Eight interfaces of four rows, seven state variables, the thirteen other
    # data types of keshif, eight measurements: every name the libraries
    # register, each once.
    assert len(rows) == 8 * 4 + 7 + 13 + 8
    assert len({row.split()[-1] for row in rows}) == 60
    assert "  keshif     topic                    keshif_GpXY" in rows
    starts = {tuple(m.start() for m in re.finditer(r"(?<=  )\S", row)) for row in rows}
    assert len(starts) == 1, "\n".join(rows)
    assert "  keshif     future-returning client  keshif_GpCmdsAsync" in rows


def test_without_an_option_both_are_printed():
    done = subprocess.run([DESCRIBE], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0
    assert done.stdout.startswith("Command interfaces of keshif:\n")
    assert "\nDefinition document of keshif:\n" in done.stdout
