/*
 * Registers a C++ data type and its companion classes with pybind11, starting at Family<T>::bind,
 * which creates the class of T, lets the caller's callback add accessors through member and shape,
 * and then runs the other bind functions on the same module. Python code starts from static
 * factories on the class of T, which build entities with the interpreter lock free and enter them
 * in LiveEntities; the close methods of publishers and subscribers report back to that registry
 * once the close has returned. Callbacks pass through Family::subscribe, which wraps the Python
 * function in an adaptor and picks the matching C++ subscription call. Nested values and loaned
 * samples leave as shared pointers that also own the object they belong to.
 */
#pragma once
// The eight Python classes of a data type T: the type itself, its publishers,
// data event, filter, loaned entity and subscribers. Written once; an
// interface module instantiates it per type and adds the type's members.
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ravivozur/Ravivozur.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/ps/DataEntity.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/python/Callbacks.hpp>
#include <tavo/python/Conversions.hpp>
#include <tavo/rr/da/DataAccess.hpp>

namespace quon::tavo::bindings {

namespace py = pybind11;
using python::onObject;
using python::PsQoSList;

// The holder has to be a shared_ptr: the getters of nested values take it as their self argument
// and build views that share in its ownership.
template <class T>
using DataTypeClass = py::class_<T, std::shared_ptr<T>>;

// ---------------------------------------------------------------------------
// Members. Nested values are views of the entity's own storage: each view
// keeps its entity alive, so that it can outlive the Python object it came
// from. None is refused where an entity needs a value.

[[noreturn]] inline void refuseNone(const std::string& what) {
    // py::type_error becomes a Python TypeError, the same kind of error that pybind11 raises when
    // None is passed where a C++ reference is expected.
    throw py::type_error(what + ": None is not accepted");
}

// The object of a method that takes its holder: None gives an empty holder,
// refused here as a reference would refuse it.
template <class C>
C& objectOf(const std::shared_ptr<C>& self, const std::string& method) {
    if (!self) {
        refuseNone(method);
    }
    // The reference lives only as long as the caller's shared_ptr, so a caller must hold self
    // until it has finished with the result.
    return *self;
}

// Uses the aliasing constructor of shared_ptr: the result points at the nested value but counts
// references on a separate owner object. If Python takes a view from an entity and then drops the
// entity, the view still holds the pair, the pair holds the entity, and the storage stays.
template <class T, class S>
std::shared_ptr<S> viewOf(const std::shared_ptr<T>& entity, const std::shared_ptr<S>& nested) {
    // An empty member stays an empty pointer and reaches Python as None; wrapping it would give a
    // pointer to nothing that still holds the entity.
    if (!nested) {
        return nested;
    }
    // Both pointers are needed. The entity covers a nested pointer that only refers to its
    // storage, and the nested pointer covers a value that a later set call replaces in the entity.
    // The second of the pair is destroyed first, so the nested pointer is released before the
    // entity.
    auto owners = std::make_shared<std::pair<std::shared_ptr<T>, std::shared_ptr<S>>>(entity, nested);
    return std::shared_ptr<S>(owners, nested.get());
}

// The general case, for members that are neither a shared_ptr nor a vector of them. R, deduced
// from the getter's return type, selects between this form and the two specialisations below.
template <class T, class R, class A>
struct Member {
    static void bind(DataTypeClass<T>& cls, const std::string& get, const std::string& set, const std::string& name,
                     R (T::*getter)() const, void (T::*setter)(A)) {
        // The strings built here are temporaries; pybind11 copies the name and the docstring while
        // it registers the function, so they need not outlive the call.
        cls.def(get.c_str(), onObject<T>(getter), ("Return " + name).c_str());
        cls.def(set.c_str(), onObject<T>(setter), ("Set " + name).c_str());
    }
};

// Chosen when the getter returns a shared_ptr by value. The getter then needs the owner of its
// object and not just a reference to it, which onObject is not given here.
template <class T, class S, class A>
struct Member<T, std::shared_ptr<S>, A> {
    static void bind(DataTypeClass<T>& cls, const std::string& get, const std::string& set, const std::string& name,
                     std::shared_ptr<S> (T::*getter)() const, void (T::*setter)(A)) {
        // self is taken as a shared_ptr because viewOf must share its ownership. This also lets
        // None through as an empty pointer, which is why objectOf checks it under the method's
        // name.
        cls.def(
            get.c_str(),
            [getter, get](const std::shared_ptr<T>& self) { return viewOf(self, (objectOf(self, get).*getter)()); },
            ("Return " + name).c_str());
        cls.def(
            set.c_str(),
            [setter, set](T& self, const std::shared_ptr<S>& value) {
                // Tested before the setter runs, so a refused None leaves the entity as it was.
                // The empty pointer would otherwise be handed to the setter as a value.
                if (!value) {
                    refuseNone(set);
                }
                (self.*setter)(value);
            },
            ("Set " + name).c_str());
    }
};

// The form for a list of nested entities: the getter turns each element into a view of its own,
// and the setter checks the whole list before it changes anything.
template <class T, class S, class A>
struct Member<T, std::vector<std::shared_ptr<S>>, A> {
    static void bind(DataTypeClass<T>& cls, const std::string& get, const std::string& set, const std::string& name,
                     std::vector<std::shared_ptr<S>> (T::*getter)() const, void (T::*setter)(A)) {
        cls.def(
            get.c_str(),
            [getter, get](const std::shared_ptr<T>& self) {
                // The getter returns its vector by value, so replacing the pointers in elements
                // changes this copy and leaves the entity's own vector alone.
                auto elements = (objectOf(self, get).*getter)();
                // Each element gets its own owner pair. Of three elements Python may keep just the
                // second, and that one alone still keeps the entity alive.
                for (auto& e : elements) {
                    e = viewOf(self, e);
                }
                return elements;
            },
            ("Return " + name).c_str());
        cls.def(
            set.c_str(),
            [setter, set](T& self, const std::vector<std::shared_ptr<S>>& value) {
                // The whole list is checked ahead of the setter: for [a, None] the second element
                // raises the error and the entity keeps its old list, with a not stored either. An
                // empty list passes.
                for (const auto& e : value) {
                    if (!e) {
                        refuseNone(set);
                    }
                }
                (self.*setter)(value);
            },
            ("Set " + name).c_str());
    }
};

// get<Accessor>/set<Accessor> with docstrings "Return <name>"/"Set <name>".
template <class T, class R, class A>
void member(DataTypeClass<T>& cls, const std::string& accessor, const std::string& name, R (T::*getter)() const,
            void (T::*setter)(A)) {
    // The accessor is appended as it stands, so "GpShape" would give getGpShape and setGpShape;
    // its capital letter has to come from the caller. R and A are deduced from the two member
    // pointers.
    Member<T, R, A>::bind(cls, "get" + accessor, "set" + accessor, name, getter, setter);
}

// Dimensions of a fixed-size array member, e.g. getGpShape() == (3,).
template <class T>
void shape(DataTypeClass<T>& cls, const std::string& accessor, std::size_t size) {
    // A static method, so the dimension can be asked of the class without an instance. The size is
    // captured by value, since the lambda runs long after this call has returned.
    cls.def_static(("get" + accessor + "Shape").c_str(), [size]() { return py::make_tuple(size); },
                   "Return dimensions of the array");
}

// An enumeration of an interface: equal to its integer value, unordered.
template <class E>
py::enum_<E> enumeration(py::module_& m, const char* name, const std::vector<std::pair<const char*, E>>& values) {
    // Builds the enumeration in three steps: the values, their export to the module, and then the
    // replacement of the comparison and hash methods that pybind11 installed.
    py::enum_<E> e(m, name);
    for (const auto& [n, v] : values) {
        e.value(n, v);
    }
    // Makes the value names attributes of the module as well as of the enumeration. Two
    // enumerations of one module that share a value name would therefore share one module
    // attribute, held by the one exported last.
    e.export_values();
    using U = std::underlying_type_t<E>;
    // Set, not added: pybind11's own strict comparison would otherwise be
    // tried first and answer False for a plain integer.
    e.attr("__eq__") = py::cpp_function(
        [](E self, py::object other) {
            // None equals no value. Answering here keeps it away from the cast and from the
            // integer comparison below.
            if (other.is_none()) {
                return false;
            }
            if (py::isinstance<E>(other)) {
                return self == other.cast<E>();
            }
            // Python's own comparison decides, so a value of 2 equals 2 and 2.0 but not "2". A
            // member of another enumeration made here is compared the same way from its side: with
            // the same integer 2 in both, the two are equal.
            return py::int_(static_cast<U>(self)).equal(other);
        },
        py::name("__eq__"), py::is_method(e), py::arg("other"));
    // Has to be replaced together with __eq__: pybind11 installs a strict __ne__ too, and with
    // that one left in place a value could be both equal and unequal to the same integer.
    e.attr("__ne__") = py::cpp_function(
        [](E self, py::object other) {
            if (other.is_none()) {
                return true;
            }
            if (py::isinstance<E>(other)) {
                return self != other.cast<E>();
            }
            return !py::int_(static_cast<U>(self)).equal(other);
        },
        py::name("__ne__"), py::is_method(e), py::arg("other"));
    // Python requires equal objects to have equal hashes. Hashing the integer value lets a
    // dictionary with the plain key 2 be read with the enumeration value 2, and the other way
    // round.
    e.attr("__hash__") = py::cpp_function([](E self) { return py::hash(py::int_(static_cast<U>(self))); },
                                          py::name("__hash__"), py::is_method(e));
    return e;
}

// ---------------------------------------------------------------------------
// The family.

template <class T>
struct Family {
    using InstancePublisher = ps::InstancePublisher<T>;
    using Publisher = ps::Publisher<T>;
    using DataEvent = ps::DataEvent<T>;
    using Filter = ps::DataEventFilter<T>;
    using Loan = ps::LoanedDataEntity<T>;
    using Subscriber = ps::Subscriber<T>;
    using MrvSubscriber = ps::MrvSubscriber<T>;
    using Properties = std::map<std::string, std::string>;
    using ListenerArgs = PyCallback<std::shared_ptr<Subscriber>, std::shared_ptr<DataEvent>>;
    using NotifierArgs = PyCallback<std::shared_ptr<Subscriber>>;

