"""The README's code, built and run against the installed tree as a reader
would use it: the C++ programs with the README's CMakeLists.txt and with its
pkg-config line, the Python scripts with the installed modules, those that
talk to the station against the installed station, the logging
configuration and the DDS profile with the programs they are for. The ports
and the station the README names (127.0.0.1:5000 and 5001, /opt/kesh) are
replaced by free ports and the installed tree; the uninstall line is run by
install.packager.

Environment: KESH_README, KESH_INSTALL_PREFIX, KESH_INSTALL_PYTHONDIR,
KESH_README_WORK (a directory for the builds), KESH_CMAKE,
KESH_CMAKE_GENERATOR, and KESH_CXX, KESH_LAUNCHER, KESH_SANITIZE as the
build has them.
"""
import datetime
import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import pytest

from installed_build import cmake_build, run, sanitizer_flags, tool_environment
from kesh_testing import dds_cpp_environment, free_port, hold_domain, process_domain
from readme_snippets import snippets

README = os.environ["KESH_README"]
PREFIX = os.path.realpath(os.environ["KESH_INSTALL_PREFIX"])
PYTHONDIR = os.path.join(PREFIX, os.environ["KESH_INSTALL_PYTHONDIR"])
WORK = os.path.realpath(os.environ["KESH_README_WORK"])
SANITIZE = os.environ.get("KESH_SANITIZE", "")
BLOCKS = snippets(README)
# The station the README starts, and the ports its own programs serve on.
STATION_PORTS = (5000, 5001)

# Every block of code a reader copies, by language; blocks of shell commands
# are marked only where a test runs them.
CODE = ("cpp", "python", "cmake", "properties", "xml")


def test_every_block_of_code_is_marked_and_run():
    with open(README, encoding="utf-8") as text:
        readme = text.read()
    fences = re.findall(r"^(<!-- snippet: [\w.-]+ -->\n)?```(\w+)\n", readme, re.M)
    unmarked = [language for marker, language in fences if language in CODE and not marker]
    assert not unmarked, "README code blocks without a snippet marker: %s" % unmarked
    assert sorted(BLOCKS) == sorted(["install", "uninstall", "cmake", "pkg-config", "state.cpp", "commands.cpp",
                                     "watch.py", "command.py", "publish.py", "listener.cpp", "listener.py",
                                     "logging.cpp", "kesh-log.properties", "python-logging", "kesh-dds.xml"])


@pytest.fixture(scope="module", autouse=True)
def domains():
    """The DDS domains that the README's programs name, held while they run."""
    with open(README, encoding="utf-8") as text:
        for domain in sorted({int(d) for d in re.findall(r"dds\.ps://(\d+)/", text.read())}):
            hold_domain(domain)


@pytest.fixture(scope="module")
def ports():
    """The README's ports, each to a free one."""
    with open(README, encoding="utf-8") as text:
        named = sorted({int(p) for p in re.findall(r"127\.0\.0\.1:(\d+)", text.read())})
    return {port: free_port() for port in named}


def localised(name, ports):
    """A block with its ports replaced and /opt/kesh made the installed tree."""
    text = re.sub(r"127\.0\.0\.1:(\d+)", lambda m: "127.0.0.1:%d" % ports[int(m.group(1))], BLOCKS[name][1])
    return text.replace("/opt/kesh", PREFIX)


@pytest.fixture(scope="module")
def station(ports):
    commands, state = (ports[p] for p in STATION_PORTS)
    proc = subprocess.Popen([os.path.join(PREFIX, "bin", "keshif-demo"), "--station", str(commands), str(state)],
                            stdout=subprocess.PIPE, text=True, env=dds_cpp_environment())
    try:
        for line in proc.stdout:
            if line.strip() == "ready":
                break
        else:
            pytest.fail("the installed station did not start")
        yield proc
    finally:
        proc.terminate()
        proc.wait(30)


@pytest.fixture(scope="module")
def project(ports):
    """The README's C++ programs, built with its CMakeLists.txt as it stands."""
    source = os.path.join(WORK, "project")
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(source)
    for name in ("state.cpp", "commands.cpp", "listener.cpp", "logging.cpp"):
        with open(os.path.join(source, name), "w") as out:
            out.write(localised(name, ports))
    with open(os.path.join(source, "CMakeLists.txt"), "w") as out:
        out.write(BLOCKS["cmake"][1])
    build = os.path.join(WORK, "project-build")
    cmake_build(os.environ["KESH_CMAKE"], os.environ["KESH_CMAKE_GENERATOR"], source, build, PREFIX,
                os.environ.get("KESH_CXX", ""), os.environ.get("KESH_LAUNCHER", ""), SANITIZE)
    return source, build


def program_output(command, cwd=None, env=None, timeout=120):
    """What `command` printed, once it has ended with status 0; a C++
    program unless `env` says otherwise."""
    done = subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=env or dds_cpp_environment(),
                          timeout=timeout)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return done.stdout


def test_the_state_program_reads_back_what_it_publishes(project):
    _, build = project
    assert program_output([os.path.join(build, "state")]) == "ObpSv: ON\n"


def test_the_commands_program_is_answered_by_both_services(project):
    _, build = project
    assert program_output([os.path.join(build, "commands")]) == (
        "camera powered\nrefused: the camera is exposing\ncamera powered after warming up\n")


def test_the_listener_program_hears_its_client_lose_the_server(project):
    _, build = project
    assert program_output([os.path.join(build, "listener")]) == "camera powered\nserver lost\n"


