"""The DDS types of an interface: per struct a sample class, its member table
for the table-driven XCDR codec and type-object builder, its topic type
support and its type-object registration function; the enumerations with
their tables; and, for the root interface, one request placeholder struct per
command method and the registration entry of all its types. The codec, the
type support and the builder are written once in platform/dds; the templates
only emit declarations and tables."""

import re

from .. import model
from ..render import Batching, Output, capital

OUTPUTS = [
    Output("types", "dds/sample.hpp.j2", "include/{p}/dds/{N}.hpp", "header", per="struct"),
    Output("types", "dds/sample.cpp.j2", "src/dds/{N}.cpp", "source", per="struct"),
    Output("enums", "dds/enums.hpp.j2", "include/{p}/dds/{P}DdsEnums.hpp", "header", when="enums"),
    Output("enums", "dds/enums.cpp.j2", "src/dds/{P}DdsEnums.cpp", "source", when="enums"),
    Output("placeholders", "dds/placeholders.hpp.j2", "include/{p}/dds/{N}Placeholders.hpp", "header",
           per="interface"),
    Output("placeholders", "dds/placeholders.cpp.j2", "src/dds/{N}Placeholders.cpp", "source", per="interface"),
    Output("support", "dds/support.hpp.j2", "include/{p}/dds/{P}_DdsTypeObjectSupport.hpp", "header",
           when="with_commands"),
    Output("support", "dds/support.cpp.j2", "src/dds/{P}_DdsTypeObjectSupport.cpp", "source",
           when="with_commands"),
    Output("views", "dds/view.hpp.j2", "include/{p}/ddsimpl/{N}.hpp", "header", per="struct"),
    Output("views", "dds/view.cpp.j2", "src/ddsimpl/{N}.cpp", "source", per="struct"),
    Output("views", "dds/views.hpp.j2", "include/{p}/ddsimpl/{P}DdsImpl.hpp", "header"),
    Output("entries", "dds/entries.hpp.j2", "include/{p}/ddsimpl/{P}DdsEntryPoints.hpp", "header",
           when="with_commands"),
    Output("entries", "dds/entries.cpp.j2", "src/ddsimpl/{N}EntryPoints.cpp", "source", per="struct",
           when="with_commands"),
    Output("entries", "dds/publisher.cpp.j2", "src/ddsimpl/{N}PublisherEntryPoint.cpp", "source", per="struct",
           when="with_commands"),
    Output("entries", "dds/subscriber.cpp.j2", "src/ddsimpl/{N}SubscriberEntryPoint.cpp", "source", per="struct",
           when="with_commands"),
    Output("entries", "dds/mrvsubscriber.cpp.j2", "src/ddsimpl/{N}MrvSubscriberEntryPoint.cpp", "source",
           per="struct", when="with_commands"),
]

# Two types per unit, each interface's placeholders beside a type.
BATCHING = Batching(structs=2, interfaces_with_structs=True)

TABLE_NS = "::quon::tavo::dds::types"
TIMESTAMP = "::generated::dds_::quon::tavo::types::Timestamp"
TIMESTAMP_TABLE = "::generated::dds_::quon::tavo::types::kTimestampType"
TIMESTAMP_HEADER = "tavo/dds/DdsTimestamp.hpp"

# Definition type word: (member type in the sample, table kind, default).
# The interface's 8-bit integers travel as octets (unsigned); the views
# convert the signed values.
SCALARS = {
    "boolean": ("bool", "Bool", "false"),
    "double": ("double", "Double", "0.0"),
    "float": ("float", "Float", "0.0f"),
    "string": ("std::string", "String", "{}"),
    "int8_t": ("unsigned char", "Octet", "0"),
    "uint8_t": ("unsigned char", "Octet", "0"),
    "int16_t": ("std::int16_t", "Int16", "0"),
    "int32_t": ("std::int32_t", "Int32", "0"),
    "uint32_t": ("std::uint32_t", "UInt32", "0"),
    "int64_t": ("std::int64_t", "Int64", "0"),
    "uint64_t": ("std::uint64_t", "UInt64", "0"),
}


def namespace(package):
    return "generated::dds_::" + package


def type_name(package, name):
    """The registered name, shared by type support, type object and topics."""
    return "%s::%s" % (namespace(package), name)


def source_file(package):
    """The file that type-object log entries name."""
    return "%s/src/%s_DdsTypeObjectSupport" % (package, capital(package))


