import os

import pytest

from keshgen import model

SRC = os.environ.get("KESH_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ICD = [os.path.join(SRC, "platform", "icd", p) for p in ("vuqif", "pomif", "gelif")]


@pytest.fixture(scope="module")
def keshif():
    return model.load(os.path.join(SRC, "keshif", "keshif.xml"), ICD)


@pytest.fixture(scope="module")
def keshxolif():
    return model.load(os.path.join(SRC, "keshxolif", "keshxolif.xml"))


def test_counts_of_keshif(keshif):
    pkgs = list(keshif.all_packages())
    assert [p.name for p in pkgs] == ["vuqif", "pomif", "gelif", "keshif"]
    k = keshif.package("keshif")
    assert len(k.structs) == 20
    assert sum(len(s.members) for s in k.structs) == 111
    assert [e.name for e in k.enums] == ["GuideProbeId", "GpForwardedCommandId"]
    assert sum(len(e.enumerators) for e in k.enums) == 41
    assert [i.name for i in k.interfaces] == ["ObpCmds", "GpCmds", "CplcCmds", "RecCmds", "DcsCmds", "CsCmds",
                                              "HmpsCmds", "PacCmds"]
    assert sum(len(i.methods) for i in k.interfaces) == 33
    assert sum(len(m.arguments) for i in k.interfaces for m in i.methods) == 20
    assert sum(len(p.structs) for p in pkgs) == 28
    assert sum(len(s.members) for p in pkgs for s in p.structs + p.exceptions) == 147
    assert sum(len(i.methods) for p in pkgs for i in p.interfaces) == 54


def test_member_types_and_accessors(keshif):
    k = keshif.package("keshif")
    by_name = {s.name: s for s in k.structs}
    gp = {m.name: m for m in by_name["GpTarget"].members}
    assert gp["gp"].type.cpp == "std::vector<std::shared_ptr<keshif::GpTargetProbe>>"
    assert gp["gp"].type.fixed_size == 3
    assert gp["common"].type.cpp == "std::shared_ptr<vuqif::CommonSvParameters>"
    probe = by_name["GpTargetProbe"].members
    assert probe[3].accessor == "Is_valid_ra_dec"
    start = by_name["RecordingAxesArgs"].members[1].type
    assert start.cpp == "std::shared_ptr<quon::tavo::types::Timestamp>"
    cmd = by_name["GpForwardCommand"].members[0].type
    assert (cmd.kind, cmd.cpp, cmd.param) == ("enum", "keshif::GpForwardedCommandId", "keshif::GpForwardedCommandId")
    rec = {i.name: i for i in k.interfaces}["RecCmds"]
    assert [m.result_cpp for m in rec.methods] == ["std::shared_ptr<pomif::RecStatus>"] * 3
    stop = [m for m in {i.name: i for i in k.interfaces}["GpCmds"].methods if m.name == "StopFollowingTrajectory"][0]
    assert stop.arguments[0].type.param == "keshif::GuideProbeId"
    publishers = {s.name: s for s in keshif.package("pomif").structs}["RecProperties"].members[3].type
    assert (publishers.cpp, publishers.bound) == ("std::vector<std::string>", 32)


def test_measurement_members(keshxolif):
    x = {s.name: s for s in keshxolif.package("keshxolif").structs}
    assert list(x) == ["ObpMeasurements", "GpMeasurements", "CwmMeasurements", "CplcMeasurements",
                       "CamMeasurements", "CsMeasurements", "HmpsMeasurements", "PacMeasurements"]
    gp, hmps = x["GpMeasurements"].members, x["HmpsMeasurements"].members
    assert (len(gp), len(hmps), len(x["CsMeasurements"].members)) == (72, 30, 13)
    assert gp[0].name == "SensorArmA_Azimuth_Feedback_Pos_Actual"
    assert gp[6].name == "SensorArmA_Radial_Feedback_Pos_Actual"
    assert gp[-1].name == "OpticsBoxC_PickOffMirror_Feedback_Error_Status"
    assert hmps[15].name == "HmpsZ_Feedback_Pos_Actual"
    assert gp[0].accessor == "SensorArmA_Azimuth_Feedback_Pos_Actual"
    assert x["ObpMeasurements"].members[0].accessor == "Obp"


def test_document_text_round_trips(keshif, tmp_path):
    text = model.document_text(keshif)
    assert text.count("\n") == 695
    # The document is itself a valid definition: reading it back gives the same text.
    p = tmp_path / "whole.xml"
    p.write_text(text)
    assert model.document_text(model.load(str(p))) == text


@pytest.mark.parametrize("body, message", [
    ('<member name="a" type="quaternion" key="false"></member>', "unknown type word"),
    ('<member name="a" type="nonBasic" nonBasicTypeName="Missing" key="false"></member>', "unknown type"),
    ('<member name="a" type="string" arrayDimensions="{3}" key="false"></member>', "bad arrayDimensions"),
])
def test_bad_definitions_are_refused(tmp_path, body, message):
    p = tmp_path / "bad.xml"
    p.write_text('<?xml version="1.0" encoding="UTF-8"?>\n<types>\n<package name="bad">\n'
                 '<struct name="S" trace="false">\n%s\n</struct>\n</package>\n</types>\n' % body)
    with pytest.raises(model.DefinitionError, match=message):
        model.load(str(p))


def test_missing_include_is_refused(tmp_path):
    p = tmp_path / "inc.xml"
    p.write_text('<types>\n<include href="nowhere.xml">\n</include>\n</types>\n')
    with pytest.raises(model.DefinitionError, match="nowhere.xml"):
        model.load(str(p))
