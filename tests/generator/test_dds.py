import os
import re

from keshgen import __main__ as keshgen
from keshgen import model, render

SRC = os.environ.get("KESH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ICD = [os.path.join(SRC, "platform", "icd", p) for p in ("vuqif", "pomif", "gelif")]


def test_dds_outputs_of_keshif(tmp_path):
    doc = model.load(os.path.join(SRC, "keshif", "keshif.xml"), ICD)
    done = keshgen.run(doc, "keshif", "dds", str(tmp_path), listing=True)
    names = sorted(os.path.relpath(p, str(tmp_path)) for _, p in done)
    assert len([n for n in names if re.match(r"src/dds/\w+\.cpp$", n)]) == 20 + 8 + 2
    assert "include/keshif/dds/Keshif_DdsTypeObjectSupport.hpp" in names
    assert "include/keshif/dds/GpCmdsPlaceholders.hpp" in names
    # One entity view and one unit of entry points per data type.
    assert len([n for n in names if re.match(r"src/ddsimpl/\w+EntryPoints\.cpp$", n)]) == 20
    assert len([n for n in names if re.match(r"include/keshif/ddsimpl/\w+\.hpp$", n)]) == 20 + 2
    assert len([n for n in names if re.match(r"src/ddsimpl/\w+PublisherEntryPoint\.cpp$", n)]) == 20
    assert len([n for n in names if re.match(r"src/ddsimpl/\w+SubscriberEntryPoint\.cpp$", n)]) == 20 + 20

    keshgen.run(doc, "keshif", "dds", str(tmp_path))
    placeholders = []
    for name in names:
        if name.endswith("Placeholders.hpp"):
            with open(os.path.join(str(tmp_path), name)) as f:
                # Every sample class carries the decode mark.
                placeholders += re.findall(r"^class (\w+_In) : public ::quon::tavo::dds::types::DecodeMark \{",
                                           f.read(), re.M)
    assert len(placeholders) == 33
    assert "GpCmds_MoveGpToNamedPos_In" in placeholders and "PacCmds_SetPower_In" in placeholders


def test_included_types_need_only_the_platform(tmp_path):
    """The DDS flavour of an included interface is platform code: it includes
    nothing of the system's own headers."""
    doc = model.load(os.path.join(ICD[0], "vuqif.xml"), ICD)
    done = keshgen.run(doc, "vuqif", "dds", str(tmp_path), names=("types",),
                       options=render.Options(True, ("CommonSvParameters",)))
    assert sorted(os.path.relpath(p, str(tmp_path)) for _, p in done) == [
        "include/vuqif/dds/CommonSvParameters.hpp", "src/dds/CommonSvParameters.cpp"]
    for _, path in done:
        with open(path) as f:
            for include in re.findall(r"^#include <([^>]+)>", f.read(), re.M):
                assert include.startswith(("tavo/dds/", "vuqif/dds/")) or "/" not in include, include


def test_dds_outputs_of_keshxolif(tmp_path):
    """Eight measurement samples and the registration of all of them; no
    enumerations and no request placeholders. The 8-bit members are octets."""
    doc = model.load(os.path.join(SRC, "keshxolif", "keshxolif.xml"), ICD)
    done = keshgen.run(doc, "keshxolif", "dds", str(tmp_path))
    names = sorted(os.path.relpath(p, str(tmp_path)) for _, p in done)
    samples = [n for n in names if re.match(r"src/dds/\w+Measurements\.cpp$", n)]
    assert len(samples) == 8
    assert not [n for n in names if "Placeholders" in n or "Enums" in n]
    assert "include/keshxolif/dds/Keshxolif_DdsTypeObjectSupport.hpp" in names
    with open(os.path.join(str(tmp_path), "src", "dds", "HmpsMeasurements.cpp")) as f:
        kinds = re.findall(r'\{"HmpsY_\w+", ::quon::tavo::dds::types::MemberKind::(\w+)', f.read())
    assert kinds == ["Double"] * 5 + ["UInt64", "Octet", "Bool", "Int16", "Bool", "Octet", "UInt32"] + ["Bool"] * 3


def test_views_of_included_types_come_without_entry_points(tmp_path):
    doc = model.load(os.path.join(ICD[0], "vuqif.xml"), ICD)
    done = keshgen.run(doc, "vuqif", "dds", str(tmp_path), names=("views",),
                       options=render.Options(True, ("CommonSvParameters",)))
    assert sorted(os.path.relpath(p, str(tmp_path)) for _, p in done) == [
        "include/vuqif/ddsimpl/CommonSvParameters.hpp", "include/vuqif/ddsimpl/VuqifDdsImpl.hpp",
        "src/ddsimpl/CommonSvParameters.cpp"]


def test_idl_declares_every_type_after_the_types_it_names(tmp_path):
    """Another vendor's declaration of keshif: final structs under the same
    module path and names, each after the enumerations and structs (of other
    packages and the layer's Timestamp too) that its members name."""
    doc = model.load(os.path.join(SRC, "keshif", "keshif.xml"), ICD)
    done = keshgen.run(doc, "keshif", "idl", str(tmp_path))
    assert [os.path.relpath(p, str(tmp_path)) for _, p in done] == ["idl/Keshif.idl"]
    with open(done[0][1]) as f:
        text = f.read()
    declared = re.findall(r"^  (?:@final\n  struct|enum) (\w+) \{", text, re.M)
    assert declared[:2] == ["Timestamp", "CommonSvParameters"]
    assert len(declared) == 2 + 2 + 20 and declared.count("GuideProbeId") == 1
    assert text.count("@final") == 22
    for name, body in re.findall(r"struct (\w+) \{\n(.*?)\n  \};", text, re.S):
        for used in re.findall(r"generated::dds_::\w+(?:::\w+)*::(\w+) ", body):
            assert declared.index(used) < declared.index(name), (used, name)
    assert "    generated::dds_::keshif::GpTargetProbe gp[3];" in text

    # The measurement interface's integers, with the octets of its 8-bit ones.
    doc = model.load(os.path.join(SRC, "keshxolif", "keshxolif.xml"), ICD)
    with open(keshgen.run(doc, "keshxolif", "idl", str(tmp_path))[0][1]) as f:
        members = re.findall(r"^    ([a-z ]+) HmpsY_\w+;", f.read(), re.M)
    assert members == ["double"] * 5 + ["unsigned long long", "octet", "boolean", "short", "boolean", "octet",
                                        "unsigned long"] + ["boolean"] * 3