def _member(m, doc):
    t = m.type
    if t.bound is not None:
        raise model.DefinitionError("member %s: sequences have no DDS form here" % m.name)
    row = dict(name=m.name, nested="nullptr", enum="nullptr", length=t.fixed_size or 0)
    if t.kind in ("scalar", "string"):
        cpp, kind, init = SCALARS[t.word]
    elif t.kind == "timestamp":
        cpp, kind, init = TIMESTAMP, "Struct", "{}"
        row["nested"] = "&" + TIMESTAMP_TABLE
    elif t.kind == "struct":
        cpp, kind, init = "::%s::%s" % (namespace(t.package), t.name), "Struct", "{}"
        row["nested"] = "&::%s::k%sType" % (namespace(t.package), t.name)
    elif t.kind == "enum":
        enum = next(e for e in doc.package(t.package).enums if e.name == t.name)
        cpp, kind = "::%s::%s" % (namespace(t.package), t.name), "Enum"
        init = "%s::%s" % (cpp, enum.enumerators[0])
        row["enum"] = "&::%s::k%sEnum" % (namespace(t.package), t.name)
    else:
        raise model.DefinitionError("member %s: no DDS form for %s" % (m.name, t.word))
    row.update(kind=kind, element_cpp=cpp)
    if t.fixed_size:
        row.update(cpp="std::array<%s, %d>" % (cpp, t.fixed_size), init="{}")
    else:
        row.update(cpp=cpp, init=init)
    return row


def _headers(struct, pkg):
    """Headers of the member types a sample class holds."""
    out = set()
    for m in struct.members:
        t = m.type
        if t.kind == "timestamp":
            out.add(TIMESTAMP_HEADER)
        elif t.kind == "struct":
            out.add("%s/dds/%s.hpp" % (t.package, t.name))
        elif t.kind == "enum":
            out.add("%s/dds/%sDdsEnums.hpp" % (t.package, capital(t.package)))
    return sorted(out)


def dds_struct(struct, doc, pkg):
    return dict(name=struct.name, type_name=type_name(pkg.name, struct.name),
                members=[_member(m, doc) for m in struct.members], headers=_headers(struct, pkg))


def placeholder_name(interface, method):
    return "%s_%s_In" % (interface.name, method.name)


def placeholders(interface, pkg):
    """One struct per command method with the single octet `dummy`: no DDS
    request/reply is offered, the types only exist."""
    dummy = dict(name="dummy", cpp="unsigned char", element_cpp="unsigned char", kind="Octet", init="0",
                 nested="nullptr", enum="nullptr", length=0)
    out = []
    for m in interface.methods:
        name = placeholder_name(interface, m)
        out.append(dict(name=name, type_name=type_name(pkg.name, name), members=[dummy], headers=[]))
    return out


def view_cpp(ref):
    """The DDS view class over a nested member's struct."""
    if ref.kind == "timestamp":
        return "::generated::ddsimpl::quon::tavo::types::Timestamp"
    return "::generated::ddsimpl::%s::%s" % (ref.package, ref.name)


def view_header(ref):
    if ref.kind == "timestamp":
        return "tavo/types/ddsimpl/Timestamp.hpp"
    return "%s/ddsimpl/%s.hpp" % (ref.package, ref.name)


def abstract_cpp(ref):
    """The abstract type of a nested member or of an array element."""
    if ref.kind == "timestamp":
        return "::quon::tavo::types::Timestamp"
    return "::%s::%s" % (ref.package, ref.name)


def sample_cpp(ref):
    """The DDS type of a member (of one element for arrays)."""
    if ref.kind == "timestamp":
        return TIMESTAMP
    if ref.kind in ("struct", "enum"):
        return "::%s::%s" % (namespace(ref.package), ref.name)
    return SCALARS[ref.word][0]


def view_kind(ref):
    """How a view reaches a member of its sample: through a plain pointer
    (value), a pointer read and written as another type (octet, enum), a
    nested view (nested) or one view per array element (array)."""
    if ref.fixed_size and ref.kind == "struct":
        return "array"
    if ref.is_array:
        raise model.DefinitionError("no DDS view of array member type %s" % ref.word)
    if ref.kind in ("struct", "timestamp"):
        return "nested"
    if ref.kind == "enum":
        return "enum"
    if ref.word == "int8_t":
        return "octet"
    return "value"


def view_headers(struct):
    return sorted({view_header(m.type) for m in struct.members if view_kind(m.type) in ("nested", "array")})


def rooted(cpp):
    """A C++ type with every namespace but std written from the global one,
    as code inside generated::ddsimpl::<package> needs it."""
    return re.sub(r"(?<![:\w])(?!std::)([A-Za-z_]\w*)::", r"::\1::", cpp)


FILTERS = {
    "rooted": rooted,
    "view_cpp": view_cpp,
    "abstract_cpp": abstract_cpp,
    "sample_cpp": sample_cpp,
    "view_kind": view_kind,
}


def context(doc, pkg, options, tables):
    ctx_structs = [s for s in pkg.structs if not options.types or s.name in options.types]
    interfaces = pkg.interfaces if not options.included and any(p is pkg for p in doc.packages) else []
    return dict(ns=namespace(pkg.name), table_ns=TABLE_NS, source_file=source_file(pkg.name),
                type_name=lambda name: type_name(pkg.name, name),
                view_headers=view_headers,
                enums=pkg.enums,
                dds_structs={s.name: dds_struct(s, doc, pkg) for s in ctx_structs},
                placeholders={i.name: placeholders(i, pkg) for i in interfaces})
