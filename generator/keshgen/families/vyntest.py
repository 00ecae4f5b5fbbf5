"""Test support of the vyn binding: the rows of every data type with its
entity class and type hash, and, for an interface with commands, services
that answer through one handler and a call of every method."""

from . import vyn
from ..render import Output

OUTPUTS = [
    Output("rows", "vyntest/rows.hpp.j2", "include/{p}/vyn/{P}VynTestRows.hpp", "header"),
    Output("commands", "vyntest/testsupport.hpp.j2", "include/{p}/vyn/{P}VynTestSupport.hpp", "header",
           when="interfaces"),
]

FILTERS = vyn.FILTERS


def context(doc, pkg, options, tables):
    return vyn.context(doc, pkg, options, tables)