    // This name and typeName() together tell createDataEntity which type to build. The static_cast
    // to T* applied to its result checks nothing, so the two must name T itself.
    static std::string libraryName() { return TavoTypeTraits<T, true>::libraryName; }
    static std::string typeName() { return TavoTypeTraits<T, true>::name; }

    // The reference returned points into the object held by client. The caller declares client
    // itself and keeps it until the access is over; a local variable here would drop its hold on
    // return.
    static rr::da::DataAccess& dataAccess(py::object da, py::object& client) {
        client = da.attr("ref")();
        // Tested ahead of the cast, so that a ref() without a result is reported as an argument
        // error that names the cause.
        if (client.is_none()) {
            throw py::type_error("incompatible function arguments: ref() returned None, not a DataAccessSync");
        }
        return static_cast<rr::da::DataAccess&>(py::cast<rr::da::DataAccessSync&>(client));
    }

    // A new entity in Python's hands, closed at the end of the program if it
    // is still open then.
    template <class E>
    static std::shared_ptr<E> live(std::unique_ptr<E> created,
                                   LiveEntities::Kind kind = LiveEntities::Kind::Other) {
        auto entity = python::gilFreeShared(std::move(created));
        // An empty result is not registered and goes back as it is, which Python sees as None.
        if (entity) {
            LiveEntities::instance().add(entity, kind);
        }
        return entity;
    }

