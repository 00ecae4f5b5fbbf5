"""Two installations on one machine: a copy of the installed tree stands for
one in /usr/local, and the moved tree is used. Programs and scripts of the
moved tree map every libtavo* library from it, and the loader's debug output
shows that it never looked for one elsewhere:

- with the other tree first on LD_LIBRARY_PATH, which the loader searches
  before the system's cache (the moved tree's installed station, and a
  Python script with the other tree's modules later on its path);
- with the other tree in the system's library cache, as after an install
  into /usr/local and ldconfig: a program of another project built against
  the moved tree with CMake. The cache is replaced in a private mount
  namespace only, never on the system.

KESH_INSTALL_PREFIX is the moved tree, KESH_INSTALL_PYTHONDIR its Python
directory relative to it, KESH_INSTALL_WORK a directory for the other tree,
KESH_EXAMPLE_CLIENT examples/station-client built against the moved tree.
"""
import glob
import os
import shutil
import subprocess
import sys

import pytest

from kesh_testing import dds_cpp_environment, demo_state_port, free_port

PREFIX = os.path.realpath(os.environ["KESH_INSTALL_PREFIX"])
PYTHONDIR = os.environ["KESH_INSTALL_PYTHONDIR"]
WORK = os.path.realpath(os.environ["KESH_INSTALL_WORK"])

# The plug-ins and bindings that commands over vyn and state over DDS load.
LOADED = {"libtavo", "libtavo-vyn", "libtavo-vyn-ps", "libtavo-vyn-keshif", "libtavo-icd-keshif", "libtavo-dds",
          "libtavo-dds-ps", "libtavo-dds-keshif"}


@pytest.fixture(scope="module")
def other_tree():
    other = os.path.join(WORK, "other-tree")
    shutil.rmtree(other, ignore_errors=True)
    shutil.copytree(PREFIX, other, symlinks=True)
    return other


def debug_environment(debug, env, **variables):
    """`env` with the loader's debug output in files named `debug`.*."""
    env = dict(env, LD_DEBUG="libs", LD_DEBUG_OUTPUT=debug)
    env.update(variables)
    return env


def other_first(other, debug, env):
    return debug_environment(debug, env, LD_LIBRARY_PATH=os.path.join(other, "lib"), PYTHONPATH=os.pathsep.join(
        [os.path.join(PREFIX, PYTHONDIR), os.path.join(other, PYTHONDIR)]))


def check(debug, maps=None):
    """Every libtavo* loaded from the moved tree, the LOADED ones among them,
    and no libtavo* looked for in another place or the system's cache."""
    lines = []
    for log in glob.glob(debug + ".*"):
        with open(log) as text:
            lines += text.read().splitlines()
    assert lines, "no loader debug output"
    loaded = {line.split("calling init: ")[1] for line in lines if "calling init: " in line and "/libtavo" in line}
    if maps is not None:
        loaded |= {line.split()[-1] for line in maps.splitlines() if "/libtavo" in line}
    assert all(path.startswith(PREFIX + os.sep) for path in loaded), sorted(loaded)
    names = {os.path.basename(path).split(".so")[0] for path in loaded}
    assert LOADED <= names, (LOADED - names, sorted(loaded))

    looked = [line.split("trying file=")[1] for line in lines if "trying file=" in line and "/libtavo" in line]
    assert not [path for path in looked if not path.startswith(PREFIX + os.sep)], looked
    searching = None
    for line in lines:
        if "find library=" in line:
            searching = line.split("find library=")[1].split()[0]
        elif "search cache=" in line and searching and searching.startswith("libtavo"):
            pytest.fail("the loader consulted the system's cache for " + searching)


