// Python module of the included interface pomif: the recording status and
// properties that keshif's recording commands exchange.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <pomif/PomifTypes.hpp>
#include <ravivozur/Accessors.hpp>

namespace py = pybind11;

namespace {

// Values that a Python program makes itself, e.g. the status a Python
// recording service answers with; clients and servers copy any
// implementation into their messages.
#define POMIF_VALUE(Type, Name, field)                        \
    Type get##Name() const override { return field; }         \
    void set##Name(Type v) override { field = v; }
#define POMIF_REF(Type, Name, field)                          \
    Type get##Name() const override { return field; }         \
    void set##Name(const Type& v) override { field = v; }
#define POMIF_ENTITY(Class, Base)                                                                   \
    std::unique_ptr<Base> clone() const override { return std::make_unique<Class>(*this); }         \
    std::unique_ptr<Base> cloneKey() const override { return std::make_unique<Class>(); }           \
    bool keyEquals(const Base&) const override { return false; }                                    \
    bool hasKey() const override { return false; }

class PlainRecProperties : public pomif::RecProperties {
public:
    POMIF_VALUE(double, AbsTime, absTime)
    POMIF_REF(std::string, Id, id)
    POMIF_REF(std::string, Info, info)
    POMIF_REF(std::vector<std::string>, Publishers, publishers)
    POMIF_ENTITY(PlainRecProperties, pomif::RecProperties)

private:
    double absTime = 0;
    std::string id, info;
    std::vector<std::string> publishers;
};

class PlainRecStatus : public pomif::RecStatus {
public:
    POMIF_REF(std::vector<std::string>, DpFiles, dpFiles)
    POMIF_VALUE(double, EndTime, endTime)
    POMIF_VALUE(int32_t, FilesGenerated, filesGenerated)
    POMIF_VALUE(int32_t, FramesProcessed, framesProcessed)
    POMIF_VALUE(int32_t, FramesRemaining, framesRemaining)
    POMIF_REF(std::string, Id, id)
    POMIF_REF(std::string, Info, info)
    POMIF_VALUE(double, RemainingTime, remainingTime)
    POMIF_VALUE(int64_t, SizeRecorded, sizeRecorded)
    POMIF_VALUE(double, StartTime, startTime)
    POMIF_VALUE(pomif::RecStatusNames, Status, status)
    POMIF_VALUE(double, TimeElapsed, timeElapsed)
    POMIF_ENTITY(PlainRecStatus, pomif::RecStatus)

private:
    std::vector<std::string> dpFiles;
    double endTime = 0, remainingTime = 0, startTime = 0, timeElapsed = 0;
    int32_t filesGenerated = 0, framesProcessed = 0, framesRemaining = 0;
    std::string id, info;
    int64_t sizeRecorded = 0;
    pomif::RecStatusNames status = pomif::RecStatusNames::Undefined;
};

#undef POMIF_VALUE
#undef POMIF_REF
#undef POMIF_ENTITY

}  // namespace

PYBIND11_MODULE(ModPomif, m) {
    py::module_::import("ravivozur");
    py::enum_<pomif::RecStatusNames>(m, "RecStatusNames")
        .value("Active", pomif::RecStatusNames::Active)
        .value("Completed", pomif::RecStatusNames::Completed)
        .value("Stopped", pomif::RecStatusNames::Stopped)
        .value("Aborted", pomif::RecStatusNames::Aborted)
        .value("Failed", pomif::RecStatusNames::Failed)
        .value("Undefined", pomif::RecStatusNames::Undefined);

    py::class_<pomif::RecProperties, std::shared_ptr<pomif::RecProperties>> properties(m, "RecProperties",
                                                                                    py::multiple_inheritance());
    properties.def(py::init([] { return std::shared_ptr<pomif::RecProperties>(std::make_shared<PlainRecProperties>()); }));
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, AbsTime, "absTime");
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, Id, "id");
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, Info, "info");
    RAVIVOZUR_MEMBER(properties, pomif::RecProperties, Publishers, "publishers");

    py::class_<pomif::RecStatus, std::shared_ptr<pomif::RecStatus>> status(m, "RecStatus", py::multiple_inheritance());
    status.def(py::init([] { return std::shared_ptr<pomif::RecStatus>(std::make_shared<PlainRecStatus>()); }));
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
