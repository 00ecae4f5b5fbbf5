"""Renders one output family of one package of an interface definition.

    python3 -m keshgen --definition keshif/keshif.xml --search platform/icd/vuqif \\
        --package keshif --family vyn --out build/generated/keshif [--list]

With --list it renders nothing and prints "<kind> <group> <path>" for every
file it would write, so that the build learns the file names from here alone;
<group> names the sources that a build may compile together as one
translation unit ("-": alone, and for headers and schemas).
"""

import argparse
import sys

from . import model, render, tables
from .families import FAMILIES


def outputs_of(family, names):
    outputs = FAMILIES[family].OUTPUTS
    if names:
        unknown = set(names) - {o.name for o in outputs}
        if unknown:
            raise KeyError("family %s has no output %s" % (family, ", ".join(sorted(unknown))))
        outputs = [o for o in outputs if o.name in names]
    return outputs


def run(doc, package, family, out_dir, names=(), options=render.Options(), table_data=None, listing=False,
        groups=None):
    """Writes (or, when listing, only plans) the files; returns
    [(kind, path)]. `groups`, a dict, receives each source's batch."""
    module = FAMILIES[family]
    pkg = doc.package(package)
    ctx = render.base_context(doc, pkg, options)
    ctx.update(module.context(doc, pkg, options, table_data or {}))
    env = render.environment(module.FILTERS)
    env.tests["member_kind_is"] = lambda ref, kind: module.FILTERS["member_kind"](ref) == kind \
        if "member_kind" in module.FILTERS else False
    leaders = render.batch_leaders(ctx, getattr(module, "BATCHING", render.Batching()))
    done = []
    for output, path, extra, item in render.planned(outputs_of(family, names), ctx, out_dir):
        if not listing:
            render.write_if_changed(path, env.get_template(output.template).render(dict(ctx, **extra)))
        done.append((output.kind, path))
        if groups is not None:
            groups[path] = render.unit_group(output, pkg, item, leaders)
    return done


def main(argv=None):
    ap = argparse.ArgumentParser(prog="keshgen")
    ap.add_argument("--definition", required=True)
    ap.add_argument("--search", action="append", default=[])
    ap.add_argument("--package", required=True)
    ap.add_argument("--family", required=True, choices=sorted(FAMILIES))
    ap.add_argument("--out", required=True)
    ap.add_argument("--outputs", default="", help="comma-separated outputs of the family (default: all)")
    ap.add_argument("--included", action="store_true", help="render the package as an included interface")
    ap.add_argument("--types", default="", help="comma-separated structs to render (default: all)")
    ap.add_argument("--list", action="store_true", help="print what would be written, write nothing")
    args = ap.parse_args(argv)
    try:
        doc = model.load(args.definition, args.search)
        options = render.Options(args.included, tuple(t for t in args.types.split(",") if t))
        groups = {}
        done = run(doc, args.package, args.family, args.out, [n for n in args.outputs.split(",") if n], options,
                   tables.load(args.definition), args.list, groups)
    except (model.DefinitionError, KeyError) as e:
        print("keshgen: %s" % e, file=sys.stderr)
        return 1
    if args.list:
        for kind, path in done:
            print(kind, groups[path] or "-", path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
