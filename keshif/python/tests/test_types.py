"""ModKeshif's entry and the data-type classes, checked against the
interface definition itself."""
import datetime
import os
import sys
import xml.etree.ElementTree as ET

import pytest

import ravivozur
import ModVuqif
import ModKeshif
from conftest import DEFINITION
from kesh_testing import rendered_doc

K = ModKeshif.Keshif
ROOT = ET.parse(DEFINITION).getroot()
PACKAGE = ROOT.find("package")
STRUCTS = [s for s in PACKAGE if s.tag == "struct"]
SUFFIXES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
            "Subscriber", "MrvSubscriber"]
TAIL = ["clone", "cloneKey", "keyEquals", "hasKey", "_internalReadDa", "_internalWriteDa", "staticGetSubscriber",
        "staticGetPublisher", "staticGetMrvSubscriber", "staticGetDataEventFilter", "staticCreateDataEntity",
        "staticCreateDataEntityDa", "staticMakeVector", "staticSubscribe", "staticSubscribeAsync",
        "staticSubscribeAsyncNotifier"]


def accessor(name):
    return name[:1].upper() + name[1:]


def members(struct):
    return [(m.get("name"), m.get("type"), m.get("nonBasicTypeName"), m.get("arrayDimensions"))
            for m in struct.findall("member")]


def own_attributes(cls):
    return [n for n in cls.__dict__ if not n.startswith("__") and n not in ("_pybind11_conduit_v1_",)]


def test_entry_builds_the_submodule_with_160_classes_in_declaration_order():
    assert K.__doc__ == "Submodule"
    assert sys.modules["ModKeshif.Keshif"] is K
    classes = [n for n, v in vars(K).items() if isinstance(v, type) and hasattr(v, "__module__")
               and not issubclass(v, int) and n not in ("GuideProbeId", "GpForwardedCommandId")]
    expected = [s.get("name") + suffix for s in STRUCTS for suffix in SUFFIXES]
    assert classes == expected
    assert len(classes) == 160


def test_enumerations_equal_their_values_and_are_exported():
    enums = {e.get("name"): [n.get("name") for n in e.findall("enumerator")] for e in PACKAGE if e.tag == "enum"}
    for name, names in enums.items():
        cls = getattr(K, name)
        assert list(cls.__members__) == names
        for value, n in enumerate(names):
            assert getattr(K, n) is getattr(cls, n)
            assert getattr(cls, n) == value and int(getattr(cls, n)) == value
    assert K.GuideProbeId.A == 0 and 0 == K.GuideProbeId.A
    assert K.GuideProbeId.A != None  # noqa: E711
    assert K.GuideProbeId(2) == K.C and K.B.value == 1
    assert K.GpForwardedCommandId.OpticsBoxC_DisablePupilYDrive.value == 37
    assert len({K.A, K.GuideProbeId(0), 0}) == 1
    with pytest.raises(TypeError):
        K.A < K.B
    with pytest.raises(TypeError):
        K.GuideProbeId(-1)


@pytest.mark.parametrize("struct", STRUCTS, ids=[s.get("name") for s in STRUCTS])
def test_data_type_class_matches_the_definition(struct):
    name = struct.get("name")
    cls = getattr(K, name)
    expected = []
    for m, word, named, dims in members(struct):
        expected += ["get" + accessor(m), "set" + accessor(m)]
        if dims and dims.startswith("["):
            expected.append("get%sShape" % accessor(m))
    assert own_attributes(cls) == expected + TAIL
    for m, *_ in members(struct):
        assert getattr(cls, "get" + accessor(m)).__doc__.endswith("Return %s\n" % m)
        assert getattr(cls, "set" + accessor(m)).__doc__.endswith("Set %s\n" % m)
    with pytest.raises(TypeError, match="ModKeshif.Keshif.%s: No constructor defined!" % name):
        cls()
    publisher, instance_publisher = getattr(K, name + "Publisher"), getattr(K, name + "InstancePublisher")
    assert issubclass(publisher, instance_publisher)
    assert "Create new %s instance" % name in instance_publisher.createDataEntity.__doc__
    assert "Instance Publisher for %s" % name in publisher.createInstancePublisher.__doc__
    assert own_attributes(getattr(K, name + "Subscriber")) == [
        "close", "createDataEntity", "read", "readInstance", "readInstanceValue", "loanedRead",
        "loanedReadInstance", "readDataEvents", "poll"]
    assert own_attributes(getattr(K, name + "DataEvent")) == [
        "hasValidData", "getInstanceState", "getInstanceEvent", "getData", "getSourceTimestamp", "data", "event",
        "state", "sourceTimestamp"]
    assert own_attributes(getattr(K, name + "DataEventFilter")) == [
        "setInstance", "setInstanceState", "setInstanceEvents", "getInstance", "getInstanceState",
        "getInstanceEvents", "instance", "state", "events"]
    assert own_attributes(getattr(K, name + "LoanedDataEntity")) == ["getData", "close"]
    assert own_attributes(getattr(K, name + "MrvSubscriber")) == ["close", "readMostRecent"]
    # Made before the classes of their results: those show their native names.
    for static, role, doc in (("staticGetSubscriber", "Subscriber", "the Subscriber"),
                              ("staticGetPublisher", "Publisher", "the Publisher"),
                              ("staticGetMrvSubscriber", "MrvSubscriber", "the MrvSubscriber")):
        assert getattr(cls, static).__doc__ == rendered_doc(
            static, "({%}, {%}, {%}, {Dict[str, str]}) -> %",
            ["ravivozur.KorrFactory", "ravivozur.Uri", "ravivozur.PsQoSList",
             "quon::tavo::ps::%s<keshif::%s>" % (role, name)],
            "Factory method, returning new instance of " + doc, method=False)