    // Callback decides between a listener, which is given events, and a notifier, which is given
    // the subscriber alone; Adaptor is the matching wrapper around the Python function. The three
    // staticSubscribe methods differ only in these types and in async.
    template <class Adaptor, class Callback>
    static python::SubscriptionHolder subscribe(const std::shared_ptr<Subscriber>& subscriber, const Filter& filter,
                                py::function callable, bool async) {
        // The subscriber comes as a shared_ptr because the adaptor stores it for the callback, so
        // None arrives as an empty pointer and not as a conversion error.
        if (!subscriber) {
            refuseNone("subscriber");
        }
        // Built while the interpreter lock is still held, since taking over the Python function
        // handles a Python reference. Inside the lambda the finished adaptor is only moved along.
        Adaptor adaptor{PyCallable(std::move(callable)), subscriber};
        Filter copy = filter;  // the Python filter may change once the lock is free
        // A listener offered the events already queued runs on this thread,
        // and its interrupt leaves here (see python::withoutGil).
        std::unique_ptr<ps::Subscription> handle = python::withoutGil([&] {
            // Decided at compile time, so the listener calls are not compiled for a notifier,
            // which is always subscribed asynchronously; async plays no part in this branch.
            if constexpr (std::is_same_v<Callback, typename Subscriber::Notifier>) {
                return subscriber->subscribeAsync(copy, Callback(std::move(adaptor)));
            } else if (async) {
                return subscriber->subscribeAsync(copy, Callback(std::move(adaptor)));
            } else {
                return subscriber->subscribe(copy, Callback(std::move(adaptor)));
            }
        });
        return python::gilFree(std::move(handle));  // an empty handle becomes None
    }

