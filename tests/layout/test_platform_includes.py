"""The platform stands below the system: nothing under platform/ includes a
header of the system's own (tavo/include, keshif/, keshxolif/). Headers the
platform shares with the system live on the platform side, under the same
include paths."""
import os
import re

SRC = os.environ.get("KESH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
SOURCES = (".h", ".hpp", ".c", ".cc", ".cpp", ".j2")


def files_under(top, endings):
    for root, _, names in os.walk(top):
        for name in names:
            if name.endswith(endings):
                yield os.path.join(root, name)


def system_headers():
    top = os.path.join(SRC, "tavo", "include")
    return {os.path.relpath(p, top) for p in files_under(top, (".h", ".hpp"))}


def platform_headers():
    found = set()
    for root, dirs, _ in os.walk(os.path.join(SRC, "platform")):
        if os.path.basename(root) == "include":
            found |= {os.path.relpath(p, root) for p in files_under(root, (".h", ".hpp"))}
            dirs[:] = []
    return found


def offending(path, system, platform):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for included in INCLUDE.findall(text):
        if included.startswith(("keshif/", "keshxolif/")):
            yield included
        elif included in system and included not in platform:
            yield included


def test_the_platform_includes_no_header_of_the_system():
    system, platform = system_headers(), platform_headers()
    assert "tavo/ps/Subscriber.hpp" in system and "tavo/ps/Subscription.hpp" in platform
    found = []
    for path in files_under(os.path.join(SRC, "platform"), SOURCES):
        found += ["%s: %s" % (os.path.relpath(path, SRC), inc) for inc in offending(path, system, platform)]
    assert found == []


def test_the_check_sees_an_include_of_the_system(tmp_path):
    source = tmp_path / "Probe.cpp"
    source.write_text('#include <tavo/ps/Subscriber.hpp>\n#include "keshif/KeshifTypes.hpp"\n#include <tavo/Uri.hpp>\n')
    assert list(offending(str(source), system_headers(), platform_headers())) == [
        "tavo/ps/Subscriber.hpp", "keshif/KeshifTypes.hpp"]