def value_for(entity, m, word, named, dims):
    """A value of the member's kind that differs from a new entity's."""
    if dims:
        element = getattr(entity, "get" + accessor(m))()
        return element
    if word == "boolean":
        return True
    if word == "double":
        return 2.5
    if word == "int8_t":
        return -7
    if word == "string":
        return "wert ä"
    if word == "nonBasic" and named == "GpForwardedCommandId":
        return K.GpForwardedCommandId.OpticsBoxA_EnableFocusingDrive
    return None


@pytest.mark.parametrize("struct", STRUCTS, ids=[s.get("name") for s in STRUCTS])
def test_scalar_members_round_trip_through_a_vyn_entity(struct, tavo):
    cls = getattr(K, struct.get("name"))
    entity = cls.staticCreateDataEntity(tavo)
    assert isinstance(entity, cls)
    for m, word, named, dims in members(struct):
        value = value_for(entity, m, word, named, dims)
        if value is None or dims:
            continue
        getattr(entity, "set" + accessor(m))(value)
        assert getattr(entity, "get" + accessor(m))() == value
    clone = entity.clone()
    assert clone is not entity and type(clone) is cls
    assert not entity.hasKey() and not entity.keyEquals(entity)
    assert cls.staticMakeVector() == [] and cls.staticMakeVector() is not cls.staticMakeVector()


def test_eight_bit_members_refuse_what_does_not_fit(tavo):
    args = K.GpHierarchyArgs.staticCreateDataEntity(tavo)
    for v in (127, -128, True):
        args.setA(v)
        assert args.getA() == int(v)
    for bad in (128, -129, 1.0, "1", None):
        with pytest.raises(TypeError):
            args.setA(bad)
    assert args.getA() == 1


def test_strings_take_bytes_and_report_undecodable_ones(tavo):
    sv = K.ObpSv.staticCreateDataEntity(tavo)
    sv.setValue(b"abc")
    assert sv.getValue() == "abc"
    sv.setValue(bytearray(b"xy"))
    assert sv.getValue() == "xy"
    sv.setValue(b"\xff\xfe")
    with pytest.raises(UnicodeDecodeError):
        sv.getValue()


def test_enumeration_members_refuse_plain_integers_and_none(tavo):
    cmd = K.GpForwardCommand.staticCreateDataEntity(tavo)
    cmd.setCommand_id(K.SensorArmB_EnableRadialDrive)
    assert cmd.getCommand_id() == K.SensorArmB_EnableRadialDrive
    for bad in (8, None):
        with pytest.raises(TypeError):
            cmd.setCommand_id(bad)


