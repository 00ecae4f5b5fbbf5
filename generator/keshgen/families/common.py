"""The interface-definition library: abstract types, command interfaces,
type traits and the embedded definition document."""

from .. import model
from ..render import Output

OUTPUTS = [
    Output("types", "common/types.hpp.j2", "include/{p}/{P}Types.hpp", "header"),
    Output("types", "common/types.cpp.j2", "src/{P}Types.cpp", "source"),
    Output("cmds", "common/cmds.hpp.j2", "include/{p}/{P}Cmds.hpp", "header"),
    Output("traits", "common/traits.hpp.j2", "include/{p}/{P}Traits.hpp", "header"),
    Output("traits", "common/traits.cpp.j2", "src/{P}Traits.cpp", "source"),
    Output("description", "common/description.cpp.j2", "src/{P}Description.cpp", "source"),
]

FILTERS = {}


def traits(pkg):
    """Registry entries in library order: data types, then per interface its
    four flavours. The flag is false only for asynchronous service interfaces."""
    entries = [(s.name, "true") for s in pkg.structs]
    for i in pkg.interfaces:
        entries += [(i.name, "true"), (i.name + "Sync", "true"), (i.name + "Async", "true"), ("Async" + i.name, "false")]
    return entries


def context(doc, pkg, options, tables):
    return dict(traits=traits(pkg), document=model.document_text(doc))
