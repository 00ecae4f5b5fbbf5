// Python module of the included supervisor interface vuqif: its common
// state-variable part and its interface exception.
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <boost/exception/exception.hpp>

#include <ravivozur/Accessors.hpp>
#include <ravivozur/Rr.hpp>
#include <vuqif/VuqException.hpp>
#include <vuqif/VuqifTypes.hpp>

namespace py = pybind11;

namespace {

// What `_cpp_exception_factory` returns: the native exception a Python
// VuqException stands for, thrown again when a server needs it. Thrown so
// that a future can store it as itself rather than as a bare std::exception.
class VuqExceptionObject : public quon::tavo::bindings::TavoPythonExceptionObject {
public:
    explicit VuqExceptionObject(std::string desc) : desc_(std::move(desc)) {}
    void throwException() const override { throw boost::enable_current_exception(vuqif::VuqException(desc_)); }

private:
    std::string desc_;
};

}  // namespace

PYBIND11_MODULE(ModVuqif, m) {
    auto ravivozur = py::module_::import("ravivozur");

    py::class_<vuqif::CommonSvParameters, std::shared_ptr<vuqif::CommonSvParameters>> common(
        m, "CommonSvParameters", py::multiple_inheritance());
    RAVIVOZUR_MEMBER(common, vuqif::CommonSvParameters, Timestamp, "timestamp");
    RAVIVOZUR_MEMBER(common, vuqif::CommonSvParameters, Quality, "quality");
    RAVIVOZUR_MEMBER(common, vuqif::CommonSvParameters, Display_value, "display_value");

    static py::exception<vuqif::VuqException> exc(m, "VuqException", ravivozur.attr("TavoException").ptr());
    // The native what() names the class; Python sees the description.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const vuqif::VuqException& e) {
            exc(e.getDesc().c_str());
        }
    });
    quon::tavo::python::quietFailuresOnceEnding();
    exc.attr("_cpp_exception_factory") = py::cpp_function(
        [](py::list args) {
            std::string desc;
            if (!args.empty()) {
                desc = py::str(args[0]);
            }
            return quon::tavo::bindings::TavoPythonExceptionObjectPtr(std::make_unique<VuqExceptionObject>(desc));
        },
        py::arg("args"));
    exc.attr("_cpp_exception_factory") = py::staticmethod(exc.attr("_cpp_exception_factory"));
}