    // Class 1: the data type; `members` adds the type's accessors.
    template <class Members>
    static void bind(py::module_ m, const std::string& name, Members&& members) {
        // multiple_inheritance tells pybind11 that T may have C++ bases it has not been told
        // about, so it does not assume that base and derived pointers share one address.
        DataTypeClass<T> type(m, name.c_str(), py::multiple_inheritance());
        members(type);
        type.def(
            "clone", [](const T& self) { return std::shared_ptr<T>(self.clone()); }, "Create clone of this instance");
        type.def(
            "cloneKey", [](const T& self) { return std::shared_ptr<T>(self.cloneKey()); },
            "Create clone of this instance, only key fields are copied");
        // Both sides are taken by reference, so pybind11 refuses None with a TypeError before
        // keyEquals is entered.
        type.def(
            "keyEquals", [](const T& self, const T& other) { return self.keyEquals(other); },
            "Test equality of key with another instance and return boolean result");
        type.def(
            "hasKey", [](const T& self) { return self.hasKey(); }, "Check whether entity has a key");
        // Fills self and info in place and returns nothing. client is declared on its own line so
        // that it outlives the full expression in which the DataAccess reference is used.
        type.def(
            "_internalReadDa",
            [](T& self, py::object da, rr::da::SampleInfo& info) {
                py::object client;
                dataAccess(std::move(da), client).read(static_cast<ps::DataEntityBase&>(self), info);
            },
            "read instance value trough DataAccess client");
        type.def(
            "_internalWriteDa",
            [](T& self, py::object da) {
                py::object client;
                dataAccess(std::move(da), client).write(static_cast<const ps::DataEntityBase&>(self));
            },
            "write instance value trough DataAccess client");
        // Creating an entity waits for the middleware's poller thread, which
        // may be waiting for the lock to run a callback: the lock is free.
        type.def_static(
            "staticGetSubscriber",
            [](KorrFactory& factory, const Uri& uri, const PsQoSList& qos, const Properties& properties) {
                // live runs inside the same stretch as the factory call, so the entity is already
                // in LiveEntities when Python receives it.
                return python::lasting([&] { return live(factory.getSubscriber<T>(uri, qos, properties)); });
            },
            "Factory method, returning new instance of the Subscriber");
        type.def_static(
            "staticGetPublisher",
            [](KorrFactory& factory, const Uri& uri, const PsQoSList& qos, const Properties& properties) {
                // Publishers are entered as Writer, while both kinds of subscriber keep the
                // default Other; an instance publisher is entered as Writer too.
                return python::lasting(
                    [&] { return live(factory.getPublisher<T>(uri, qos, properties), LiveEntities::Kind::Writer); });
            },
            "Factory method, returning new instance of the Publisher");
        type.def_static(
            "staticGetMrvSubscriber",
            [](KorrFactory& factory, const Uri& uri, const PsQoSList& qos, const Properties& properties) {
                return python::lasting([&] { return live(factory.getMrvSubscriber<T>(uri, qos, properties)); });
            },
            "Factory method, returning new instance of the MrvSubscriber");
        type.def_static(
            "staticGetDataEventFilter", []() { return std::make_unique<Filter>(); },
            "Factory method, returning new instance of DataEventFilter");
        type.def_static(
            "staticCreateDataEntity",
            [](Tavo& tavo) {
                // createDataEntity gives a pointer to the base type. The shared_ptr takes
                // ownership of it at once, so no path leaves the new entity without an owner.
                return std::shared_ptr<T>(static_cast<T*>(tavo.createDataEntity(libraryName(), typeName())));
            },
            "Create new instance of the DataEntity");
        type.def_static(
            "staticCreateDataEntityDa",
            [](py::object da) {
                // Must be declared before access and stay in scope until the entity has been
                // created, because access refers into the object it holds. The entity itself does
                // not depend on it through this code.
                py::object client;
                auto& access = dataAccess(std::move(da), client);
                return std::shared_ptr<T>(static_cast<T*>(access.createDataEntity(libraryName(), typeName())));
            },
            py::return_value_policy::take_ownership, "Create new instance of the DataEntity trough DataAccess client");
        type.def_static(
            "staticMakeVector", []() { return std::vector<std::shared_ptr<T>>(); },
            "Return new empty vector container for DataEntity");
        type.def_static(
            "staticSubscribe",
            [](const std::shared_ptr<Subscriber>& s, const Filter& f, ListenerArgs c) {
                return subscribe<EventAdaptor<T>, typename Subscriber::Listener>(s, f, std::move(c.function), false);
            },
            "Subscribe to events to be polled");
        type.def_static(
            "staticSubscribeAsync",
            [](const std::shared_ptr<Subscriber>& s, const Filter& f, ListenerArgs c) {
                return subscribe<EventAdaptor<T>, typename Subscriber::Listener>(s, f, std::move(c.function), true);
            },
            "Subscribe to events asynchronously");
        // The callable receives just the subscriber, as NotifierArgs states, and has to fetch the
        // data itself, for instance with one of the read methods.
        type.def_static(
            "staticSubscribeAsyncNotifier",
            [](const std::shared_ptr<Subscriber>& s, const Filter& f, NotifierArgs c) {
                return subscribe<NotifierAdaptor<T>, typename Subscriber::Notifier>(s, f, std::move(c.function), true);
            },
            "Subscribe to new data events asynchronously");

        // The data type is registered first and its companions after it, so that the signatures
        // pybind11 writes into their docstrings can show the Python name of T.
        bindPublishers(m, name);
        bindEvent(m, name);
        bindFilter(m, name);
        bindLoan(m, name);
        bindSubscriber(m, name);
        bindMrvSubscriber(m, name);
    }

