// Python module of the included interface pomif: the recording status and
// properties that keshif's recording commands exchange.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pomif/PlainRecords.hpp>
#include <pomif/PomifTypes.hpp>
#include <ravivozur/Accessors.hpp>

namespace py = pybind11;

namespace {


}  // namespace

// Gives Python one enumeration and two record classes, once the ravivozur module has been loaded.
// Python programs see the interface types RecProperties and RecStatus, while the objects they
// construct are the Plain records behind them. Both classes are held by shared_ptr, so a record
// can be shared between Python and native code and lives as long as either side keeps it.
PYBIND11_MODULE(ModPomif, m) {
    // Runs the initialisation of ravivozur first, which creates the exception classes and their
    // translator. If that import fails, the Python error leaves here and this module is not loaded
    // either.
    py::module_::import("ravivozur");
    // The values are not exported into the module: Python writes RecStatusNames.Active, and
    // ModPomif.Active does not exist.
    py::enum_<pomif::RecStatusNames>(m, "RecStatusNames")
        .value("Active", pomif::RecStatusNames::Active)
        .value("Completed", pomif::RecStatusNames::Completed)
        .value("Stopped", pomif::RecStatusNames::Stopped)
        .value("Aborted", pomif::RecStatusNames::Aborted)
        .value("Failed", pomif::RecStatusNames::Failed)
        .value("Undefined", pomif::RecStatusNames::Undefined);

    py::class_<pomif::RecProperties, std::shared_ptr<pomif::RecProperties>> properties(m, "RecProperties",
                                                                                    py::multiple_inheritance());
    // The lambda returns the holder type that the class is registered with, pointing to a
    // PlainRecProperties. The shared_ptr remembers the concrete type it was made with, so the last
    // owner destroys the whole record, whichever side lets go last.
    properties.def(py::init([] { return std::shared_ptr<pomif::RecProperties>(std::make_shared<pomif::PlainRecProperties>()); }));
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, AbsTime, "absTime");
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, Id, "id");
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, Info, "info");
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, Publishers, "publishers");

    py::class_<pomif::RecStatus, std::shared_ptr<pomif::RecStatus>> status(m, "RecStatus", py::multiple_inheritance());
    // As for RecProperties, what Python constructs is the plain record behind the interface type.
    status.def(py::init([] { return std::shared_ptr<pomif::RecStatus>(std::make_shared<pomif::PlainRecStatus>()); }));
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, DpFiles, "dpFiles");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, EndTime, "endTime");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, FilesGenerated, "filesGenerated");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, FramesProcessed, "framesProcessed");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, FramesRemaining, "framesRemaining");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, Id, "id");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, Info, "info");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, RemainingTime, "remainingTime");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, SizeRecorded, "sizeRecorded");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, StartTime, "startTime");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, Status, "status");
    RAVIVOZUR_MEMBER(status, pomif::RecStatus, TimeElapsed, "timeElapsed");
}
