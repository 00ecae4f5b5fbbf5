"""What the vyn binding adds to the model: wire types of members and the
Protocol Buffers names of messages and enums."""

PROTO_SCALARS = {
    "boolean": "bool",
    "double": "double",
    "float": "float",
    "string": "string",
    "int8_t": "sint32",   # no 8-bit wire type: widened, and narrowed again on reading
    "uint8_t": "uint32",
    "int16_t": "sint32",
    "int32_t": "int32",
    "uint32_t": "uint32",
    "int64_t": "int64",
    "uint64_t": "uint64",
}
TIMESTAMP_PROTO = ".generated.vyn.quon.tavo.types.Timestamp"
TIMESTAMP_CPP = "generated::vyn::quon::tavo::types::Timestamp"


def proto_file(package):
    return package[:1].upper() + package[1:] + ".proto"


def proto_type(ref):
    """The wire type of a member or argument, fully qualified where it names a message or enum."""
    if ref.word in PROTO_SCALARS:
        return PROTO_SCALARS[ref.word]
    if ref.word == "timestamp":
        return TIMESTAMP_PROTO
    return ".generated.vyn.%s.%s" % (ref.package, ref.name)


def message_cpp(package, name):
    return "generated::vyn::%s::%s" % (package, name)


def impl_cpp(ref):
    """The vyn entity class of a struct or timestamp member."""
    if ref.kind == "timestamp":
        return "quon::tavo::types::vyn::TimestampImpl"
    return "%s::vyn::%sImpl" % (ref.package, ref.name)


def abstract_cpp(ref):
    if ref.kind == "timestamp":
        return "quon::tavo::types::Timestamp"
    return "%s::%s" % (ref.package, ref.name)


def member_kind(ref):
    """How a vyn entity keeps the member in its wire message."""
    if ref.is_array:
        return "structs" if ref.kind == "struct" else "strings"
    if ref.kind in ("struct", "timestamp"):
        return "view"
    if ref.kind == "enum":
        return "enum"
    if ref.word == "int8_t":
        return "int8"
    return "value"


def field(name):
    """Protocol Buffers' C++ accessor name of a field."""
    return name.lower()


def imports(doc, pkg):
    """Schemas a package's schema imports: those of the packages it names."""
    out = []
    for other in doc.all_packages():
        if other.name != pkg.name and other.name in referenced_packages(pkg):
            out.append(proto_file(other.name))
    return out


def referenced_packages(pkg):
    refs = set()
    for d in pkg.definitions:
        for m in getattr(d, "members", []):
            refs.add(m.type.package)
        for m in getattr(d, "methods", []):
            refs.update(a.type.package for a in m.arguments)
            if m.return_type is not None:
                refs.add(m.return_type.package)
    refs.discard(None)
    return refs


def uses_timestamp(pkg):
    return any(m.type.kind == "timestamp" for s in pkg.structs for m in s.members)


FILTERS = {
    "proto_type": proto_type,
    "impl_cpp": impl_cpp,
    "abstract_cpp": abstract_cpp,
    "member_kind": member_kind,
    "field": field,
}
