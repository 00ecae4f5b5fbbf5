"""The installed Python modules, with only their installed directory on the
path: every module imports, and the factory binds a type to vyn through the
installed binding library."""
import os

import ModGelif
import ModKeshif
import ModKeshxolif
import ModPomif
import ModVuqif
import ravivozur


def test_modules_come_from_the_prefix_and_bind_vyn_from_it():
    prefix = os.path.realpath(os.environ["KESH_INSTALL_PREFIX"])
    for module in (ravivozur, ModVuqif, ModPomif, ModGelif, ModKeshif, ModKeshxolif):
        assert os.path.realpath(module.__file__).startswith(prefix + os.sep), module.__file__

    tavo = ravivozur.KorrFactory.getInstance().getTavo(ravivozur.Uri("vyn.ps://127.0.0.1:1/kesh/gp/sv"))
    sample = ModKeshif.Keshif.GpSv.staticCreateDataEntity(tavo)
    sample.setState("IDLE")
    assert sample.getState() == "IDLE"

    with open("/proc/self/maps") as maps:
        loaded = {line.split()[-1] for line in maps if "libtavo" in line}
    assert any(os.path.basename(path).startswith("libtavo-vyn-keshif.so") for path in loaded), loaded
    assert all(os.path.realpath(path).startswith(prefix + os.sep) for path in loaded), loaded
