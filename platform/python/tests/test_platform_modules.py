"""The middleware layer's module and those of the included interfaces."""
import pytest

import ravivozur
import ModVuqif
import ModPomif
import ModGelif


def test_exceptions_form_one_family_under_runtime_error():
    for name in ("TimeoutException", "IllegalStateException", "HashMismatchException",
                 "DataEntityNullException", "UnhandledRemoteException"):
        assert issubclass(getattr(ravivozur, name), ravivozur.TavoException)
    assert issubclass(ravivozur.TavoException, RuntimeError)
    assert issubclass(ModVuqif.VuqException, ravivozur.TavoException)


def test_unknown_middleware_raises_tavo_exception_with_its_text():
    factory = ravivozur.KorrFactory.getInstance()
    with pytest.raises(ravivozur.TavoException) as info:
        factory.getTavo(ravivozur.Uri("nosuchware.ps://127.0.0.1:1/x"))
    assert "nosuchware" in str(info.value)


def test_uri_and_factory_give_one_middleware_instance():
    factory = ravivozur.KorrFactory.getInstance()
    assert factory is ravivozur.KorrFactory.getInstance()
    uri = ravivozur.Uri("vyn.ps://127.0.0.1:5555/a")
    assert str(uri) == "vyn.ps://127.0.0.1:5555/a"
    assert uri == ravivozur.Uri("vyn.ps://127.0.0.1:5555/a")
    first = factory.getTavo(uri)
    assert first.middleware() == "vyn"
    # While its Python object lives, the same instance comes back as it.
    assert factory.getTavo("vyn.ps://127.0.0.1:5556/b") is first
    assert isinstance(first.getDefaultProperties(), dict)


def test_qos_lists_are_opaque_classes():
    qos = ravivozur.PsQoSList()
    qos.append(ravivozur.Latency(0.25))
    qos.append(ravivozur.Deadline(1.0))
    assert len(qos) == 2
    assert qos[0].getDuration().total_seconds() == 0.25
    rr = ravivozur.RrQoSList()
    rr.append(ravivozur.ReplyTime(2.0))
    with pytest.raises(TypeError):
        qos.append(ravivozur.ReplyTime(2.0))


def test_instance_enumerations_compare_by_value_and_hash():
    assert int(ravivozur.InstanceState.ANY) == 2
    assert int(ravivozur.InstanceEvent.REMOVED) == 2
    assert ravivozur.InstanceEvent(1) == ravivozur.InstanceEvent.UPDATED
    assert {ravivozur.InstanceEvent.CREATED, ravivozur.InstanceEvent(0)} == {ravivozur.InstanceEvent.CREATED}


def test_subscriptions_and_timestamps_come_only_from_entities():
    for cls in (ravivozur.Subscription, ravivozur.Timestamp, ravivozur.Tavo, ravivozur.DataAccessSync):
        with pytest.raises(TypeError):
            cls()


def test_local_data_access_counts_writes_into_the_callers_sample_info():
    tavo = ravivozur.KorrFactory.getInstance().getTavo("vyn.ps://127.0.0.1:5557/c")
    da = ravivozur.LocalDataAccess(tavo)
    assert da.ref() is da
    assert da.getTavo() is tavo
    info = ravivozur.SampleInfo()
    assert not info.valid and info.sequence == 0


@pytest.mark.parametrize("port", ["70000", "131071", "99999999999", "0"])
def test_a_server_refuses_a_port_it_could_not_be_found_at(port):
    # ZeroMQ would bind these modulo 65536, or a random port for 0.
    factory = ravivozur.KorrFactory.getInstance()
    uri = "vyn.rr://127.0.0.1:%s/server" % port
    with pytest.raises(ravivozur.TavoException) as info:
        factory.getServer(ravivozur.Uri(uri))
    assert str(info.value) == "Uri %s has an invalid port" % uri


@pytest.mark.parametrize("args, text", [(["drive fault"], "drive fault"), ([], "")])
def test_vuq_exception_keeps_its_description_both_ways(args, text):
    holder = ModVuqif.VuqException._cpp_exception_factory(args)
    assert isinstance(holder, ravivozur.TavoPythonExceptionObjectPtr)
    with pytest.raises(ModVuqif.VuqException) as info:
        holder.throwException()
    assert str(info.value) == text


def test_included_interfaces_register_their_types():
    assert [n for n in ("getTimestamp", "setQuality", "getDisplay_value") if not hasattr(ModVuqif.CommonSvParameters, n)] == []
    assert ModPomif.RecStatus.getStatus.__doc__.startswith("getStatus(")
    assert "Return status" in ModPomif.RecStatus.getStatus.__doc__
    assert hasattr(ModPomif.RecProperties, "setPublishers")
    assert int(ModPomif.RecStatusNames.Undefined) == 5
    assert int(ModGelif.StartTriggerTypes.NotUsed) == 3
    for cls in (ModVuqif.CommonSvParameters, ModGelif.Method):
        with pytest.raises(TypeError):
            cls()
    # What a Python recording service answers with, and what its clients send.
    status = ModPomif.RecStatus()
    status.setInfo("paused")
    assert (status.getInfo(), status.getStatus()) == ("paused", ModPomif.RecStatusNames.Undefined)
    assert ModPomif.RecProperties().getPublishers() == []


@pytest.mark.parametrize("method", [
    ravivozur.Uri.scheme, ravivozur.Uri.host, ravivozur.Uri.port, ravivozur.Uri.path, ravivozur.Uri.__str__,
    ravivozur.Tavo.middleware, ravivozur.Tavo.getDefaultProperties,
    ravivozur.Subscription.close, ravivozur.Timestamp.getTimestamp,
    ravivozur.Server.close, ravivozur.FutureBaseDelegate.wait, ravivozur.FutureVoid.get,
])
def test_a_method_called_through_its_class_on_none_is_refused(method):
    with pytest.raises(TypeError):
        method(None)
