// The ravivozur module's QoS classes and the opaque lists that carry them.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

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

namespace {

// A reply time as Python programs give it, seconds as a float or a
// datetime.timedelta, checked as given before it is converted: NaN and
// anything below zero are refused naming the value, infinity and durations
// past what milliseconds hold mean no limit, and a fraction of a
// millisecond counts as a whole one.
std::chrono::milliseconds replyTimeOf(const py::object& duration) {
    using std::chrono::milliseconds;
    const auto refused = [](const py::handle& seconds) {
        return std::invalid_argument(rr::qos::ReplyTime::refusal(py::repr(seconds).cast<std::string>() + " s"));
    };
    if (py::isinstance(duration, py::module_::import("datetime").attr("timedelta"))) {
        // Normalised by Python: the days alone carry the sign, and the whole
        // range fits milliseconds.
        const auto days = duration.attr("days").cast<std::int64_t>();
        if (days < 0) throw refused(duration.attr("total_seconds")());
        const auto seconds = duration.attr("seconds").cast<std::int64_t>();
        const auto micros = duration.attr("microseconds").cast<std::int64_t>();
        return milliseconds(days * 86400000 + seconds * 1000 + (micros + 999) / 1000);
    }
    if (py::isinstance<py::float_>(duration)) {
        const double seconds = duration.cast<double>();
        if (std::isnan(seconds) || seconds < 0) throw refused(py::float_(seconds));
        const double millis = std::ceil(seconds * 1000);
        if (!(millis < 9223372036854775808.0)) return milliseconds::max();
        return milliseconds(static_cast<std::int64_t>(millis));
    }
    throw py::type_error("ReplyTime takes a datetime.timedelta or seconds as a float, not " +
                         duration.get_type().attr("__name__").cast<std::string>());
}

}  // namespace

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
        .def(py::init([](const py::object& duration) {
                 return std::make_shared<rr::qos::ReplyTime>(replyTimeOf(duration));
             }),
             py::arg("duration"))
        // No limit reads as the longest timedelta.
        .def("getDuration", [](const rr::qos::ReplyTime& self) -> py::object {
            constexpr std::chrono::milliseconds longestTimedelta{86399999999999999};
            if (self.getDuration() > longestTimedelta) {
                return py::module_::import("datetime").attr("timedelta").attr("max");
            }
            return py::cast(self.getDuration());
        });
    py::bind_vector<RrQoSList>(m, "RrQoSList", py::module_local(false));
}