def test_nested_views_change_the_entity_and_outlive_it(tavo):
    sv = K.ObpSv.staticCreateDataEntity(tavo)
    common = sv.getCommon()
    assert isinstance(common, ModVuqif.CommonSvParameters)
    assert sv.getCommon() is common
    common.setDisplay_value("shown")
    assert sv.getCommon().getDisplay_value() == "shown"
    del sv
    # The view keeps its entity: no read of freed storage.
    assert common.getDisplay_value() == "shown"
    target = K.GpTarget.staticCreateDataEntity(tavo)
    tel = target.getTel()
    other = K.GpTarget.staticCreateDataEntity(tavo)
    other.setTel(tel)
    with pytest.raises(TypeError):
        other.setTel(None)
    with pytest.raises(TypeError):
        other.setCommon(None)
    assert K.GpTarget.getGpShape() == (3,)
    assert not hasattr(K.ObpSv, "getGpShape")
    with pytest.raises(TypeError):
        target.setGp("abc")
    with pytest.raises(TypeError):
        target.setGp([None])
    probe = K.GpTargetProbe.staticCreateDataEntity(tavo)
    target.setGp((probe, probe, probe))
    assert len(target.getGp()) == 3


def test_timestamp_member(tavo):
    args = K.RecordingAxesArgs.staticCreateDataEntity(tavo)
    stamp = args.getStart_time()
    assert isinstance(stamp, ravivozur.Timestamp)
    stamp.setTimestamp(12.5)
    assert args.getStart_time().getTimestamp() == 12.5
    with pytest.raises(TypeError):
        args.setStart_time(None)


def test_filters_are_values(tavo):
    f = K.ObpSv.staticGetDataEventFilter()
    assert f.getInstance() is None and f.state == ravivozur.InstanceState.ANY and f.events == set()
    g = f.setInstanceState(ravivozur.InstanceState.ALIVE)
    assert g is not f and g.state == f.state == ravivozur.InstanceState.ALIVE
    h = g.setInstanceEvents(frozenset({ravivozur.InstanceEvent.UPDATED, ravivozur.InstanceEvent.CREATED}))
    assert h.events == {ravivozur.InstanceEvent.UPDATED, ravivozur.InstanceEvent.CREATED}
    assert f.events == set()
    with pytest.raises(TypeError):
        f.setInstanceEvents([ravivozur.InstanceEvent.CREATED])
    with pytest.raises(TypeError):
        f.setInstanceState(None)
    with pytest.raises(TypeError):
        f.setInstance(K.GpTarget.staticCreateDataEntity(tavo))
    sample = K.ObpSv.staticCreateDataEntity(tavo)
    f.instance = sample
    assert f.getInstance() is sample
    f.instance = None
    assert f.instance is None
    f.events.add(ravivozur.InstanceEvent.REMOVED)
    assert f.events == set()
    with pytest.raises(TypeError):
        K.ObpSvDataEventFilter()


def test_data_access_gets_the_entity_itself(tavo):
    da = ravivozur.LocalDataAccess(tavo)
    sv = K.ObpSv.staticCreateDataEntityDa(da)
    assert isinstance(sv, K.ObpSv)
    sv._internalWriteDa(da)
    written = da.lastEntityAddress()
    info = ravivozur.SampleInfo()
    sv._internalReadDa(da, info)
    assert da.lastEntityAddress() == written and da.writes() == 1
    assert info.valid and info.sequence == 1
    with pytest.raises(AttributeError):
        K.ObpSv.staticCreateDataEntityDa(None)

    class Nothing:
        def ref(self):
            return None

    class Text:
        def ref(self):
            return "x"

    with pytest.raises(TypeError):
        K.ObpSv.staticCreateDataEntityDa(Nothing())
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type <class 'str'> to C\\+\\+ type "
                                           "'quon::tavo::rr::da::DataAccessSync'"):
        K.ObpSv.staticCreateDataEntityDa(Text())
    with pytest.raises(TypeError):
        sv._internalWriteDa(da=da)


def test_a_missing_companion_module_fails_the_import_with_its_cause():
    import subprocess
    script = ("import sys\nsys.modules['ModPomif'] = None\n"
              "try:\n    import ModKeshif\nexcept ImportError as e:\n"
              "    print(str(e), type(e.__cause__).__name__, 'ModPomif' in str(e.__cause__))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == "initialization failed ModuleNotFoundError True"


def test_none_in_place_of_the_object_is_refused_before_any_call():
    for method, args in ((K.ObpSv.getCommon, ()), (K.GpTarget.getGp, ()), (K.XY.getX, ()), (K.XY.setX, (1.0,)),
                         (K.XYDataEvent.hasValidData, ()), (K.XYLoanedDataEntity.getData, ()),
                         (K.XYDataEventFilter.getInstanceEvents, ())):
        with pytest.raises(TypeError):
            method(None, *args)
