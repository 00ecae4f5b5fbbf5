import os
import re

import pytest

from keshgen import __main__ as keshgen
from keshgen import model, render

SRC = os.environ.get("KESH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ICD = [os.path.join(SRC, "platform", "icd", p) for p in ("vuqif", "pomif", "gelif")]


def schema(tmp_path, definition, package, options=render.Options()):
    doc = model.load(definition, ICD)
    done = keshgen.run(doc, package, "vyn", str(tmp_path), names=("proto",), options=options)
    [(_, path)] = done
    with open(path) as f:
        return os.path.basename(path), f.read()


@pytest.mark.parametrize("definition,package,name,imports", [
    ("keshif/keshif.xml", "keshif", "Keshif.proto",
     ["vyn.proto", "tavoTypes.proto", "Vuqif.proto", "Pomif.proto", "Gelif.proto"]),
    # Measurements use no type of the layer's schemas, and import both anyway.
    ("keshxolif/keshxolif.xml", "keshxolif", "Keshxolif.proto", ["vyn.proto", "tavoTypes.proto"]),
])
def test_a_root_schema_imports_the_layer_schemas_first(tmp_path, definition, package, name, imports):
    file_name, text = schema(tmp_path, os.path.join(SRC, definition), package)
    assert file_name == name
    assert "package generated.vyn.%s;" % package in text
    assert re.findall(r'^import "([^"]+)";$', text, re.M) == imports
    assert "syntax" not in text


def test_an_included_schema_imports_only_what_it_names(tmp_path):
    _, text = schema(tmp_path, os.path.join(ICD[0], "vuqif.xml"), "vuqif", render.Options(True))
    assert re.findall(r'^import "([^"]+)";$', text, re.M) == []
    assert 'syntax = "proto2";' in text
