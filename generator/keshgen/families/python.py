"""The Python module of an interface: one short translation unit per data
type that instantiates the generic family of classes and adds the type's
members, and the module entry that imports the companion modules and calls
the binding functions in declaration order."""

from ..render import Batching, Output, capital

OUTPUTS = [
    Output("module", "python/module.cpp.j2", "python/Mod{P}.cpp", "source"),
    Output("types", "python/type.cpp.j2", "python/Bind{P}_{N}.cpp", "source", per="struct"),
    Output("commands", "python/commands.cpp.j2", "python/Bind{P}_{N}.cpp", "source", per="interface",
           when="interfaces"),
]

FILTERS = {}

# Where a build batches the module (kesh_python_module BATCHED), two data
# types share a unit; command interfaces, about as costly as two types, stay
# alone.
BATCHING = Batching(structs=2)


def binding_name(pkg, number):
    return "bind_%s_%04d" % (capital(pkg.name), number)


def context(doc, pkg, options, tables):
    numbers = {s.name: i + 1 for i, s in enumerate(pkg.structs)}
    # Declaration order: data types and enumerations as declared.
    steps = []
    for d in pkg.definitions:
        if d.kind == "struct":
            steps.append(("struct", d, binding_name(pkg, numbers[d.name])))
        elif d.kind == "enum":
            steps.append(("enum", d, None))
    companions = ["Mod" + capital(p.name) for inc in doc.includes for p in inc.document.packages]
    # Command interfaces follow the data types, in declaration order.
    for i in pkg.interfaces:
        numbers[i.name] = len(numbers) + 1
    return dict(numbers=numbers, steps=steps, companions=companions,
                binding=lambda s: binding_name(pkg, numbers[s.name]),
                command_result=command_result)


def command_result(interface):
    """The result every method of a command interface shares, and how its
    future-returning client hands it to Python: (C++ type, future tag,
    Python class of the future or None for the one ravivozur registers)."""
    results = {m.result_cpp for m in interface.methods}
    if len(results) != 1:
        raise ValueError("interface %s: methods return different types %s" % (interface.name, sorted(results)))
    rt = interface.methods[0].return_type
    if rt is not None and rt.kind == "struct":
        return (rt.cpp, "%s::%s" % (interface.package, interface.name),
                "Future%s%s" % (capital(rt.package), rt.name))
    return (interface.methods[0].result_cpp, interface.methods[0].result_cpp, None)
