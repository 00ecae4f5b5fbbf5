"""The vyn binding: the Protocol Buffers schema, the entity classes over its
messages, the clients and services of the command interfaces and the
publish/subscribe entry points, one translation unit per type or interface.
Adds to the model the wire types of members and the Protocol Buffers names
of messages and enums."""

from .. import model, render
from ..render import Batching, Output

OUTPUTS = [
    Output("proto", "vyn/proto.j2", "proto/{P}.proto", "proto"),
    Output("impl", "vyn/impl.hpp.j2", "include/{p}/vyn/{P}VynImpl.hpp", "header"),
    Output("impl", "vyn/impl.cpp.j2", "src/vyn/{N}Impl.cpp", "source", per="struct"),
    Output("pubsub", "vyn/pubsub.hpp.j2", "include/{p}/vyn/{P}VynPubSub.hpp", "header"),
    Output("pubsub", "vyn/pubsub.cpp.j2", "src/vyn/{N}PubSub.cpp", "source", per="struct"),
    # A package without command interfaces has no client or service header:
    # it would include a command header that does not exist.
    Output("client", "vyn/client.hpp.j2", "include/{p}/vyn/{P}VynClients.hpp", "header", when="interfaces"),
    # A client or a service alone costs as much as the other units of a type
    # together: each stays its own unit.
    Output("client", "vyn/client.cpp.j2", "src/vyn/{N}Client.cpp", "source", per="interface", alone=True),
    Output("server", "vyn/server.hpp.j2", "include/{p}/vyn/{P}VynServices.hpp", "header", when="interfaces"),
    Output("server", "vyn/server.cpp.j2", "src/vyn/{N}Service.cpp", "source", per="interface", alone=True),
]

# Two types per unit: a unit of one type spends a third of its time on what
# every unit compiles.
BATCHING = Batching(structs=2)

PROTO_SCALARS = {
    "boolean": "bool",
    "double": "double",
    "float": "float",
    "string": "string",
    "int8_t": "sint32",   # no 8-bit wire type: widened, and narrowed again on reading
    "uint8_t": "uint32",
    "int16_t": "sint32",
    "int32_t": "int32",
    "uint32_t": "fixed32",
    "int64_t": "int64",
    "uint64_t": "fixed64",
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
    if ref.word in NARROW:
        return "narrow"
    return "value"


# Members narrower than their wire field: (unsigned type of the same width,
# mask). A value a peer encoded outside the member's range reads as its low
# bits.
NARROW = {
    "int8_t": ("uint8_t", "0xffu"),
    "uint8_t": ("uint8_t", "0xffu"),
    "int16_t": ("uint16_t", "0xffffu"),
}


def narrow_unsigned(ref):
    return NARROW[ref.word][0]


def narrow_mask(ref):
    return NARROW[ref.word][1]


def field(name):
    """Protocol Buffers' C++ accessor name of a field."""
    return name.lower()


def imports(doc, pkg):
    """Schemas a package's schema imports: those of the packages it names."""
    out = []
    for other in doc.all_packages():
        if other.name != pkg.name and other.name in render.referenced_packages(pkg):
            out.append(proto_file(other.name))
    return out





def exception_of(method):
    """(package, name) of the one exception a method may raise."""
    throws = (method.throws or "").strip()
    if not throws.startswith("::") or throws.count("::") != 2:
        raise model.DefinitionError("method %s: cannot serve throws=%r" % (method.name, method.throws))
    return tuple(throws[2:].split("::"))


def interface_exception(interface):
    """The exception every method of an interface raises: the reply's
    exception field and the service's exception class are per interface."""
    found = {exception_of(m) for m in interface.methods}
    if len(found) != 1:
        raise model.DefinitionError("interface %s: methods raise different exceptions %s" % (interface.name, sorted(found)))
    return found.pop()


def interface_result(interface):
    """The result type shared by the methods of an interface: the server
    context of a service is typed by it."""
    found = {m.return_type.cpp for m in interface.methods if m.return_type is not None}
    if len(found) != 1 or any(m.return_type is None for m in interface.methods):
        raise model.DefinitionError("interface %s: methods return different types %s" % (interface.name, sorted(found)))
    return interface.methods[0].return_type


def exception_cpp(method_or_interface):
    pkg, name = _exception(method_or_interface)
    return "%s::%s" % (pkg, name)


def exception_impl_cpp(method_or_interface):
    pkg, name = _exception(method_or_interface)
    return "%s::vyn::%sImpl" % (pkg, name)


def exception_field(method):
    return "ex" + exception_of(method)[1]


def exception_proto(method):
    pkg, name = exception_of(method)
    return ".generated.vyn.%s.%s" % (pkg, name)


def _exception(x):
    return interface_exception(x) if hasattr(x, "methods") else exception_of(x)


def exception_headers(interfaces):
    return sorted({"%s/vyn/%sImpl.hpp" % interface_exception(i) for i in interfaces})


def proto_imports(doc, pkg, with_commands):
    """The root interface imports the transport's and the layer's schemas and
    every included interface's, used or not (a schema of measurements only
    imports the first two as well); an included one only what it names."""
    if not with_commands:
        return imports(doc, pkg)
    return ["vyn.proto", "tavoTypes.proto"] + [proto_file(p.name) for p in doc.all_packages() if p.name != pkg.name]


FILTERS = {
    "proto_type": proto_type,
    "impl_cpp": impl_cpp,
    "abstract_cpp": abstract_cpp,
    "member_kind": member_kind,
    "field": field,
    "narrow_unsigned": narrow_unsigned,
    "narrow_mask": narrow_mask,
    "exception_cpp": exception_cpp,
    "exception_impl_cpp": exception_impl_cpp,
    "exception_field": exception_field,
    "exception_proto": exception_proto,
    "interface_result": interface_result,
}


def context(doc, pkg, options, tables):
    ctx = render.base_context(doc, pkg, options)
    return dict(proto_imports=proto_imports(doc, pkg, ctx["with_commands"]),
                message_cpp=message_cpp,
                exception_headers=exception_headers(ctx["interfaces"]),
                type_hash=tables.get("vyn", {}).get("typeHashes", {}))
