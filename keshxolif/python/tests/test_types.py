"""ModKeshxolif's entry and its measurement classes, checked against the
interface definition file itself."""
import math
import subprocess
import sys

import pytest

import ravivozur
import ModKeshxolif
from kesh_testing import rendered_doc
from samples import K, NAMES, PYTHON_TYPE, RANGES, STRUCTS, accessor, fill, members, read_back, values

SUFFIXES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity",
            "Subscriber", "MrvSubscriber"]
TAIL = ["clone", "cloneKey", "keyEquals", "hasKey", "_internalReadDa", "_internalWriteDa", "staticGetSubscriber",
        "staticGetPublisher", "staticGetMrvSubscriber", "staticGetDataEventFilter", "staticCreateDataEntity",
        "staticCreateDataEntityDa", "staticMakeVector", "staticSubscribe", "staticSubscribeAsync",
        "staticSubscribeAsyncNotifier"]
ROLES = {
    "InstancePublisher": ["createDataEntity", "close", "publish", "publishWithTimestamp", "getTavo"],
    "Publisher": ["createInstancePublisher"],
    "DataEvent": ["hasValidData", "getInstanceState", "getInstanceEvent", "getData", "getSourceTimestamp", "data",
                  "event", "state", "sourceTimestamp"],
    "DataEventFilter": ["setInstance", "setInstanceState", "setInstanceEvents", "getInstance", "getInstanceState",
                        "getInstanceEvents", "instance", "state", "events"],
    "LoanedDataEntity": ["getData", "close"],
    "Subscriber": ["close", "createDataEntity", "read", "readInstance", "readInstanceValue", "loanedRead",
                   "loanedReadInstance", "readDataEvents", "poll"],
    "MrvSubscriber": ["close", "readMostRecent"],
}
IDS = [s.get("name") for s in STRUCTS]


def own_attributes(cls):
    return [n for n in cls.__dict__ if not n.startswith("__") and n != "_pybind11_conduit_v1_"]


def entity(name, tavo):
    return getattr(K, name).staticCreateDataEntity(tavo)


def test_entry_builds_the_submodule_with_64_classes_in_definition_order():
    assert ModKeshxolif.__doc__ is None
    assert K.__doc__ == "Submodule"
    assert sys.modules["ModKeshxolif.Keshxolif"] is K
    assert not [n for n, v in vars(ModKeshxolif).items() if isinstance(v, type)]
    classes = [n for n, v in vars(K).items() if isinstance(v, type)]
    assert classes == [name + suffix for name in NAMES for suffix in SUFFIXES]
    assert len(classes) == 64
    assert all(getattr(K, n).__module__ == "ModKeshxolif.Keshxolif" for n in classes)
    assert len(STRUCTS) == 8 and [len(members(s)) for s in STRUCTS] == [1, 72, 1, 1, 1, 13, 30, 1]


@pytest.mark.parametrize("struct", STRUCTS, ids=IDS)
def test_classes_match_the_definition(struct):
    name = struct.get("name")
    cls = getattr(K, name)
    qualified = "ModKeshxolif.Keshxolif." + name
    accessors = []
    for m, word in members(struct):
        accessors += ["get" + accessor(m), "set" + accessor(m)]
        py = PYTHON_TYPE[word]
        assert getattr(cls, "get" + accessor(m)).__doc__ == "get%s(self: %s) -> %s\n\nReturn %s\n" % (
            accessor(m), qualified, py, m)
        assert getattr(cls, "set" + accessor(m)).__doc__ == "set%s(self: %s, arg0: %s) -> None\n\nSet %s\n" % (
            accessor(m), qualified, py, m)
    assert own_attributes(cls) == accessors + TAIL
    for suffix, expected in ROLES.items():
        assert own_attributes(getattr(K, name + suffix)) == expected, suffix
    for suffix in SUFFIXES:
        with pytest.raises(TypeError, match="%s%s: No constructor defined!" % (qualified, suffix)):
            getattr(K, name + suffix)()
    publisher, instance_publisher = getattr(K, name + "Publisher"), getattr(K, name + "InstancePublisher")
    assert publisher.__bases__ == (instance_publisher,)
    assert instance_publisher.createDataEntity.__doc__.endswith("\n\nCreate new %s instance\n" % name)
    assert publisher.createInstancePublisher.__doc__.endswith(
        "\n\nCreate new instance of the Instance Publisher for %s\n" % name)
    # Statics are made before the role classes exist: their native names show.
    for static, role in (("staticGetSubscriber", "Subscriber"), ("staticGetPublisher", "Publisher"),
                         ("staticGetMrvSubscriber", "MrvSubscriber")):
        assert getattr(cls, static).__doc__ == rendered_doc(
            static, "({%}, {%}, {%}, {Dict[str, str]}) -> %",
            ["ravivozur.KorrFactory", "ravivozur.Uri", "ravivozur.PsQoSList",
             "quon::tavo::ps::%s<keshxolif::%s>" % (role, name)],
            "Factory method, returning new instance of the " + role, method=False)
    native = "quon::tavo::ps::%%s<keshxolif::%s>" % name
    assert ", arg2: Callable[[%s, %s], None]) -> ravivozur.Subscription\n" % (
        native % "Subscriber", native % "DataEvent") in cls.staticSubscribeAsync.__doc__
    assert ", arg2: Callable[[%s], None]) -> ravivozur.Subscription\n" % (
        native % "Subscriber") in cls.staticSubscribeAsyncNotifier.__doc__
    assert ", arg1: datetime.timedelta) -> None\n" in instance_publisher.publish.__doc__
    assert ", arg0: datetime.timedelta) -> List[%s]\n" % qualified in getattr(
        K, name + "MrvSubscriber").readMostRecent.__doc__
    assert getattr(K, name + "Subscriber").close.__doc__.count("\n") == 1
    assert getattr(K, name + "DataEvent").getData.__doc__.startswith("getData(self: %sDataEvent) -> %s\n" % (
        qualified, qualified))


