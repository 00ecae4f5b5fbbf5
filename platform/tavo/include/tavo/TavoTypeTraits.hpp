#pragma once

namespace quon::tavo {

// Names under which a generated interface type is found at run time: `name`
// is the type ("keshif_GpSv"), `libraryName` the interface library that
// declares it ("keshif"). Each interface library defines explicit
// specialisations of the two members; nothing is defined here, so a type
// without them fails at link time instead of binding to a wrong name.
//
// The flag is false only for the asynchronous variant of a service
// interface, which is registered under its own names.
template <typename T, bool B = true>
struct TavoTypeTraits {
    static const char* name;
    static const char* libraryName;
};

}  // namespace quon::tavo