    static void bindPublishers(py::module_& m, const std::string& name) {
        py::class_<InstancePublisher, std::shared_ptr<InstancePublisher>>(m, (name + "InstancePublisher").c_str(),
                                                                          py::multiple_inheritance())
            .def(
                "createDataEntity", [](InstancePublisher& self) { return self.createDataEntity(); },
                ("Create new " + name + " instance").c_str())
            .def(
                "close",
                [](InstancePublisher& self) {
                    python::lasting([&] { self.close(); });
                    // Comes after the close and not before it: if close throws, this line is
                    // skipped and the entity stays registered for the closing at the end of the
                    // program.
                    LiveEntities::instance().closed(&self);
                },
                "Close this instance of the publisher")
            .def(
                "publish",
                [](InstancePublisher& self, const T& data, Timeout timeout) {
                    // data is passed by reference and not copied, so while the lock is free the
                    // call reads the very object that Python holds. Other threads must leave it
                    // unchanged until publish returns.
                    python::withoutGil([&] { self.publish(data, timeout.value); });
                },
                "Publish data instance or raise TimeoutException on timeout")
            .def(
                "publishWithTimestamp",
                [](InstancePublisher& self, double timestamp, const T& data, Timeout timeout) {
                    python::withoutGil([&] { self.publish(timestamp, data, timeout.value); });
                },
                "Publish data instance with user supplied timestamp or raise TimeoutException on timeout")
            .def(
                "getTavo",
                [](const InstancePublisher& self) { return python::withoutGil([&] { return self.getTavo(); }); },
                "Return reference to the corresponding TAVO instance");
        // InstancePublisher is named as the base and so must be registered first. Python's
        // publisher inherits createDataEntity, close, both publish methods and getTavo from it.
        py::class_<Publisher, InstancePublisher, std::shared_ptr<Publisher>>(m, (name + "Publisher").c_str(),
                                                                             py::multiple_inheritance())
            .def(
                "createInstancePublisher",
                [](Publisher& self, const T& instance) {
                    return live(self.createInstancePublisher(instance), LiveEntities::Kind::Writer);
                },
                ("Create new instance of the Instance Publisher for " + name).c_str());
    }

