"""Which generated sources a build compiles together (the batch the
generator's listing names for each source)."""
import collections
import os
import re

import pytest

from keshgen import __main__ as keshgen
from keshgen import model, render

SRC = os.environ.get("KESH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ICD = [os.path.join(SRC, "platform", "icd", p) for p in ("vuqif", "pomif", "gelif")]
KESHIF = os.path.join(SRC, "keshif", "keshif.xml")
KESHXOLIF = os.path.join(SRC, "keshxolif", "keshxolif.xml")


def batches(tmp_path, definition, package, family):
    """batch -> names of the items (struct or interface) whose sources it holds;
    the sources that stay alone under None."""
    doc = model.load(definition, ICD)
    pkg = doc.package(package)
    names = {s.name for s in pkg.structs} | {i.name for i in pkg.interfaces}
    groups = {}
    done = keshgen.run(doc, package, family, str(tmp_path), listing=True, groups=groups)
    held = collections.defaultdict(set)
    for kind, path in done:
        if kind != "source":
            continue
        stem = os.path.splitext(os.path.basename(path))[0]
        item = next((n for n in sorted(names, key=len, reverse=True) if re.search(r"(^|_)%s($|[A-Z])" % n, stem)),
                    None)
        held[groups[path]].add(item)
    return pkg, held


@pytest.mark.parametrize("definition,package,family", [
    (KESHIF, "keshif", "vyn"), (KESHIF, "keshif", "dds"), (KESHXOLIF, "keshxolif", "vyn"),
    (KESHXOLIF, "keshxolif", "dds"), (KESHXOLIF, "keshxolif", "opcua"), (KESHIF, "keshif", "python"),
    (KESHXOLIF, "keshxolif", "python"),
])
def test_types_are_batched_two_by_two_in_definition_order(tmp_path, definition, package, family):
    pkg, held = batches(tmp_path, definition, package, family)
    structs = [s.name for s in pkg.structs]
    pairs = [set(structs[n:n + 2]) for n in range(0, len(structs), 2)]
    batched = [names & set(structs) for batch, names in held.items() if batch and names & set(structs)]
    assert sorted(map(sorted, batched)) == sorted(map(sorted, pairs))
    # Every batch is named after its first type; a client or a service stays alone.
    for batch, names in held.items():
        if batch and names & set(structs):
            assert batch == "%s_%s" % (package, min(names & set(structs), key=structs.index))
    assert all(name in [i.name for i in pkg.interfaces] for name in held.get(None, ()))


def test_batch_leaders_leave_a_last_odd_type_alone_and_an_extra_interface_its_own():
    doc = model.load(KESHIF, ICD)
    pkg = doc.package("keshif")
    ctx = render.base_context(doc, pkg, render.Options())
    ctx = dict(ctx, structs=ctx["structs"][:3])
    leaders = render.batch_leaders(ctx, render.Batching(structs=2, interfaces_with_structs=True))
    first, second, third = (s.name for s in ctx["structs"])
    assert leaders[first] == leaders[second] == first and leaders[third] == third
    # Three types, eight interfaces: five interfaces keep their own batch.
    assert sum(1 for i in pkg.interfaces if i.name not in leaders) == 5