@pytest.mark.parametrize("struct", STRUCTS, ids=IDS)
def test_every_member_keeps_what_is_set_and_clones_are_apart(struct, tavo):
    cls = getattr(K, struct.get("name"))
    sample = fill(cls.staticCreateDataEntity(tavo), struct, 3)
    assert type(sample) is cls
    assert read_back(sample, struct) == {name: v for name, _, v in values(struct, 3)}
    clone = sample.clone()
    assert clone is not sample and type(clone) is cls
    fill(clone, struct, 4)
    assert read_back(sample, struct) == {name: v for name, _, v in values(struct, 3)}
    assert not sample.hasKey() and not sample.keyEquals(sample) and not sample.keyEquals(clone)
    key = sample.cloneKey()
    assert type(key) is cls and key is not sample
    with pytest.raises(TypeError):
        sample.keyEquals(None)
    assert cls.staticMakeVector() == [] and sample.staticMakeVector() == []


def first_member(word):
    """(class name, member) of the first member of that type word."""
    for struct in STRUCTS:
        for m, w in members(struct):
            if w == word:
                return struct.get("name"), accessor(m)
    raise LookupError(word)


@pytest.mark.parametrize("word", sorted(RANGES))
def test_integers_outside_their_range_are_refused_and_leave_the_value(word, tavo):
    name, m = first_member(word)
    sample = entity(name, tavo)
    get, set_ = getattr(sample, "get" + m), getattr(sample, "set" + m)
    low, high = RANGES[word]
    for v in (low, high, True):
        assert set_(v) is None
        assert get() == int(v) and type(get()) is int
    set_(high)
    for bad in (low - 1, high + 1, -1 if low == 0 else -2**63, 2**64, 3.0, float(low), None, "1", [1]):
        with pytest.raises(TypeError):
            set_(bad)
        assert get() == high
    with pytest.raises(TypeError):
        set_(value=1)
    with pytest.raises(TypeError):
        set_()


def test_the_eight_integer_members_of_hmps_cover_every_width(tavo):
    hmps = entity("HmpsMeasurements", tavo)
    hmps.setHmpsZ_Feedback_EncHead_Actual(2**64 - 1)
    assert hmps.getHmpsZ_Feedback_EncHead_Actual() == 2**64 - 1
    hmps.setHmpsZ_Feedback_Axis_Status(-32768)
    assert hmps.getHmpsZ_Feedback_Axis_Status() == -32768
    hmps.setHmpsY_Feedback_Error_Code(2**32 - 1)
    with pytest.raises(TypeError):
        hmps.setHmpsY_Feedback_Error_Code(2**32)
    assert hmps.getHmpsY_Feedback_Error_Code() == 2**32 - 1
    cs = entity("CsMeasurements", tavo)
    cs.setCalibrationSourceFilter_Feedback_Pos_Actual(255)
    for bad in (256, -1, 3.0):
        with pytest.raises(TypeError):
            cs.setCalibrationSourceFilter_Feedback_Pos_Actual(bad)
    assert cs.getCalibrationSourceFilter_Feedback_Pos_Actual() == 255


def test_booleans_doubles_and_strings_convert_as_python_numbers_do(tavo):
    cplc = entity("CplcMeasurements", tavo)
    set_, get = cplc.setCameraPlc_0_0_Feedback_Running, cplc.getCameraPlc_0_0_Feedback_Running
    for given, stored in ((True, True), (None, False), (2, True), (0.5, True), (0, False)):
        set_(given)
        assert get() is stored
    for bad in ("yes", [1], (), {}):
        with pytest.raises(TypeError):
            set_(bad)
    pac = entity("PacMeasurements", tavo)
    pac.setPac(1)
    assert pac.getPac() == 1.0 and type(pac.getPac()) is float
    for bad in (None, "1.5", 10**400):
        with pytest.raises(TypeError):
            pac.setPac(bad)
    pac.setPac(float("nan"))
    assert math.isnan(pac.getPac())
    with pytest.raises(TypeError):
        pac.setPac(value=1.0)
    obp = entity("ObpMeasurements", tavo)
    obp.setObp(b"abc")
    assert obp.getObp() == "abc"
    obp.setObp(bytearray(b"xy"))
    assert obp.getObp() == "xy"
    with pytest.raises(TypeError):
        obp.setObp("\ud800")
    obp.setObp(b"\xff")
    with pytest.raises(UnicodeDecodeError):
        obp.getObp()
    with pytest.raises(TypeError):
        K.HmpsMeasurements.getHmpsY_Feedback_Pos_Actual(None)
    with pytest.raises(AttributeError):
        obp.somethingElse = 1


