// The ravivozur module's QoS classes and the opaque lists that carry them.
#include <chrono>
#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>
#include <pybind11/chrono.h>

#include <ravivozur/Ravivozur.hpp>

#include "Parts.hpp"

namespace py = pybind11;
using namespace quon::tavo;
using quon::tavo::python::onObject;
using quon::tavo::python::PsQoSList;
using quon::tavo::python::RrQoSList;

void ravivozur::registerQoS(py::module_& m) {
    py::class_<ps::qos::QoS, std::shared_ptr<ps::qos::QoS>>(m, "QoS");
    py::class_<ps::qos::DurationBasedQoS, ps::qos::QoS, std::shared_ptr<ps::qos::DurationBasedQoS>>(
        m, "DurationBasedQoS", py::multiple_inheritance())
        .def("getDuration", onObject<ps::qos::DurationBasedQoS>(&ps::qos::DurationBasedQoS::getDuration));
    py::class_<ps::qos::Latency, ps::qos::DurationBasedQoS, std::shared_ptr<ps::qos::Latency>>(
        m, "Latency", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"));
    py::class_<ps::qos::Deadline, ps::qos::DurationBasedQoS, std::shared_ptr<ps::qos::Deadline>>(
        m, "Deadline", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"));
    // Registered for every module, not module-local as pybind11 makes a
    // vector of unregistered elements: the interface modules then name the
    // class in their signatures and take it as it is.
    py::bind_vector<PsQoSList>(m, "PsQoSList", py::module_local(false));

    py::class_<rr::qos::QoS, std::shared_ptr<rr::qos::QoS>>(m, "RrQoS");
    py::class_<rr::qos::ReplyTime, rr::qos::QoS, std::shared_ptr<rr::qos::ReplyTime>>(m, "ReplyTime",
                                                                                       py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"))
        .def("getDuration", onObject<rr::qos::ReplyTime>(&rr::qos::ReplyTime::getDuration));
    py::bind_vector<RrQoSList>(m, "RrQoSList", py::module_local(false));
}
