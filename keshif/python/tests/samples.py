"""Samples of every data type, filled from the interface definition, shared
by the publishing peer and the tests."""
import xml.etree.ElementTree as ET

import ModKeshif
from conftest import DEFINITION

K = ModKeshif.Keshif
STRUCTS = [s for s in ET.parse(DEFINITION).getroot().find("package") if s.tag == "struct"]
NAMES = [s.get("name") for s in STRUCTS]
ENUMS = {e.get("name"): len(e.findall("enumerator"))
         for e in ET.parse(DEFINITION).getroot().find("package") if e.tag == "enum"}


def accessor(name):
    return name[:1].upper() + name[1:]


def scalar_values(struct, seed):
    """(getter, setter, value) of every member with a plain value."""
    out = []
    for i, m in enumerate(struct.findall("member")):
        word, named, name = m.get("type"), m.get("nonBasicTypeName"), m.get("name")
        if m.get("arrayDimensions"):
            continue
        if word == "boolean":
            value = (seed + i) % 2 == 0
        elif word == "double":
            value = seed + i / 4.0
        elif word == "int8_t":
            value = (seed + i) % 100 - 50
        elif word == "string":
            value = "%s-%d-ü" % (name, seed)
        elif named in ENUMS:
            value = getattr(K, named)((seed + i) % ENUMS[named])
        else:
            continue
        out.append(("get" + accessor(name), "set" + accessor(name), value))
    return out


COMMON = [("getTimestamp", "setTimestamp", 0.5), ("getQuality", "setQuality", True),
          ("getDisplay_value", "setDisplay_value", "shown")]


def fill(entity, struct, seed, tavo=None):
    """Every member set, nested ones included: vyn refuses incomplete samples."""
    for _, setter, value in scalar_values(struct, seed):
        getattr(entity, setter)(value)
    for m in struct.findall("member"):
        word, named, name = m.get("type"), m.get("nonBasicTypeName"), accessor(m.get("name"))
        if word == "timestamp":
            stamp = getattr(entity, "get" + name)()
            stamp.setTimestamp(1000.0 + seed)
            getattr(entity, "set" + name)(stamp)
        elif word != "nonBasic" or named in ENUMS:
            continue
        elif named.endswith("CommonSvParameters"):
            common = getattr(entity, "get" + name)()
            for _, setter, value in COMMON:
                getattr(common, setter)(value)
            getattr(entity, "set" + name)(common)
        elif m.get("arrayDimensions"):
            inner = STRUCTS[NAMES.index(named)]
            count = int(m.get("arrayDimensions").strip("[]()"))
            tavo = tavo or entity_tavo()
            elements = [fill(getattr(K, named).staticCreateDataEntity(tavo), inner, seed + i, tavo)
                        for i in range(count)]
            getattr(entity, "set" + name)(elements)
        else:
            inner = STRUCTS[NAMES.index(named)]
            nested = getattr(entity, "get" + name)()
            getattr(entity, "set" + name)(fill(nested, inner, seed, tavo))
    return entity


def entity_tavo():
    import ravivozur
    return ravivozur.KorrFactory.getInstance().getTavo(ravivozur.Uri("vyn.ps://127.0.0.1:1/any"))


def matches(entity, struct, seed):
    return all(getattr(entity, getter)() == value for getter, _, value in scalar_values(struct, seed))


def uri(port, name):
    import ravivozur
    return ravivozur.Uri("vyn.ps://127.0.0.1:%d/py/%s" % (port, name))