class Station:
    """The moved tree's installed station, state over DDS."""

    def __init__(self, env):
        self.commands, state = free_port(), demo_state_port()
        self.domain = 20 + state % 200
        self.proc = subprocess.Popen([os.path.join(PREFIX, "bin", "keshif-demo"), "--station", str(self.commands),
                                      str(state), "--dds"], stdout=subprocess.PIPE, text=True, env=env)
        for line in self.proc.stdout:
            if line.strip() == "ready":
                return
        self.proc.wait()
        pytest.fail("the station ended before it was ready")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def test_the_moved_trees_station_maps_only_its_own_libraries(other_tree, tmp_path):
    debug = str(tmp_path / "loader")
    station = Station(other_first(other_tree, debug, dds_cpp_environment()))
    try:
        with open("/proc/%d/maps" % station.proc.pid) as maps:
            text = maps.read()
    finally:
        station.stop()
    check(debug, text)


SCRIPT = """
import sys
import ModKeshif
import ravivozur
f = ravivozur.KorrFactory.getInstance()
ModKeshif.Keshif.GpSv.staticGetPublisher(f, ravivozur.Uri("vyn.ps://127.0.0.1:%d/kesh/gp/sv"),
                                         ravivozur.PsQoSList(), {}).close()
ModKeshif.Keshif.GpSv.staticGetPublisher(f, ravivozur.Uri("dds.ps://%d/kesh/gp/sv"), ravivozur.PsQoSList(),
                                         {}).close()
sys.stdout.write(open("/proc/self/maps").read())
"""


def test_a_python_script_of_the_moved_tree_maps_only_its_own_libraries(other_tree, tmp_path):
    debug = str(tmp_path / "loader")
    port = demo_state_port()
    done = subprocess.run([sys.executable, "-c", SCRIPT % (port, 20 + port % 200)], capture_output=True, text=True,
                          env=other_first(other_tree, debug, os.environ), timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    check(debug, done.stdout)


# In a mount namespace of its own: the aux cache that ldconfig also writes
# and the system's cache are covered by the test's files, then the command
# runs with the cache that lists the other tree.
IN_NAMESPACE = """set -e
aux=$1 cache=$2 conf=$3
shift 3
if [ -d /var/cache/ldconfig ]; then mount --bind "$aux" /var/cache/ldconfig; fi
"$LDCONFIG" -X -C "$cache" -f "$conf"
mount --bind "$cache" /etc/ld.so.cache
exec "$@"
"""


def with_other_tree_cached(other, tmp_path, command):
    """The command line that runs `command` with the other tree in the
    library cache; skips where private mount namespaces are not allowed."""
    unshare = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    probe = subprocess.run(unshare + ["mount", "--bind", str(tmp_path), str(tmp_path)], capture_output=True,
                           text=True)
    if probe.returncode != 0:
        pytest.skip("private mount namespaces are not permitted here: " + probe.stderr.strip())
    (tmp_path / "aux").mkdir()
    conf = tmp_path / "ld.so.conf"
    conf.write_text("include /etc/ld.so.conf.d/*.conf\n%s\n" % os.path.join(other, "lib"))
    return unshare + ["sh", "-c", IN_NAMESPACE, "sh", str(tmp_path / "aux"), str(tmp_path / "ld.so.cache"),
                      str(conf)] + command


def test_a_program_built_against_the_moved_tree_ignores_the_cached_tree(other_tree, tmp_path):
    ldconfig = shutil.which("ldconfig", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    assert ldconfig, "no ldconfig"
    station = Station(dds_cpp_environment())
    try:
        debug = str(tmp_path / "loader")
        client = [os.environ["KESH_EXAMPLE_CLIENT"], "vyn.rr://127.0.0.1:%d/GpCmds" % station.commands,
                  "dds.ps://%d/example/gp/sv" % station.domain]
        # The sanitizer's runtime that the tests preload for the interpreter
        # is for no program here: the client is instrumented itself.
        env = debug_environment(debug, dds_cpp_environment(), LDCONFIG=ldconfig)
        done = subprocess.run(with_other_tree_cached(other_tree, tmp_path, client), capture_output=True, text=True,
                              env=env, timeout=180)
    finally:
        station.stop()
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    # The client's own lines: the namespace's tools (unshare, sh, ldconfig)
    # load no libtavo.
    check(debug)
