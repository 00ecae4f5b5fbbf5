#pragma once
// Getter and setter pair of a member of an interface type, named as the
// interface modules name them ("getX" / "setX", docstrings "Return x" /
// "Set x").
#include <string>

#include <pybind11/pybind11.h>

#define RAVIVOZUR_MEMBER(cls, Type, Accessor, name)                                   \
    (cls).def("get" #Accessor, &Type::get##Accessor, "Return " name)                  \
        .def("set" #Accessor, &Type::set##Accessor, "Set " name)
