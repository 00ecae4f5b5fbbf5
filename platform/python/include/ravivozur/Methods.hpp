#pragma once
#include <utility>

namespace quon::tavo::python {

// A method bound straight from a member pointer takes its object as a pointer,
// and pybind11 hands None over as a null one: the call would crash the
// interpreter. Taking the object by reference makes pybind11 refuse None with
// TypeError before the call.
template <class Self, class C, class R, class... A>
auto onObject(R (C::*method)(A...) const) {
    return [method](const Self& self, A... args) -> R { return (self.*method)(std::forward<A>(args)...); };
}

template <class Self, class C, class R, class... A>
auto onObject(R (C::*method)(A...)) {
    return [method](Self& self, A... args) -> R { return (self.*method)(std::forward<A>(args)...); };
}

template <class Self, class C, class R, class... A>
auto onObject(R (C::*method)(A...) const noexcept) {
    return [method](const Self& self, A... args) -> R { return (self.*method)(std::forward<A>(args)...); };
}

template <class Self, class C, class R, class... A>
auto onObject(R (C::*method)(A...) noexcept) {
    return [method](Self& self, A... args) -> R { return (self.*method)(std::forward<A>(args)...); };
}


}  // namespace quon::tavo::python
