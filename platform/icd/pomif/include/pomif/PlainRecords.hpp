/*
 * Two concrete records implement the abstract recording interfaces with ordinary member fields.
 * Short-lived macros generate their accessors and entity methods, and are undefined at the end so
 * that they don't leak into including code. Setters store without checking or locking, so an
 * object shared between threads needs outside synchronisation.
 */
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pomif/PomifTypes.hpp>

namespace pomif {

// Plain values of the recording records, for programs that make their own
// (a station's status, a Python recording service's answer); clients and
// servers copy any implementation into their messages.
#define POMIF_VALUE(Type, Name, field)                        \
    Type get##Name() const override { return field; }         \
    void set##Name(Type v) override { field = v; }
// The getter returns a copy, so a caller may keep or change the result without touching the
// record. Type must contain no top-level comma, because the preprocessor would split it into two
// arguments.
#define POMIF_REF(Type, Name, field)                          \
    Type get##Name() const override { return field; }         \
    void set##Name(const Type& v) override { field = v; }
// These records have no key: cloneKey() yields a default record with none of the current values,
// and keyEquals() is false even for the object itself. Class must be the concrete type, or clone()
// would lose its fields.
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
    // Setters don't keep related fields in step: storing three names in dpFiles leaves
    // filesGenerated at 0 until setFilesGenerated(3) is called.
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
    // Without these initialisers, a locally declared record would hold indeterminate numbers until
    // each setter had run.
    double endTime = 0, remainingTime = 0, startTime = 0, timeElapsed = 0;
    int32_t filesGenerated = 0, framesProcessed = 0, framesRemaining = 0;
    std::string id, info;
    int64_t sizeRecorded = 0;
    // A fresh record reports Undefined until setStatus() is called.
    pomif::RecStatusNames status = pomif::RecStatusNames::Undefined;
};

#undef POMIF_VALUE
#undef POMIF_REF
#undef POMIF_ENTITY

}  // namespace pomif
