#pragma once
// A tiny interface library "fakeif" and the record that the fake middleware
// ("fake", libtavo-fake.so) hands to its binding (libtavo-fake-fakeif.so), so
// that tests can see what reached the generated entry points.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tavo/KorrFactory.hpp>
#include <tavo/TavoProperties.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/Uri.hpp>

namespace fakeif {

struct Call {
    std::string middleware;
    std::string role;
    std::string libraryName;
    std::string typeName;
    // Addresses only: the factory must pass the caller's own objects on.
    const quon::tavo::Uri* uri = nullptr;
    const void* qos = nullptr;
    std::size_t qosCount = 0;
    int64_t replyTimeMillis = -1;  // clients only
    quon::tavo::Properties properties;
};

// Every entity of the fake binding tells how it was made.
class Probe {
public:
    virtual ~Probe() = default;
    virtual const Call& call() const = 0;
};

// The data entity; the binding exports every role for it.
class Thing {
public:
    virtual ~Thing() = default;
    virtual std::string madeBy() const = 0;
};

// A service interface; the binding exports its client.
class ThingService : public Probe {};

// Declared by the interface library but without any entry point in the binding.
class Absent {
public:
    virtual ~Absent() = default;
};

// Belongs to an interface library that has no binding for the fake middleware.
class Gone {
public:
    virtual ~Gone() = default;
};

using EntityEntryPoint = void* (*)(const Call&);
using DataEntityEntryPoint = void* (*)();

}  // namespace fakeif

namespace quon::tavo {
template <> const char* TavoTypeTraits<fakeif::Thing, true>::name;
template <> const char* TavoTypeTraits<fakeif::Thing, true>::libraryName;
template <> const char* TavoTypeTraits<fakeif::ThingService, true>::name;
template <> const char* TavoTypeTraits<fakeif::ThingService, true>::libraryName;
template <> const char* TavoTypeTraits<fakeif::Absent, true>::name;
template <> const char* TavoTypeTraits<fakeif::Absent, true>::libraryName;
template <> const char* TavoTypeTraits<fakeif::Gone, true>::name;
template <> const char* TavoTypeTraits<fakeif::Gone, true>::libraryName;
}  // namespace quon::tavo

// The real entity templates belong to the API headers; the fake interface
// only needs entities that report their Call.
namespace quon::tavo::ps {
template <>
class Publisher<fakeif::Thing> : public fakeif::Probe {};
template <>
class Subscriber<fakeif::Thing> : public fakeif::Probe {};
template <>
class MrvSubscriber<fakeif::Thing> : public fakeif::Probe {};
}  // namespace quon::tavo::ps
