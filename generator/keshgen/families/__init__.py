"""Output families: one module per kind of library the generator feeds.
Each declares its OUTPUTS, its template FILTERS and a context() over the
shared one."""

from . import common, dds, ddstest, idl, opcua, opcuatest, python, vyn, vyntest

FAMILIES = {
    "common": common,
    "dds": dds,
    "ddstest": ddstest,
    "idl": idl,
    "opcua": opcua,
    "opcuatest": opcuatest,
    "python": python,
    "vyn": vyn,
    "vyntest": vyntest,
}
