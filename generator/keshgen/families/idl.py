"""The DDS types of an interface as another vendor's IDL declares them, for
the interoperability tests' peer processes: every data type of the package,
with the enumerations and the types of other packages (and the layer's
Timestamp) that its members name, under the same module path and names as
our types. The structs are final: their XCDR1 bytes are then those of our
appendable types, which Fast DDS 2.9 matches by type name."""

from .. import model
from ..render import Output

OUTPUTS = [
    Output("idl", "idl/types.idl.j2", "idl/{P}.idl", "proto"),
]

# Definition type word: IDL type. The interface's 8-bit integers travel as
# octets.
SCALARS = {
    "boolean": "boolean",
    "double": "double",
    "float": "float",
    "string": "string",
    "int8_t": "octet",
    "uint8_t": "octet",
    "int16_t": "short",
    "int32_t": "long",
    "uint32_t": "unsigned long",
    "int64_t": "long long",
    "uint64_t": "unsigned long long",
}

# The layer's Timestamp, as the DDS plug-in defines it.
TIMESTAMP_MODULE = "quon::tavo::types"
TIMESTAMP = dict(name="Timestamp", members=[dict(type="double", name="timestamp", dims="")])


def _idl_type(ref):
    if ref.kind in ("scalar", "string"):
        return SCALARS[ref.word]
    if ref.kind == "timestamp":
        return "generated::dds_::%s::Timestamp" % TIMESTAMP_MODULE
    return "generated::dds_::%s::%s" % (ref.package, ref.name)


def _struct(struct):
    members = []
    for m in struct.members:
        if m.type.bound is not None:
            raise model.DefinitionError("member %s: sequences have no DDS form here" % m.name)
        members.append(dict(type=_idl_type(m.type), name=m.name,
                            dims="[%d]" % m.type.fixed_size if m.type.fixed_size else ""))
    return dict(name=struct.name, members=members)


def _modules(doc, pkg):
    """(module path, enums, structs) in the order IDL needs them: the types of
    other packages that the package's structs name, transitively, before the
    package's own."""
    needed, order = set(), []

    def visit(definition):
        key = (definition.package, definition.name)
        if key in needed:
            return
        needed.add(key)
        for m in getattr(definition, "members", []):
            if m.type.kind in ("struct", "enum"):
                visit(next(d for d in doc.package(m.type.package).definitions if d.name == m.type.name))
            elif m.type.kind == "timestamp":
                order.append(("timestamp", None))
        order.append((definition.package, definition))

    for s in pkg.structs:
        visit(s)
    modules = []
    if ("timestamp", None) in order:
        modules.append(dict(path=TIMESTAMP_MODULE.split("::"), enums=[], structs=[TIMESTAMP]))
    for package in [p.name for p in doc.all_packages()]:
        definitions = [d for p, d in order if p == package]
        if definitions:
            modules.append(dict(path=[package], enums=[d for d in definitions if d.kind == "enum"],
                                structs=[_struct(d) for d in definitions if d.kind == "struct"]))
    return modules


FILTERS = {}


def context(doc, pkg, options, tables):
    return dict(modules=_modules(doc, pkg))