def test_the_pkg_config_line_builds_a_program_alone(project, tmp_path):
    source, _ = project
    with open(os.path.join(source, "state.cpp")) as text:
        (tmp_path / "state.cpp").write_text(text.read())
    launcher = os.environ.get("KESH_LAUNCHER", "")
    # The README's two lines, as a shell runs them, with the build's compiler
    # cache and sanitizer.
    script = localised("pkg-config", {})
    if launcher or SANITIZE:
        script = script.replace("g++ ", " ".join(([launcher] if launcher else []) + ["g++"] +
                                                 sanitizer_flags(SANITIZE)) + " ", 1)
    run(["sh", "-ec", script], cwd=str(tmp_path))
    assert program_output([str(tmp_path / "state")]) == "ObpSv: ON\n"


def test_a_header_without_the_boost_thread_switches_names_them(tmp_path):
    (tmp_path / "plain.cpp").write_text("#include <keshif/KeshifCmds.hpp>\n")
    done = subprocess.run(["g++", "-fsyntax-only", "-I" + os.path.join(PREFIX, "include"), "plain.cpp"],
                          capture_output=True, text=True, cwd=str(tmp_path), env=tool_environment(), timeout=120)
    first = next((line for line in done.stderr.splitlines() if "error" in line), "")
    assert done.returncode != 0
    assert ("-DBOOST_THREAD_VERSION=4 -DBOOST_THREAD_PROVIDES_EXECUTORS "
            "-DBOOST_THREAD_PROVIDES_FUTURE_CONTINUATION -DBOOST_THREAD_USES_MOVE") in first, done.stderr[-3000:]


def test_the_logging_configuration_takes_the_libraries_log(project, tmp_path):
    _, build = project
    (tmp_path / "kesh-log.properties").write_text(BLOCKS["kesh-log.properties"][1])
    # A TAVO_LOG_LEVEL the libraries refuse is their first warning: it goes
    # where the configuration says, not to stderr.
    env = dds_cpp_environment(TAVO_LOG_LEVEL="LOUD")
    done = subprocess.run([os.path.join(build, "logging")], capture_output=True, text=True, cwd=str(tmp_path),
                          env=env, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    log = (tmp_path / "kesh.log").read_text()
    assert "WARN  root - Ignoring TAVO_LOG_LEVEL=LOUD" in log, log
    assert "TAVO_LOG_LEVEL" not in done.stderr


def python_environment():
    return dict(os.environ, PYTHONPATH=PYTHONDIR)


def run_python(code, timeout=120):
    return program_output([sys.executable, "-c", code], env=python_environment(), timeout=timeout)


def test_the_asyncio_script_receives_the_stations_state(station, ports):
    out = run_python(localised("watch.py", ports))
    assert out.splitlines() == ["beam: idle"] * 3, out


def test_the_command_script_is_answered_by_the_station(station, ports):
    out = run_python(localised("command.py", ports))
    assert out.splitlines() == ["guide probes under control", "guide probes released"], out


def test_the_publishing_script_reads_back_what_it_publishes(ports):
    assert run_python(localised("publish.py", ports)) == "ObpSv: ON\n"


def test_the_listener_script_hears_its_client_lose_the_server(ports):
    assert run_python(localised("listener.py", ports)) == "camera powered\nserver lost\n"


def test_a_python_program_logs_where_the_configuration_file_says(station, ports, tmp_path):
    (tmp_path / "kesh-log.properties").write_text(BLOCKS["kesh-log.properties"][1])
    (tmp_path / "command.py").write_text(localised("command.py", ports))
    script = localised("python-logging", ports).replace("python3 ", shlex.quote(sys.executable) + " ")
    # The refused TAVO_LOG_LEVEL is the warning that shows where the log goes.
    env = dict(python_environment(), TAVO_LOG_LEVEL="LOUD")
    done = subprocess.run(["sh", "-ec", script], capture_output=True, text=True, cwd=str(tmp_path), env=env,
                          timeout=120)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    assert done.stdout.splitlines() == ["guide probes under control", "guide probes released"], done.stdout
    assert "WARN  root - Ignoring TAVO_LOG_LEVEL=LOUD" in (tmp_path / "kesh.log").read_text()
    assert "TAVO_LOG_LEVEL" not in done.stderr


LATE_READER = """
import sys, time
import ModKeshif, ravivozur
ObpSv = ModKeshif.Keshif.ObpSv
factory = ravivozur.KorrFactory.getInstance()
uri = ravivozur.Uri("dds.ps://%d/kesh/obp/sv")
properties = {"dds.qos.profile.library": sys.argv[1]}
publisher = ObpSv.staticGetPublisher(factory, uri, ravivozur.PsQoSList(), properties)
sample = publisher.createDataEntity()
for value in range(5):
    sample.getCommon().setTimestamp(float(value))
    sample.getCommon().setQuality(True)
    sample.getCommon().setDisplay_value("beam")
    sample.setValue(str(value))
    publisher.publish(sample, 0.1)
subscriber = ObpSv.staticGetSubscriber(factory, uri, ravivozur.PsQoSList(), properties)
got, end = [], time.monotonic() + 30
while not got and time.monotonic() < end:
    got = subscriber.read(0)
    time.sleep(0.05)
time.sleep(1)
got += subscriber.read(0)
print(" ".join(sample.getValue() for sample in got))
"""


def test_with_the_dds_profile_a_late_reader_gets_the_latest_sample_only(tmp_path):
    profile = tmp_path / "kesh-dds.xml"
    profile.write_text(BLOCKS["kesh-dds.xml"][1])
    out = program_output([sys.executable, "-c", LATE_READER % process_domain(0), str(profile)],
                         env=python_environment())
    # The built-in writer would keep all five for a reader that joins late.
    assert out == "4\n"
