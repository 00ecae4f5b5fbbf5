import os

import pytest

from keshgen import __main__ as keshgen
from keshgen import model

SRC = os.environ.get("KESH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


def test_opcua_fields_follow_the_definition(tmp_path):
    doc = model.load(os.path.join(SRC, "keshxolif", "keshxolif.xml"), [])
    keshgen.run(doc, "keshxolif", "opcua", str(tmp_path))
    with open(os.path.join(str(tmp_path), "src", "opcua", "GpMeasurements.cpp")) as f:
        text = f.read()
    gp = doc.package("keshxolif").structs[1]
    assert gp.name == "GpMeasurements" and len(gp.members) == 72
    # Node i is member i, in declaration order.
    labels = [line.strip()[1:-2] for line in text.splitlines() if line.strip().startswith('"::keshxolif::')]
    assert labels == ["::keshxolif::GpMeasurements." + m.name for m in gp.members]


def test_a_member_without_a_node_form_is_refused(tmp_path):
    xml = tmp_path / "bad.xml"
    xml.write_text('<?xml version="1.0"?><types><package name="bad"><struct name="S" trace="false">'
                   '<member name="ok" type="double" key="false"></member>'
                   '<member name="list" type="double" arrayDimensions="(4)" key="false"></member>'
                   '</struct></package></types>')
    doc = model.load(str(xml), [])
    with pytest.raises(model.DefinitionError, match="list"):
        keshgen.run(doc, "bad", "opcua", str(tmp_path / "out"), listing=True)
