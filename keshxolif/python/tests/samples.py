"""The measurement types as the definition file declares them, and samples
whose every member is set, with values that reach the ends of each integer
range; shared by the tests and their Python peer processes."""
import xml.etree.ElementTree as ET

import ModKeshxolif
from conftest import DEFINITION

K = ModKeshxolif.Keshxolif
STRUCTS = [s for s in ET.parse(DEFINITION).getroot().find("package") if s.tag == "struct"]
NAMES = [s.get("name") for s in STRUCTS]

# Python type (as signatures show it) and the range of every integer kind.
PYTHON_TYPE = {"boolean": "bool", "double": "float", "string": "str", "int16_t": "int", "uint8_t": "int",
               "uint32_t": "int", "uint64_t": "int"}
RANGES = {"int16_t": (-32768, 32767), "uint8_t": (0, 255), "uint32_t": (0, 2**32 - 1), "uint64_t": (0, 2**64 - 1)}


def accessor(name):
    return name[:1].upper() + name[1:]


def members(struct):
    """(member name, type word) in declaration order."""
    return [(m.get("name"), m.get("type")) for m in struct.findall("member")]


def value(word, seed, i):
    """A value of the kind that differs by seed and member, at times the
    ends of its range."""
    if word == "boolean":
        return (seed + i) % 2 == 0
    if word == "double":
        return seed + i / 8.0 + 0.1
    if word == "string":
        return "obp-%d-ä€😀" % seed
    low, high = RANGES[word]
    return [low, high, (seed * 7919 + i * 104729) % (high - low + 1) + low][(seed + i) % 3]


def values(struct, seed):
    return [(name, word, value(word, seed, i)) for i, (name, word) in enumerate(members(struct))]


def fill(entity, struct, seed):
    for name, _, v in values(struct, seed):
        getattr(entity, "set" + accessor(name))(v)
    return entity


def read_back(entity, struct):
    return {name: getattr(entity, "get" + accessor(name))() for name, _ in members(struct)}


def from_json(struct, fields):
    """The values of a sample shown by the C++ peer (64-bit integers come as
    strings there, non-finite doubles as names)."""
    out = {}
    for name, word in members(struct):
        v = fields[name]
        out[name] = int(v) if word == "uint64_t" else float(v) if word == "double" else v
    return out


def uri(port, name):
    import ravivozur
    return ravivozur.Uri("vyn.ps://127.0.0.1:%d/py/%s" % (port, name))
