"""The OPC UA binding of a measurement interface: per struct an entity class
whose fields are OPC UA data values, one node per member in declaration
order, with its data-entity and publisher entry points. Everything that does
not depend on the type (the field holders, the pub/sub base, the publisher)
is a C++ template in tavo/; the templates here only list fields."""

from .. import model
from ..render import Batching, Output

OUTPUTS = [
    Output("entities", "opcua/entity.hpp.j2", "include/{p}/opcua/{N}.hpp", "header", per="struct"),
    Output("entities", "opcua/entity.cpp.j2", "src/opcua/{N}.cpp", "source", per="struct"),
    Output("entities", "opcua/entities.hpp.j2", "include/{p}/opcua/{P}OpcUa.hpp", "header"),
    Output("pubsub", "opcua/pubsub.hpp.j2", "include/{p}/opcua/{P}OpcUaPubSub.hpp", "header"),
    Output("pubsub", "opcua/pubsub.cpp.j2", "src/opcua/{N}PubSub.cpp", "source", per="struct"),
]

# Two types per unit: most of a unit's time is the headers both parse.
BATCHING = Batching(structs=2)

# Definition type word: (value type of the accessors, field holder). Only
# OPC UA built-in scalar types have a node form here.
FIELDS = {
    "boolean": ("bool", "quon::tavo::icd::opcua::Scalar<bool>"),
    "double": ("double", "quon::tavo::icd::opcua::Scalar<double>"),
    "float": ("float", "quon::tavo::icd::opcua::Scalar<float>"),
    "int8_t": ("int8_t", "quon::tavo::icd::opcua::Scalar<int8_t>"),
    "uint8_t": ("uint8_t", "quon::tavo::icd::opcua::Scalar<uint8_t>"),
    "int16_t": ("int16_t", "quon::tavo::icd::opcua::Scalar<int16_t>"),
    "int32_t": ("int32_t", "quon::tavo::icd::opcua::Scalar<int32_t>"),
    "uint32_t": ("uint32_t", "quon::tavo::icd::opcua::Scalar<uint32_t>"),
    "int64_t": ("int64_t", "quon::tavo::icd::opcua::Scalar<int64_t>"),
    "uint64_t": ("uint64_t", "quon::tavo::icd::opcua::Scalar<uint64_t>"),
    "string": ("std::string", "quon::tavo::icd::opcua::StringField"),
}


def holder(member):
    """The field holder of a member; a member without a node form is refused."""
    t = member.type
    if t.is_array or t.kind not in ("scalar", "string") or t.word not in FIELDS:
        raise model.DefinitionError("member %s: type %s has no OPC UA node form" % (member.name, t.word))
    return FIELDS[t.word][1]


def entity_cpp(struct):
    return "::generated::opcua::%s::%s" % (struct.package, struct.name)


FILTERS = {
    "holder": holder,
    "entity_cpp": entity_cpp,
}


def context(doc, pkg, options, tables):
    for s in pkg.structs:
        for m in s.members:
            holder(m)
    return {}
