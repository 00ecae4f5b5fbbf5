"""What every output family shares: the description of an output, the
Jinja2 environment, the context every template sees, and the writing of
files."""

import os
from dataclasses import dataclass

import jinja2

from . import model

HERE = os.path.dirname(os.path.abspath(__file__))


@dataclass
class Output:
    name: str               # selectable name, e.g. "types"
    template: str           # path under templates/
    path: str               # relative to --out; {p} package, {P} capitalised, {N} the item's name
    kind: str               # header | source | proto
    per: str = "package"    # package | struct | interface: one file per item
    when: str = ""          # a context key that must be non-empty, e.g. "interfaces"
    alone: bool = False     # a source that stays its own translation unit where a build batches by item


@dataclass
class Batching:
    """How a family's per-item sources share translation units where a build
    batches them (kesh_unity_by_group): `structs` structs per batch, in
    definition order; with `interfaces_with_structs` the n-th interface's
    grouped sources join the batch of the n-th struct. A batch's fixed cost
    (the shared headers, and the inline code they make every unit emit) is
    paid once for all its items."""
    structs: int = 1
    interfaces_with_structs: bool = False


@dataclass
class Options:
    """How the package is rendered: as an included interface (types only, no
    commands), and for which of its structs (empty: all)."""
    included: bool = False
    types: tuple = ()


def capital(name):
    return name[:1].upper() + name[1:]


def environment(filters):
    env = jinja2.Environment(loader=jinja2.FileSystemLoader(os.path.join(HERE, "templates")),
                             keep_trailing_newline=True, trim_blocks=True, lstrip_blocks=True,
                             undefined=jinja2.StrictUndefined)
    env.filters["capital"] = capital
    env.filters.update(filters)
    return env


def referenced_packages(pkg):
    """Packages whose types the package's structs and interfaces name."""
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


def with_commands(doc, pkg, options):
    """An included interface carries its data types only: this system
    implements none of its commands."""
    return not options.included and any(p is pkg for p in doc.packages)


def base_context(doc, pkg, options):
    structs = [s for s in pkg.structs if not options.types or s.name in options.types]
    return dict(doc=doc, pkg=pkg, P=capital(pkg.name), capital=capital,
                others=sorted(referenced_packages(pkg) - {pkg.name}),
                uses_timestamp=uses_timestamp(pkg),
                with_commands=with_commands(doc, pkg, options),
                structs=structs, interfaces=pkg.interfaces if with_commands(doc, pkg, options) else [])


def items(output, ctx):
    """(file-name item, extra context) pairs: one for a package output, one
    per struct or interface otherwise. A per-item template sees its item as
    `s` or `i` and the lists narrowed to it."""
    if output.per == "package":
        return [(None, {})]
    if output.per == "struct":
        return [(s.name, dict(s=s, structs=[s])) for s in ctx["structs"]]
    if output.per == "interface":
        return [(i.name, dict(i=i, interfaces=[i])) for i in ctx["interfaces"]]
    raise ValueError("unknown output grouping %s" % output.per)


def planned(outputs, ctx, out_dir):
    """(output, path, extra context, item) for every file the outputs make;
    the item is the struct or interface a file is made for, None for a file
    of the package."""
    pkg = ctx["pkg"]
    for output in outputs:
        if output.when and not ctx[output.when]:
            continue
        for name, extra in items(output, ctx):
            rel = output.path.format(p=pkg.name, P=capital(pkg.name), N=name or "")
            yield output, os.path.join(out_dir, rel), extra, name


def batch_leaders(ctx, batching):
    """For every struct and interface, the item whose batch it joins (the
    first struct of the batch, or itself)."""
    structs = ctx["structs"]
    leaders = {}
    for first in range(0, len(structs), batching.structs):
        for s in structs[first:first + batching.structs]:
            leaders[s.name] = structs[first].name
    if batching.interfaces_with_structs:
        for i, s in zip(ctx["interfaces"], structs):
            leaders[i.name] = leaders[s.name]
    return leaders


def unit_group(output, pkg, item, leaders):
    """The batch a source may be compiled in: the sources of one struct or
    interface (or of the package itself), with those of the items `leaders`
    puts beside it, share the headers and much of the template code they
    instantiate, so a build may compile them as one translation unit. None
    for a source that stays alone."""
    if output.kind != "source" or output.alone:
        return None
    if not item:
        return pkg.name
    return "%s_%s" % (pkg.name, leaders.get(item, item))


def write_if_changed(path, text):
    """Leaves an unchanged file alone, so that an edit of one template does
    not rebuild everything."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


__all__ = ["Output", "Batching", "Options", "capital", "environment", "base_context", "planned", "write_if_changed",
           "model"]
