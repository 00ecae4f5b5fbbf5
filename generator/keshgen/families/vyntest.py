"""Test support of the vyn binding: services that answer through one
handler, a call of every method, and the rows of every data type with its
entity class and type hash."""

from . import vyn
from ..render import Output

OUTPUTS = [
    Output("testsupport", "vyntest/testsupport.hpp.j2", "include/{p}/vyn/{P}VynTestSupport.hpp", "header"),
]

FILTERS = vyn.FILTERS


def context(doc, pkg, options, tables):
    return vyn.context(doc, pkg, options, tables)