def test_none_in_place_of_the_object_is_refused_before_any_call():
    # Called through the class, None must not reach the native method as a
    # null object.
    any_state = ravivozur.InstanceState.ANY
    calls = [(K.PacMeasurements, "getPac", ()), (K.PacMeasurements, "setPac", (1.0,)),
             (K.PacMeasurements, "clone", ()), (K.PacMeasurements, "hasKey", ())]
    calls += [(K.PacMeasurementsDataEvent, m, ()) for m in ROLES["DataEvent"][:5]]
    calls += [(K.PacMeasurementsDataEventFilter, m, ()) for m in ROLES["DataEventFilter"][3:6]]
    calls += [(K.PacMeasurementsDataEventFilter, "setInstanceState", (any_state,)),
              (K.PacMeasurementsLoanedDataEntity, "getData", ()), (K.PacMeasurementsLoanedDataEntity, "close", ()),
              (K.PacMeasurementsSubscriber, "read", (0,)), (K.PacMeasurementsMrvSubscriber, "close", ()),
              (K.PacMeasurementsInstancePublisher, "close", ())]
    for cls, method, args in calls:
        with pytest.raises(TypeError):
            getattr(cls, method)(None, *args)
    for prop in ("data", "event", "state", "sourceTimestamp"):
        with pytest.raises(TypeError):
            getattr(K.PacMeasurementsDataEvent, prop).fget(None)
    with pytest.raises(TypeError):
        K.PacMeasurementsDataEventFilter.state.fget(None)


def test_data_access_bridges(tavo):
    da = ravivozur.LocalDataAccess(tavo)
    sample = K.GpMeasurements.staticCreateDataEntityDa(da)
    assert type(sample) is K.GpMeasurements
    sample._internalWriteDa(da)
    info = ravivozur.SampleInfo()
    sample._internalReadDa(da, info)
    assert da.writes() == 1 and info.valid

    class Five:
        def ref(self):
            return 5

    with pytest.raises(TypeError):
        sample._internalReadDa(object(), None)
    with pytest.raises(AttributeError):
        sample._internalWriteDa(object())
    with pytest.raises(RuntimeError, match="type <class 'int'> to C\\+\\+ type 'quon::tavo::rr::da::DataAccessSync'"):
        sample._internalWriteDa(Five())
    with pytest.raises(TypeError):
        K.GpMeasurements.staticCreateDataEntity(None)
    with pytest.raises(TypeError):
        K.GpMeasurements.staticCreateDataEntity(5)


def test_filters_and_factory_refusals(port):
    f = K.CamMeasurements.staticGetDataEventFilter()
    assert f.getInstance() is None and f.state == ravivozur.InstanceState.ANY and f.events == set()
    g = f.setInstanceEvents({ravivozur.InstanceEvent.CREATED})
    assert g is not f and K.CamMeasurements.staticGetDataEventFilter().events == set()
    factory, qos = ravivozur.KorrFactory.getInstance(), ravivozur.PsQoSList()
    good = ravivozur.Uri("vyn.ps://127.0.0.1:%d/py/refusals" % port)
    for args in ((factory, None, qos, {}), (factory, good, qos, None), (factory, good, qos, {"a": 1}),
                 (None, good, qos, {})):
        with pytest.raises(TypeError):
            K.CamMeasurements.staticGetPublisher(*args)
    with pytest.raises(ravivozur.TavoException):
        K.CamMeasurements.staticGetSubscriber(factory, ravivozur.Uri("nosuchware.ps://127.0.0.1:1/x"), qos, {})


def run_python(script):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.strip()


def test_import_without_ravivozur_fails_with_its_cause():
    script = ("import sys\nsys.modules['ravivozur'] = None\n"
              "try:\n    import ModKeshxolif\nexcept ImportError as e:\n"
              "    print(str(e), type(e.__cause__).__name__, 'ravivozur' in str(e.__cause__),\n"
              "          'ModKeshxolif.Keshxolif' in sys.modules)\n")
    assert run_python(script) == "initialization failed ModuleNotFoundError True False"


def test_both_interface_modules_live_in_one_interpreter():
    # Each builds the shared helpers on its own; their classes meet in one
    # registry and must not collide.
    script = ("import ModKeshxolif, ModKeshif\n"
              "print(len([v for v in vars(ModKeshxolif.Keshxolif).values() if isinstance(v, type)]),"
              " hasattr(ModKeshif.Keshif, 'GpSv'))\n")
    assert run_python(script) == "64 True"
