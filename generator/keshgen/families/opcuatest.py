"""Test support of the OPC UA binding: every data type with its OPC UA
entity class, for typed tests."""

from . import opcua
from ..render import Output

OUTPUTS = [
    Output("rows", "opcuatest/rows.hpp.j2", "include/{p}/opcua/{P}OpcUaTestRows.hpp", "header"),
]

FILTERS = opcua.FILTERS


def context(doc, pkg, options, tables):
    return opcua.context(doc, pkg, options, tables)
