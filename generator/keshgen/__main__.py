"""Renders the outputs of one package of an interface definition.

    python3 -m keshgen --definition keshif/keshif.xml --search platform/icd/vuqif \
        --package keshif --out build/gen --outputs types,cmds,traits,description
"""

import argparse
import json
import os
import sys

import jinja2

from . import model, vyn

HERE = os.path.dirname(os.path.abspath(__file__))

# output kind -> (template, path relative to --out); {p} is the package, {P} its capitalised name
OUTPUTS = {
    "types": [("types.hpp.j2", "include/{p}/{P}Types.hpp"), ("types.cpp.j2", "src/{P}Types.cpp")],
    "cmds": [("cmds.hpp.j2", "include/{p}/{P}Cmds.hpp")],
    "traits": [("traits.hpp.j2", "include/{p}/{P}Traits.hpp"), ("traits.cpp.j2", "src/{P}Traits.cpp")],
    "description": [("description.cpp.j2", "src/{P}Description.cpp")],
    "proto": [("proto.j2", "proto/{P}.proto")],
    "vynpubsub": [("vynpubsub.hpp.j2", "include/{p}/vyn/{P}VynPubSub.hpp"), ("vynpubsub.cpp.j2", "src/{P}VynPubSub.cpp")],
    "vynsub": [("vynsub.hpp.j2", "include/{p}/vyn/{P}VynSubscribers.hpp"), ("vynsub.cpp.j2", "src/{P}VynSubscribers.cpp")],
    "vynserver": [("vynserver.hpp.j2", "include/{p}/vyn/{P}VynServices.hpp"), ("vynserver.cpp.j2", "src/{P}VynServices.cpp")],
    "vyntest": [("vyntest.hpp.j2", "include/{p}/vyn/{P}VynTestSupport.hpp")],
    "vynclient": [("vynclient.hpp.j2", "include/{p}/vyn/{P}VynClients.hpp"), ("vynclient.cpp.j2", "src/{P}VynClients.cpp")],
    "vynimpl": [("vynimpl.hpp.j2", "include/{p}/vyn/{P}VynImpl.hpp"), ("vynimpl.cpp.j2", "src/{P}VynImpl.cpp")],
}


def capital(name):
    return name[:1].upper() + name[1:]


def other_packages(pkg):
    """Packages whose types the package's structs and interfaces name."""
    return sorted(vyn.referenced_packages(pkg) - {pkg.name})


def traits(pkg):
    """Registry entries in library order: data types, then per interface its
    four flavours. The flag is false only for asynchronous service interfaces."""
    entries = [(s.name, "true") for s in pkg.structs]
    for i in pkg.interfaces:
        entries += [(i.name, "true"), (i.name + "Sync", "true"), (i.name + "Async", "true"), ("Async" + i.name, "false")]
    return entries


def proto_imports(doc, pkg, included):
    """The root interface imports the transport's and the layer's schemas and
    every included interface's, used or not; an included one only what it names."""
    if included:
        return vyn.imports(doc, pkg)
    out = []
    if pkg.interfaces:
        out.append("vyn.proto")
    if vyn.uses_timestamp(pkg):
        out.append("tavoTypes.proto")
    out += [vyn.proto_file(p.name) for p in doc.all_packages() if p.name != pkg.name]
    return out


def load_tables(definition):
    """Wire facts the definition does not carry, kept beside it."""
    path = os.path.splitext(definition)[0] + ".tables.json"
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def render(doc, package, out_dir, kinds, as_included=False, types=None, tables=None):
    pkg = doc.package(package)
    tables = tables or {}
    # An included interface's schema carries its data types only: this system
    # implements none of its commands.
    included = as_included or all(p is not pkg for p in doc.packages)
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                             keep_trailing_newline=True, trim_blocks=True, lstrip_blocks=True,
                             undefined=jinja2.StrictUndefined)
    env.filters["capital"] = capital
    env.filters.update(vyn.FILTERS)
    env.tests["member_kind_is"] = lambda ref, kind: vyn.member_kind(ref) == kind
    ctx = dict(doc=doc, pkg=pkg, P=capital(pkg.name), others=other_packages(pkg),
               uses_timestamp=vyn.uses_timestamp(pkg), traits=traits(pkg), document=model.document_text(doc), capital=capital,
               proto_imports=proto_imports(doc, pkg, included), with_commands=not included,
               vyn_others=other_packages(pkg),
               message_cpp=vyn.message_cpp,
               type_hash=tables.get("typeHashes", {}),
               impl_structs=[st for st in pkg.structs if not types or st.name in types])
    written = []
    for kind in kinds:
        for template, rel in OUTPUTS[kind]:
            path = os.path.join(out_dir, rel.format(p=pkg.name, P=capital(pkg.name)))
            text = env.get_template(template).render(**ctx)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            # Leave unchanged files alone so that an edit of one template
            # does not rebuild everything.
            if not os.path.exists(path) or open(path).read() != text:
                with open(path, "w") as f:
                    f.write(text)
            written.append(path)
    return written


def main(argv=None):
    ap = argparse.ArgumentParser(prog="keshgen")
    ap.add_argument("--definition", required=True)
    ap.add_argument("--search", action="append", default=[])
    ap.add_argument("--package", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--outputs", required=True)
    ap.add_argument("--included", action="store_true", help="render the package as an included interface")
    ap.add_argument("--types", default="", help="comma-separated structs that get vyn entity classes (default: all)")
    args = ap.parse_args(argv)
    try:
        doc = model.load(args.definition, args.search)
        render(doc, args.package, args.out, [k for k in args.outputs.split(",") if k], args.included,
               [t for t in args.types.split(",") if t], load_tables(args.definition))
    except (model.DefinitionError, KeyError) as e:
        print("keshgen: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
