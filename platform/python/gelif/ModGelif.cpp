// Python module of the included interface gelif: its trigger enumeration and
// the two structures its commands take.
#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <gelif/GelifTypes.hpp>
#include <ravivozur/Accessors.hpp>

namespace py = pybind11;

PYBIND11_MODULE(ModGelif, m) {
    // Runs ravivozur's own initialisation before anything is registered here; if that import
    // fails, the exception ends this module's import too.
    py::module_::import("ravivozur");
    // The values are not exported into the module, so Python reaches them as
    // StartTriggerTypes.Signal and so on.
    py::enum_<gelif::StartTriggerTypes>(m, "StartTriggerTypes")
        .value("Signal", gelif::StartTriggerTypes::Signal)
        .value("AbsTime", gelif::StartTriggerTypes::AbsTime)
        .value("Custom", gelif::StartTriggerTypes::Custom)
        .value("NotUsed", gelif::StartTriggerTypes::NotUsed);

    // The shared_ptr holder lets Python and C++ own an object jointly. multiple_inheritance tells
    // pybind11 of several C++ bases that are not listed here.
    py::class_<gelif::Method, std::shared_ptr<gelif::Method>> method(m, "Method", py::multiple_inheritance());
    // Expands to getName and setName; "name" appears only in the docstrings.
    RAVIVOZUR_MEMBER(method, gelif::Method, Name, "name");
    RAVIVOZUR_MEMBER(method, gelif::Method, Parameters, "parameters");

    py::class_<gelif::StartProperties, std::shared_ptr<gelif::StartProperties>> start(m, "StartProperties",
                                                                                   py::multiple_inheritance());
    RAVIVOZUR_MEMBER(start, gelif::StartProperties, AbsTime, "absTime");
    RAVIVOZUR_MEMBER(start, gelif::StartProperties, CustomTrigger, "customTrigger");
    RAVIVOZUR_MEMBER(start, gelif::StartProperties, Info, "info");
    RAVIVOZUR_MEMBER(start, gelif::StartProperties, Trigger, "trigger");
}
