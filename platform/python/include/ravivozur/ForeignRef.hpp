#pragma once
// Python objects that the middleware's threads hold: the last owner of one
// may be a thread without the interpreter lock.
#include <pybind11/pybind11.h>

#include <ravivozur/Gate.hpp>

namespace quon::tavo::python {

// A Python object whose last owner may be a thread that does not hold the
// interpreter lock: given back under the lock, or left alone once the
// program is ending and the middleware's threads stay out of Python.
class ForeignRef {
public:
    explicit ForeignRef(pybind11::object object) : object_(std::move(object)) {}
    ForeignRef(const ForeignRef&) = delete;
    ForeignRef& operator=(const ForeignRef&) = delete;
    ~ForeignRef() {
        if (!object_) return;
        if (holdsGil()) {
            object_ = pybind11::object();
        } else if (PythonCall call; call) {
            dropInside(object_);
        } else {
            object_.release();
        }
    }
    const pybind11::object& get() const { return object_; }
    void reset() { dropInside(object_); }  // under the interpreter lock

private:
    pybind11::object object_;
};

}  // namespace quon::tavo::python