    static void bindEvent(py::module_& m, const std::string& name) {
        // Values are offered twice, as a method and as a read-only property over the same C++
        // getter: event.data and event.getData() ask the same function. hasValidData exists as a
        // method only.
        py::class_<DataEvent, std::shared_ptr<DataEvent>>(m, (name + "DataEvent").c_str())
            .def("hasValidData", onObject<DataEvent>(&DataEvent::hasValidData),
                 "Return indication whether event instance holds valid data")
            .def("getInstanceState", onObject<DataEvent>(&DataEvent::getInstanceState), "Return instance state")
            .def("getInstanceEvent", onObject<DataEvent>(&DataEvent::getInstanceEvent), "Return instance event")
            .def(
                "getData", [](const DataEvent& e) { return e.getData(); }, "Return data instance")
            .def("getSourceTimestamp", onObject<DataEvent>(&DataEvent::getSourceTimestamp), "Return sample timestamp")
            .def_property_readonly(
                "data", [](const DataEvent& e) { return e.getData(); }, "Data property")
            .def_property_readonly("event", onObject<DataEvent>(&DataEvent::getInstanceEvent), "Event property")
            .def_property_readonly("state", onObject<DataEvent>(&DataEvent::getInstanceState), "State property")
            .def_property_readonly("sourceTimestamp", onObject<DataEvent>(&DataEvent::getSourceTimestamp),
                                   "SourceTimestamp property");
    }

    // A value class: changing methods return a new object with a copy.
    static void bindFilter(py::module_& m, const std::string& name) {
        using Events = std::set<ps::InstanceEvent>;
        py::class_<Filter, std::unique_ptr<Filter>>(m, (name + "DataEventFilter").c_str())
            .def(
                "setInstance",
                [](Filter& f, const std::shared_ptr<T>& instance) {
                    // The filter is changed in place first and copied afterwards, so the original
                    // and the result both carry the new instance. None is let through here and
                    // reaches setInstance as an empty pointer.
                    f.setInstance(instance);
                    return std::make_unique<Filter>(f);
                },
                "Set filter instance")
            .def(
                "setInstanceState",
                [](Filter& f, ps::InstanceState state) {
                    // In f.setInstanceState(s).setInstanceEvents(e), f receives the state s, but
                    // the events e go to the copy returned by the first call, and f does not see
                    // them. Chained code has to keep the last result.
                    f.setInstanceState(state);
                    return std::make_unique<Filter>(f);
                },
                "Set filter instance state")
            .def(
                "setInstanceEvents",
                [](Filter& f, const Events& events) {
                    // Sets are copied on their way between Python and C++. Adding to the set that
                    // getInstanceEvents returned leaves the filter as it was; a changed set has to
                    // be given back whole.
                    f.setInstanceEvents(events);
                    return std::make_unique<Filter>(f);
                },
                "Set filter instance events")
            .def("getInstance", onObject<Filter>(&Filter::getInstance), "Return filter instance")
            .def("getInstanceState", onObject<Filter>(&Filter::getInstanceState), "Return filter instance state")
            .def("getInstanceEvents", onObject<Filter>(&Filter::getInstanceEvents), "Return Filter instance events")
            .def_property(
                "instance", onObject<Filter>(&Filter::getInstance),
                [](Filter& f, const std::shared_ptr<T>& instance) { f.setInstance(instance); }, "Topic instance property")
            .def_property(
                "state", onObject<Filter>(&Filter::getInstanceState),
                [](Filter& f, ps::InstanceState s) { f.setInstanceState(s); },
                "Instance state property")
            .def_property(
                "events", onObject<Filter>(&Filter::getInstanceEvents),
                [](Filter& f, const Events& e) { f.setInstanceEvents(e); },
                "Instance events property");
    }

