"""Test support of the DDS binding: every data type of an interface, for the
tests' tables of types."""

from . import dds
from ..render import Output

OUTPUTS = [
    Output("types", "ddstest/types.hpp.j2", "include/{p}/ddsimpl/{P}DdsTestTypes.hpp", "header"),
]

FILTERS = dds.FILTERS


def context(doc, pkg, options, tables):
    return dds.context(doc, pkg, options, tables)