    // The view of a loaned sample shares ownership of the loan, so it never
    // outlives the sample it shows.
    static void bindLoan(py::module_& m, const std::string& name) {
        py::class_<Loan, std::shared_ptr<Loan>>(m, (name + "LoanedDataEntity").c_str())
            .def(
                "getData",
                [](const std::shared_ptr<Loan>& loan) {
                    // The pointer shows the data but counts on the loan, so T is never deleted
                    // through it. It keeps the loan object alive, not open: an explicit close() is
                    // carried out even while views exist.
                    return std::shared_ptr<T>(loan, &objectOf(loan, "getData").getData());
                },
                "Return loaned data entity")
            .def("close", onObject<Loan>(&Loan::close), "Close and shutdown this instance");
    }

    static void bindSubscriber(py::module_& m, const std::string& name) {
        py::class_<Subscriber, std::shared_ptr<Subscriber>>(m, (name + "Subscriber").c_str())
            // Closing waits for the poller thread, which may be waiting for the
            // lock to run a callback of this very subscriber.
            .def("close",
                 [](Subscriber& s) {
                     python::lasting([&] { s.close(); });
                     // Reached only after close has returned, in the same order as for the
                     // publishers, so a failed close leaves the subscriber registered.
                     LiveEntities::instance().closed(&s);
                 })
            .def(
                "createDataEntity", [](Subscriber& s) { return s.createDataEntity(); }, "Create new data entity")
            .def(
                "read", [](Subscriber& s, std::size_t max) { return python::blocking([&] { return s.read(max); }); },
                "read up to given number of samples, 0 = read all")
            .def(
                "readInstance",
                [](Subscriber& s, const T& instance) { return python::blocking([&] { return s.readInstance(instance); }); },
                "read instance")
            .def(
                "readInstanceValue",
                [](Subscriber& s, const T& instance, T& out) {
                    // The variant that writes the value into out, an object the caller provides,
                    // and returns just what the C++ call reports. instance supplies the key to
                    // look for and is not changed.
                    return python::blocking([&] { return s.readInstance(instance, out); });
                },
                "read instance value")
            .def(
                "loanedRead", [](Subscriber& s) { return python::blocking([&] { return s.loanedRead(); }); },
                "loaned read")
            .def(
                "loanedReadInstance",
                [](Subscriber& s, const T& instance) {
                    return python::blocking([&] { return s.loanedReadInstance(instance); });
                },
                "loaned read instance")
            .def(
                "readDataEvents",
                [](Subscriber& s, const Filter& filter, std::size_t max, Timeout timeout) {
                    // Copied for the same reason as in subscribe: another Python thread may change
                    // the filter during the wait, and the read must work with one fixed set of
                    // conditions.
                    Filter copy = filter;
                    return python::blocking([&] {
                        // The C++ call fills a vector given by reference; owned by the lambda, it
                        // is returned to Python as the result. With no event added, the caller
                        // gets an empty list and not None.
                        std::vector<std::shared_ptr<DataEvent>> events;
                        s.readDataEvents(copy, events, max, timeout.value);
                        return events;
                    });
                },
                "read data events")
            .def(
                "poll",
                [](Subscriber& s, std::size_t max, Timeout timeout) {
                    return python::blocking([&] { return s.poll(max, timeout.value); });
                },
                "synchronous poll for events");
    }

    static void bindMrvSubscriber(py::module_& m, const std::string& name) {
        py::class_<MrvSubscriber, std::shared_ptr<MrvSubscriber>>(m, (name + "MrvSubscriber").c_str())
            .def(
                "close",
                [](MrvSubscriber& s) {
                    // Waits for the close in the same way as Subscriber does, and the registry is
                    // told afterwards. The entry it refers to was made by staticGetMrvSubscriber.
                    python::lasting([&] { s.close(); });
                    LiveEntities::instance().closed(&s);
                },
                "close MRV subscriber and release all resources")
            .def(
                "readMostRecent",
                [](MrvSubscriber& s, Timeout timeout) {
                    return python::blocking([&] { return s.readMostRecent(timeout.value); });
                },
                "read most recent values");
    }
};

}  // namespace quon::tavo::bindings
